// The debug dump of a loaded container's key/value bag, shared by the readers: written only
// when the log level is 3 or more, as a heading line and one " [key] = [value]" line a key.
#pragma once

#include "base/CBag.h"

void logContainerData(const char* heading, const CBag& bag);
