// The name under which this machine attaches to the central server and to media servers: the
// central server's client name on the central server itself, else the physical machine's name.
#pragma once

#include <string>

namespace idxbrowse {

std::string localClientName();

} // namespace idxbrowse
