// Typed classes of framework subsystem 30 (App): central-server requests and documents. The
// job reference (30, 2323), the object-store options (30, 1638) and the share description
// (30, 1951) have no names of their own and are plain classes.
#pragma once

#include "xml/KZMessageClass.h"

namespace App {

KZ_MESSAGE_CLASS(App, GenericResp, KZMessageBase, 30, 1595, 0)
KZ_MESSAGE_CLASS(App, GetRFCDetailsReq, KZMessageBase, 30, 613, 0)
KZ_MESSAGE_CLASS(App, GetRFCDetailsResp, KZMessageBase, 30, 614, 0)
KZ_MESSAGE_CLASS(App, DeleteJMJobOptionsReq, KZMessageBase, 30, 2998, 0)
KZ_MESSAGE_CLASS(App, NameValueMap, KZMessageBase, 30, 490, 0)
KZ_MESSAGE_CLASS(App, NameValueMaps, KZMessageBase, 30, 491, 0)
KZ_MESSAGE_CLASS(App, RYCentralIndexItem, KZMessageBase, 30, 492, 0)
KZ_MESSAGE_CLASS(App, RYCentralIndexItemReq, KZMessageBase, 30, 494, 0)
KZ_MESSAGE_CLASS(App, GeoLocation, KZMessageBase, 30, 168, 0)

// Index database engines (databrowse::IndexLocation field 12); the library only carries the
// value between requests.
enum IdxDbEngineType : int32_t {};

void RegisterSubsystem();

} // namespace App
