// What the central server does to make a secured browse request from a plain one: the browse
// fields go to the inner request, the identity fields into the encoded system attributes
// (field 27, in the platform's codec), the session stays outside.
#pragma once

#include "xml/databrowse.h"

namespace sim {

databrowse::SecuredBrowseRequest makeSecured(const databrowse::BrowseRequest& plain);

} // namespace sim
