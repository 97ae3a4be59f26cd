// A browse response that answers with an error: what every reader of browse responses asks
// before it takes a response as data. A listing built from a browse whose index server answered
// an error is no listing of the index, whatever came before or after the error.
#pragma once

#include "remoteIndexOps/BrowseValues.h"
#include "xml/databrowse.h"

#include <cstdint>

namespace idxbrowse {

// The response type (field 1) as the 32-bit number it is: bits above it are no part of it, on
// every branch that reads the type.
inline uint32_t responseType(const KZMessageBase& response) { return static_cast<uint32_t>(response.getint64(1)); }

// True for an error response (type 3); `code` gets its first error's code, 0 when it lists none.
inline bool isErrorAnswer(const KZMessageBase& response, int64_t& code) {
    if (response.getTagID() != databrowse::BrowseResponse::Tag || !response.isset(1) ||
        responseType(response) != kRespError)
        return false;
    const KZObjectList* errors = response.findobjectlist(7);
    code = errors && !errors->empty() ? errors->at(0).getint64(1) : 0;
    return true;
}

// The first error response of a response list, as isErrorAnswer.
inline bool holdsErrorAnswer(const databrowse::BrowseResponseList& list, int64_t& code) {
    const KZObjectList* responses = list.findobjectlist(1);
    for (size_t i = 0; responses && i < responses->size(); ++i)
        if (isErrorAnswer(responses->at(i), code)) return true;
    return false;
}

} // namespace idxbrowse
