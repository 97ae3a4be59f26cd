// The remote catalog file's messages: Indexing::CatalogServerRemoteFileReq (48, 90) and its
// reply Indexing::CatalogServerRemoteFileResp, field numbers and operation codes in one place.
//
// Request fields (number: kind, meaning):
//   1 int   operation (RemoteFileOperation below)
//   2 int   remote handle, unsigned 64-bit; 0 for open
//   3 text  file name for open; empty for every other operation
//   7 int   first argument: the open mode for open; for write 1 when an acknowledgement is
//           wanted, else 0; 0 for every other operation
//   8 int   second argument: always 0
//   9 text  write only: the bytes written (any bytes; the XML form carries them exactly)
//  13 int   read only: the number of bytes asked for
//  14 int   seek only: the offset, unsigned 64-bit
//  15 int   seek only: the origin, 0 from the start, 1 from the position, 2 from the end
//  16 int   request number: unique in the process, never 0; the peer copies it into its reply
//   base header field 1: the sender's thread id (stamped by the router)
// Fields 9 and 13 to 16 follow the numbering of the message framework: a field's number is
// its position in the declaration plus three for every text field declared before it.
//
// Reply fields:
//   2 int   value: the handle for open, the position for tell, the size for size, the bytes
//           written for write and the bytes read for read; unused for close, flush and seek
//   3 int   error code (32-bit signed); 0 success; a reply without it, or with a value beyond
//           32 bits signed, counts as -777777
//   4 text  error description; optional
//   8 text  read only: the bytes read. Their number must equal field 2 and may not exceed
//           the bytes asked for; a reply that breaks either is damaged and the read fails.
//  12 int   the request number of the request answered (request field 16); optional. A reply
//           that carries another number answers an earlier request whose wait ran out, or was
//           sent twice: it is dropped and the wait goes on. A reply without it answers the
//           request awaited (a peer that does not number its replies).
//
// The peer answers every request but an unacknowledged write (field 7 = 0), which it answers
// with nothing. A write the peer refuses without being asked for an answer leaves an error on
// the handle: later unacknowledged writes of that handle are refused too, and the next
// acknowledged write, flush or close is answered with that error (and not carried out), which
// clears it.
#pragma once

namespace catalogwire {

enum RequestField : int {
    kReqOperation = 1,
    kReqHandle = 2,
    kReqFileName = 3,
    kReqFirstArgument = 7,
    kReqSecondArgument = 8,
    kReqWriteData = 9,
    kReqReadLength = 13,
    kReqSeekOffset = 14,
    kReqSeekOrigin = 15,
    kReqRequestNumber = 16,
};

enum ReplyField : int {
    kRespValue = 2,
    kRespErrorCode = 3,
    kRespErrorText = 4,
    kRespReadData = 8,
    kRespRequestNumber = 12,
};

enum Operation : int {
    kOpen = 0,
    kClose = 1,
    kFlush = 2,
    kSeek = 3,
    kTell = 4,
    kSize = 5,
    kWrite = 6,
    kRead = 7,
};

// The error code of a reply that carries none.
constexpr int kMissingErrorCode = -777777;

} // namespace catalogwire
