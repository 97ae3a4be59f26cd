// The state of one running browse, shared by the receive loop and the response handling.
#pragma once

#include "xml/Indexing.h"
#include "xml/databrowse.h"

#include <string>
#include <unordered_map>
#include <vector>

struct IdxBrowseClientRunState {
    // Given by the browse: the request of each kind (a version-1 browse has neither), the media
    // server's mangled name (empty on the mining route), the retry settings, the flag-44-was-set
    // flag and the caller's list (may be null).
    databrowse::BrowseRequest* v2Request = nullptr;
    databrowse::SecuredBrowseRequest* securedRequest = nullptr;
    std::string mangledName;
    int retryLimit = 0;
    int retryInterval = 0;
    bool flag44Was = false;
    databrowse::BrowseResponseList* list = nullptr;

    // Kept by the response handling.
    int retryCount = 0;
    bool retryPending = false;
    int retryDelay = 30;
    bool done = false;
    bool ended = false;   // done on the end response: nothing more of this browse comes
    int result = 0;
    databrowse::BrowseResponse accumulator;  // prediction data gathered for the end response
    // Set at an end response: what the accumulator holds came with an earlier send, and the
    // prediction data of the next answer (a resend's) replace it rather than add to it.
    bool accumulatorOfEarlierSend = false;

    // Positions of the list's responses by result key, in list order, for merging; entries
    // up to `indexed` are in it (responses appended by others are indexed when next needed).
    std::unordered_map<std::string, std::vector<size_t>> positionsByKey;
    size_t indexed = 0;
};
