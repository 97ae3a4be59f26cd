// Typed classes of framework subsystem 100 (databrowse): browse requests, responses and the
// items they carry. The share-description holder (100, 62), the media conversion reply and
// the file-upload request have no names of their own and are plain classes.
#pragma once

#include "xml/KZMessageClass.h"

namespace databrowse {

// Requests.
KZ_MESSAGE_CLASS(databrowse, BrowseRequest, KZMessageBase, 100, 92, 0x644c8485)
KZ_MESSAGE_CLASS(databrowse, SecuredBrowseRequest, KZMessageBase, 100, 1000, 0x6432f9f8)
KZ_MESSAGE_CLASS(databrowse, SecuredRequestBody, KZMessageBase, 100, 238, 0x646d3ba2)
KZ_MESSAGE_CLASS(databrowse, SystemAttributes, KZMessageBase, 100, 1001, 0x64768d06)
KZ_MESSAGE_CLASS(databrowse, BrowseSession, KZMessageBase, 100, 65, 0x644e148c)
KZ_MESSAGE_CLASS(databrowse, BrowsePath, KZMessageBase, 100, 3, 0x640305ef)
KZ_MESSAGE_CLASS(databrowse, BrowsePathDetails, KZMessageBase, 100, 2, 0x646d4539)
KZ_MESSAGE_CLASS(databrowse, ExtentRange, KZMessageBase, 100, 1004, 0)
KZ_MESSAGE_CLASS(databrowse, BrowseTimeRange, KZMessageBase, 100, 64, 0x64509ae6)
KZ_MESSAGE_CLASS(databrowse, BrowseOptions, KZMessageBase, 100, 4, 0x64841894)
KZ_MESSAGE_CLASS(databrowse, BrowseMode, KZMessageBase, 100, 5, 0x6401db6d)
KZ_MESSAGE_CLASS(databrowse, BrowseAdvancedOptions, KZMessageBase, 100, 63, 0x6479e812)
KZ_MESSAGE_CLASS(databrowse, BrowseAdvancedConfig, KZMessageBase, 100, 61, 0x6460234e)
KZ_MESSAGE_CLASS(databrowse, AdditionalFlags, KZMessageBase, 100, 9, 0x64adb270)
KZ_MESSAGE_CLASS(databrowse, AdditionalFlag, KZMessageBase, 100, 1002, 0x6432cc53)
KZ_MESSAGE_CLASS(databrowse, JobSelection, KZMessageBase, 100, 11, 0x64ff1b4e)
KZ_MESSAGE_CLASS(databrowse, MiningConfig, KZMessageBase, 100, 60, 0x64e36da0)
KZ_MESSAGE_CLASS(databrowse, MiningServer, KZMessageBase, 100, 59, 0x64fa9a6c)
KZ_MESSAGE_CLASS(databrowse, MiningScope, KZMessageBase, 100, 55, 0x649249c4)
KZ_MESSAGE_CLASS(databrowse, MiningSelection, KZMessageBase, 100, 57, 0x64e09bf4)
KZ_MESSAGE_CLASS(databrowse, MiningSelectionItem, KZMessageBase, 100, 53, 0x646c03d7)
KZ_MESSAGE_CLASS(databrowse, Query, KZMessageBase, 100, 80, 0x64ac28a8)
KZ_MESSAGE_CLASS(databrowse, DataParam, KZMessageBase, 100, 71, 0x64ed92e3)
KZ_MESSAGE_CLASS(databrowse, BrowsePaging, KZMessageBase, 100, 6, 0x64536ed6)
KZ_MESSAGE_CLASS(databrowse, ResultFields, KZMessageBase, 100, 68, 0x64e0256f)
KZ_MESSAGE_CLASS(databrowse, Criteria, KZMessageBase, 100, 67, 0x6434437f)
KZ_MESSAGE_CLASS(databrowse, FilteredBrowseCriteriaValue, KZMessageBase, 100, 113, 0x641b5731)
KZ_MESSAGE_CLASS(databrowse, MultiEntityBrowseFlags, KZMessageBase, 100, 83, 0)
KZ_MESSAGE_CLASS(databrowse, RequestDetails, KZMessageBase, 100, 91, 0x64366dfe)
KZ_MESSAGE_CLASS(databrowse, IndexServerContext, KZMessageBase, 100, 89, 0x641baabe)
KZ_MESSAGE_CLASS(databrowse, IndexLocation, KZMessageBase, 100, 88, 0x6411dd7e)
KZ_MESSAGE_CLASS(databrowse, DatabaseIdentity, KZMessageBase, 100, 87, 0x646c08e9)
KZ_MESSAGE_CLASS(databrowse, RequestFlags, KZMessageBase, 100, 84, 0x64d585fd)

// Responses and items.
KZ_MESSAGE_CLASS(databrowse, BrowseResponse, KZMessageBase, 100, 101, 0x646bc10b)
KZ_MESSAGE_CLASS(databrowse, BrowseResponseList, KZMessageBase, 100, 102, 0x64626849)
KZ_MESSAGE_CLASS(databrowse, BrowseError, KZMessageBase, 100, 95, 0x64ca697e)
KZ_MESSAGE_CLASS(databrowse, BrowseResult, KZMessageBase, 100, 98, 0x64fb1f67)
KZ_MESSAGE_CLASS(databrowse, BrowseData, KZMessageBase, 100, 94, 0x64fd9174)
KZ_MESSAGE_CLASS(databrowse, ItemFlags, KZMessageBase, 100, 0, 0x64dd63aa)
KZ_MESSAGE_CLASS(databrowse, ItemArchiveData, KZMessageBase, 100, 93, 0x64d022b6)
KZ_MESSAGE_CLASS(databrowse, AggregateResult, KZMessageBase, 100, 96, 0x640ade9c)
KZ_MESSAGE_CLASS(databrowse, FacetResult, KZMessageBase, 100, 129, 0x644da65f)
KZ_MESSAGE_CLASS(databrowse, FacetInfo, KZMessageBase, 100, 1003, 0)
KZ_MESSAGE_CLASS(databrowse, LogicalMedia, KZMessageBase, 100, 123, 0x648d557b)
KZ_MESSAGE_CLASS(databrowse, PredictionData, KZMessageBase, 100, 125, 0x64b958f9)
KZ_MESSAGE_CLASS(databrowse, MediaPredictionConvReq, KZMessageBase, 100, 151, 0x64bf35d7)
// The item of an index look-up reply (Indexing::FetchIndexInfoResp) and the carrier of a
// bare IdxMetadata::IdxMetaData in its field 27.
KZ_MESSAGE_CLASS(databrowse, BrowseItem, KZMessageBase, 100, 1, 0)
KZ_MESSAGE_CLASS(databrowse, BrowseInfo, KZMessageBase, 100, 147, 0x64000678)
KZ_MESSAGE_CLASS(databrowse, BrowseInfoList, KZMessageBase, 100, 148, 0x644c2f36)

// Error codes of databrowse::BrowseError field 1 that the browse client makes or meets.
enum BrowseErrorCode : int32_t {
    // Each number is written out because it is the code a message carries, not a position: the
    // lines may change order, but a changed number means another error to the peer. The enum is
    // unscoped, so its names land directly in databrowse beside the class BrowseError, and the
    // prefix keeps them apart. None of them is 0, so a zero-initialised BrowseErrorCode equals no
    // name here.
    BrowseError_MiningMembersUnavailable = 1,
    // The numbers have gaps, such as 2 to 4 before this one. With the underlying type fixed to
    // int32_t, a cast from an unnamed or negative 32-bit number is well defined and keeps that
    // number, so a switch over these names needs a default branch to catch it.
    BrowseError_SessionVersionTooOld = 5,
    // The codes are plain numbers, not bits to combine: 6 | 1 is 7, which is a different error in
    // this list. Compare them with ==.
    BrowseError_MediaServerUnreachable = 6,
    BrowseError_CentralServerUnreachable = 7,
    BrowseError_BadInitAnswer = 9,
    BrowseError_IndexTemporarilyUnavailable = 10,
    // A message integer has 64 bits, so check its range before casting it to this type:
    // 4294967326, which is 2^32 + 30, would be cut to 30 and pass for this code. wirecode::read
    // with Width::Signed32 refuses it. That call yields an int, which needs a static_cast to
    // become a BrowseErrorCode, while the other direction converts by itself.
    BrowseError_SecuredRequestRequired = 30,
};

// Path types of databrowse::BrowseRequest field 26; the browse client only carries them.
enum BrowsePathType : uint32_t {};

// RyEntities and RyStatAnalysis declare a function of the same name and signature, so call it as
// databrowse::RegisterSubsystem() from outside; using directives for two of these namespaces would
// make the bare name ambiguous. It returns nothing, so a caller has no result to test.
void RegisterSubsystem();

} // namespace databrowse
