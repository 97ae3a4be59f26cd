// Browse responses read straight from their XML text.
//
// A large listing arrives as responses of a thousand items each, and reading them is most of
// what the browse client does per item. The general XML reader builds a document first and
// then the message from it; this reader builds the message in one pass over the text, for
// the compact form in which index servers write a browse response (integer, text, message and
// message-list fields, texts with the usual character references).
//
// It gives the message exactly as the general reader gives it, or null for a text it leaves
// to the general reader: anything beyond that form (formatting, base-class parts, encoded or
// unusual texts, other classes) and any text with a fault, which the general reader then
// reports.
#pragma once

#include "xml/KZMessageBase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace idxbrowse {

// The browse response in `text`, received in a frame of class `tag`; null when the text is
// left to the general reader.
KZMessageBase* readBrowseResponseText(uint32_t tag, std::string_view text);

} // namespace idxbrowse
