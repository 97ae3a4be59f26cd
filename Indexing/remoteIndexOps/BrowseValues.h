// The browse client's named values: operation types, response types and option numbers of
// the browse messages, and the catalogue ids of its event messages.
#pragma once

#include <cstdint>

namespace idxbrowse {

// databrowse::BrowseRequest field 1 (and databrowse::SystemAttributes field 1).
enum OperationType : int64_t {
    kOpListing = 1,          // set by the listings built on browsing
    kOpStop = 5,             // stop a running version-2 browse; no answer is awaited
    kOpLogManager7 = 7,      // 7, 13, 18: the browse goes to the media server's log manager
    kOpLongWait = 10,        // each message is awaited up to 10800 s
    kOpNeverVmCentric = 11,  // never a virtual-machine-centric client browse
    kOpLogManager13 = 13,
    kOpLogManager18 = 18,
};

// databrowse::BrowseResponse field 1.
enum ResponseType : int64_t {
    kRespError = 3,
    kRespEnd = 5,
    kRespIgnored = 6,
    kRespFileDownload = 8,
};

// Fields of databrowse::BrowseOptions, each a 0-or-1 flag.
enum BrowseOption : int {
    kOptChangedFiles = 1,
    kOptListing = 2,
    kOptLiveBrowse = 10,
    kOptFailedItems = 11,
    kOptInitialised = 12,       // set in every request sent for initialisation
    kOptMediaPrediction = 15,
    kOptDelayStubbing = 41,     // delay-stubbing bypass asked for
    kOptFailedItemsOff = 42,
    kOptResendMarker = 44,
    kOptAskResendMarker = 48,
    kOptMachineBrowse = 52,
    kOptVmList = 80,
    kOptVmInit = 81,
};

// Classes without names of their own that a browse meets.
constexpr uint32_t kTagFileUploadRequest = 0x642e9944;
constexpr uint32_t kTagMediaConversionReply = 0x642785b7;

// Bit of Indexing::BrowseReq field 3 that asks the indexing service to stop the browse.
constexpr int64_t kV1StopBit = 0x10;

// Event messages of the product's catalogue that the browse client raises.
enum EventId : int {
    kEvMediaServerUnreachable = 0x0E000082,
    kEvMediaServerTooOld = 0x0E0000ED,
    kEvLaunchExchangeFailed = 0x0E0000EF,
    kEvLaunchRefused = 0x0E0000F0,
    kEvUnexpectedMessage = 0x0E0000F1,
    kEvNoResponse = 0x0E0000F2,
    kEvCentralServerUnreachable = 0x0E0000F3,
    kEvCentralServerExchangeFailed = 0x0E0000F4,
    kEvCentralServerBadAnswer = 0x0E0000F5,
};

// Size of the buffer that holds an event message's text.
constexpr unsigned long kEventTextBytes = 4104;

} // namespace idxbrowse
