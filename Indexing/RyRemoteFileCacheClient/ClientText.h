// What the client's three parts share for their log lines.
#pragma once

#include "base/COzError.h"

namespace rfcclient {

// The level of lines written at every debug level.
constexpr int kLevelAlways = -1;

inline const char* textOf(const COzError& err) { return err.details() ? err.details()->message.c_str() : ""; }

} // namespace rfcclient
