// The bound every fuzz target of XML text puts on the message reader, set once per process.
#pragma once

#include "xml/KZMessageBase.h"

namespace fuzzsupport {

inline void limitXmlText() {
    static const bool limited = [] {
        KZXmlLimits limits;
        limits.maxBytes = size_t(1) << 20;
        KZMessageBase::setXmlLimits(limits);
        return true;
    }();
    (void)limited;
}

} // namespace fuzzsupport
