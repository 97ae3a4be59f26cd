// The XML text of a browse message for a log line, with what must never reach a log left out:
// the user access info of a plain request (index-server context field 24) or of a secured
// one (inner field 34), and a secured request's encoded system attributes (field 27), which
// carry request details of their own.
#pragma once

#include "xml/KZMessageBase.h"

#include <string>

namespace idxbrowse {

std::string logText(const KZMessageBase& message);

} // namespace idxbrowse
