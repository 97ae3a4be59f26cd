// The message of an error, for log lines that quote it.
#pragma once

#include "base/COzError.h"

// The error's own message; "" for success.
inline const char* errorMessage(const COzError& err) { return err.details() ? err.details()->message.c_str() : ""; }
