// What the client's three parts share for their log lines.
#pragma once

#include "base/COzErrorText.h"

namespace rfcclient {

// The level of lines written at every debug level.
constexpr int kLevelAlways = -1;

} // namespace rfcclient
