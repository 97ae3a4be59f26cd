// Deterministic GUID of a text: a name-based (SHA-1, version 5) UUID of the flag, the
// delimiter and the text, in upper-case 8-4-4-4-12 form. Equal (text, flag, delimiter) give
// equal GUIDs in every process and on every machine.
#pragma once

#include "base/COzError.h"

#include <string>

COzError GetObjectGuid(const std::string& text, int flag, char delimiter, std::string& out);
