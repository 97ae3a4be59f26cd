// Binary message ids: the high 16 bits name the class (0x0E00 indexing, 0x0900 session
// control), the low 16 bits the message.
#pragma once

#include <cstdint>

namespace rymsg {

// Update-index protocol.
constexpr uint32_t UiInit80 = 0x0E00080D;
// The ids of all groups below share one number space and interleave: 0x0E000914 is an update id
// and 0x0E000915 a cache id. Check a new id against every group, not only its own.
constexpr uint32_t UiInit80Vsf = 0x0E00080E;
constexpr uint32_t UiInit70 = 0x0E000215;
constexpr uint32_t UiInit70Vsf = 0x0E000218;
constexpr uint32_t UiAck80 = 0x0E000807;
constexpr uint32_t UiAck90 = 0x0E00080F;
constexpr uint32_t UiAck70 = 0x0E000204;
constexpr uint32_t UiArray10 = 0x0E000914;
// The number in a name says nothing about the order of the ids: this one lies below UiArray10.
constexpr uint32_t UiArray90 = 0x0E00020F;
constexpr uint32_t UiOffset90 = 0x0E00020C;
constexpr uint32_t UiDone = 0x0E000203;
constexpr uint32_t UiIncrDirChange = 0x0E000205;
constexpr uint32_t UiBeginNewImage = 0x0E000910;
constexpr uint32_t UiEndImage = 0x0E000911;
constexpr uint32_t UiOptHdr3 = 0x0E000211;
constexpr uint32_t UiPath = 0x0E000219;
constexpr uint32_t UiPathArray = 0x0E00021A;
constexpr uint32_t UiVsfDone = 0x0E00021B;

// Index builder; 0x0E000902 is also the heartbeat of an acknowledgment wait and of a job.
constexpr uint32_t CreateIndexInit = 0x0E000901;
constexpr uint32_t CreateIndexStatus = 0x0E000902;
constexpr uint32_t CreateIndexStartFileXfer = 0x0E000903;
constexpr uint32_t CreateIndexStartFileXferResp = 0x0E000904;

// Index cache.
constexpr uint32_t CacheIsInCache12 = 0x0E000100;
constexpr uint32_t CacheIsInCache13 = 0x0E000214;
constexpr uint32_t CacheIsInCache14 = 0x0E00021C;
constexpr uint32_t CacheIsInCacheAux = 0x0E000814;
// The four CacheIsInCache ids above have this one reply constant between them.
constexpr uint32_t CacheIsInCacheReply = 0x0E000020;
constexpr uint32_t CachePull13 = 0x0E000217;
constexpr uint32_t CachePull14 = 0x0E00021D;
constexpr uint32_t CachePullAux = 0x0E000815;
constexpr uint32_t CachePullAck = 0x0E000210;
constexpr uint32_t CacheFileCreate = 0x0E000206;
constexpr uint32_t CacheFileData = 0x0E000207;
constexpr uint32_t CacheFileClose = 0x0E000208;
constexpr uint32_t CacheArchFileInfo14 = 0x0E000801;
constexpr uint32_t CacheArchFileInfoAux = 0x0E000810;
constexpr uint32_t CacheDeleteFromIndex = 0x0E000811;
constexpr uint32_t CacheArchFileInfoReply = 0x0E000802;
// A reply id cannot be computed from its request: CacheArchFileInfo14 and its reply differ by one,
// while the Aux pair is 0x0E000810 and 0x0E000912.
constexpr uint32_t CacheArchFileInfoReplyAux = 0x0E000912;
constexpr uint32_t CacheDeleteReply = 0x0E000805;
constexpr uint32_t CacheRestartStrings = 0x0E000809;
constexpr uint32_t CacheRestartStringsReply = 0x0E00080A;
constexpr uint32_t CachePageCacheTime = 0x0E000915;
constexpr uint32_t CachePageCacheTimeReply = 0x0E000916;
constexpr uint32_t CacheReopenForWriting = 0x0E00021E;
constexpr uint32_t CacheReopenForWritingReply = 0x0E00021F;

// Session control, as ReceiveXDRMessage reports them.
constexpr uint32_t SessionDisconnect = 0x09000102;
// In this group a reply is its request plus 0x100: 0x0102 becomes 0x0202, and 0x0103 becomes
// 0x0203.
constexpr uint32_t SessionDisconnectReply = 0x09000202;
constexpr uint32_t SessionAbort = 0x09000103;
constexpr uint32_t SessionAbortReply = 0x09000203;

// Tests the class half alone, so it also holds for ids of class 0x0900 that have no constant here:
// 0x09000102 >> 16 is 0x0900.
constexpr bool isSessionControl(uint32_t id) { return (id >> 16) == 0x0900; }

} // namespace rymsg
