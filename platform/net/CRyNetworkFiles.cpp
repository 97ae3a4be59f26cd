// File puts over a session: FILE_BEGIN, FILE_DATA chunks, FILE_END, then the receiver's
// FILE_ACK. A received file is written only inside the folder meant for it.
#include "net/CRyNetwork.h"

#include "base/AutoResources.h"
#include "base/ConfinedOpen.h"
#include "base/FXPath.h"
#include "net/WireMessageIds.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using rywire::FrameKind;
using rywire::FrameView;

namespace {

// Reads at most `room` bytes, so a fixed name field that is filled to its end without a terminator
// is still read within its bounds. A null pointer gives an empty string.
std::string boundedText(const char* text, size_t room) { return text ? std::string(text, strnlen(text, room)) : ""; }

// `to` must have room for kFilexferNameBytes. Longer text is cut without notice to one byte less,
// which leaves space for the terminator.
void copyText(char* to, const std::string& text) {
    size_t n = std::min(text.size(), size_t(kFilexferNameBytes - 1));
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// A name the peer may give: one plain file name.
bool isPlainName(const std::string& name, std::string& why) {
    if (FXPath::IsPlainName(name)) return true;
    why = name.empty() || name == "." || name == ".." ? "empty or dot name" : "name holds a separator or NUL";
    return false;
}

// A folder the peer may give: no ".." component and no NUL.
bool isCleanFolder(const std::string& folder, std::string& why) {
    // A std::string can carry a NUL in its middle, but a C path call would stop there and see a
    // different folder from the one checked here.
    if (folder.find('\0') != std::string::npos) {
        why = "folder holds a NUL";
        return false;
    }
    size_t start = 0;
    // Each component is compared whole, so "a/../b" is refused at its second component while
    // "a/..b" passes. The `<=` lets the last, possibly empty, component go through the same test
    // before start moves past the end.
    while (start <= folder.size()) {
        size_t end = folder.find_first_of("/\\", start);
        if (end == std::string::npos) end = folder.size();
        if (folder.compare(start, end - start, "..") == 0) {
            why = "folder climbs with \"..\"";
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The peer's folder below the receive root as a relative name: empty components dropped.
std::string belowRoot(const std::string& folder) {
    // Rebuilds the path from its non-empty components: "/a//b/" becomes "a/b", and "/" or an empty
    // folder becomes "". The result never starts with a slash, so it stays relative to the receive
    // root. It does not look for "..", so isCleanFolder has to run first.
    std::string relative;
    size_t start = 0;
    while (start < folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        if (end > start) relative += (relative.empty() ? "" : "/") + folder.substr(start, end - start);
        start = end + 1;
    }
    return relative;
}

// Folder texts compared without trailing separators ("/a/b/" is "/a/b").
std::string withoutTrailingSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The loop stops at one character, so the root folder stays "/" and does not shrink to an
    // empty text.
    return folder;
}

// A file aimed by the peer may land only straight in `folder`: the peer's folder is empty or
// that folder, and no link stands where the file would go.
bool isConfinedTarget(const std::string& folder, const std::string& peerFolder, std::string& why) {
    if (folder.empty()) {
        why = "no folder is registered for this file";
        return false;
    }
    // This compares texts only and resolves nothing on disk. An empty peer folder means the peer
    // leaves the choice to the receiver, and that is accepted.
    if (!peerFolder.empty() && withoutTrailingSlash(peerFolder) != withoutTrailingSlash(folder)) {
        why = "file is aimed outside the registered folder";
        return false;
    }
    return true;
}

} // namespace

COzError CRyNetwork::PutFileRequest(const char* localFolder, rysFilexferRequest& request, int timeoutSec,
                                    bool* aborted) {
    return PutFile(localFolder, request, 0, timeoutSec, aborted);
}

COzError CRyNetwork::PutFile(const char* localFolder, rysFilexferRequest& request, uint32_t extraValue,
                             int timeoutSec, bool* aborted) {
    // request.fileName serves twice: here it names the local file below localFolder, and in
    // PutOpenFile it is the name announced to the peer. PutFileFrom can be called directly when
    // the two differ.
    std::string path = std::string(localFolder ? localFolder : "") + "/" + boundedText(request.fileName, kFilexferNameBytes);
    return PutFileFrom(path, request, extraValue, timeoutSec, aborted);
}

COzError CRyNetwork::PutFileFrom(const std::string& path, rysFilexferRequest& request, uint32_t extraValue,
                                 int timeoutSec, bool* aborted) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (aborted) *aborted = false;
        // errno is saved first because building the message makes further calls that may change
        // it.
        int err = errno;
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot read file %s: %s", path.c_str(), strerror(err)));
    }
    return PutOpenFile(fd, path, request, extraValue, timeoutSec, aborted);
}

// Takes over fd and closes it on every path, so a caller must not use or close it afterwards. It
// sends the announcement, the chunks and the end frame under one send turn, then waits for the
// peer's acknowledgment.
COzError CRyNetwork::PutOpenFile(int fd, const std::string& path, rysFilexferRequest& request, uint32_t extraValue,
                                 int timeoutSec, bool* aborted) {
    if (aborted) *aborted = false;
    rywire::FileBegin begin;
    begin.fileName = boundedText(request.fileName, kFilexferNameBytes);
    begin.remoteFolder = boundedText(request.remoteFolder, kFilexferNameBytes);
    begin.extraName = boundedText(request.extraName, kFilexferNameBytes);
    begin.word1 = request.word1;
    begin.word2 = request.word2;
    begin.transferFlags = request.transferFlags;
    begin.extraValue = extraValue;
    if (begin.fileName.empty()) {
        ::close(fd);
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "file put without a file name"));
    }
    struct stat st;
    // The size is taken from the open descriptor rather than the path, so it belongs to the very
    // file that is read below, even if the name is replaced meanwhile.
    int statted = ::fstat(fd, &st);
    if (statted != 0 || !S_ISREG(st.st_mode)) {
        // fstat sets errno only when it fails. A directory, pipe or device passes fstat but is not
        // a regular file, so it gets EINVAL instead of a stale errno.
        int err = statted != 0 ? errno : EINVAL;
        ::close(fd);
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot read file %s: %s", path.c_str(), strerror(err)));
    }
    begin.size = uint64_t(st.st_size);

    COzError err;
    {
        // The whole file goes out under the send turn so no other frame lands inside it; the
        // turn is waited for within the put's limit, as any send's.
        std::unique_lock<RySteadyTimedMutex> turn(sendMutex_, std::defer_lock);
        // sendBuf_ is shared by the senders of this session, so it may be touched only once the
        // turn is held. Nothing has been sent yet if this fails, so the session is left open.
        err = takeSendTurn(turn, limitFor(timeoutSec), aborted);
        if (err.IsError()) {
            ::close(fd);
            return note(err);
        }
        sendBuf_.clear();
        rywire::appendFrameHeader(sendBuf_, FrameKind::FileBegin, 0, 0);
        rywire::encode(begin, sendBuf_);
        err = sendBuilt(FrameKind::FileBegin, 0, limitFor(timeoutSec), aborted);
        uint64_t sent = 0;
        while (!err.IsError()) {
            sendBuf_.clear();
            rywire::appendFrameHeader(sendBuf_, FrameKind::FileData, 0, 0);
            // The buffer grows by a full chunk behind the header and read() fills it in place,
            // which saves a copy. The unused tail is cut off by the resize below.
            uint8_t* at = sendBuf_.extend(rywire::kFileChunkBytes);
            ssize_t n = ::read(fd, at, rywire::kFileChunkBytes);
            // An interrupted read sent nothing; the next round clears the buffer and builds the
            // header again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = note(FXErrorUtil::ErrorErrNo(FX_HERE, errno, "reading %s: %s", path.c_str(), strerror(errno)));
                break;
            }
            // A file that grew since it was measured is cut at the announced size.
            uint64_t take = std::min<uint64_t>(uint64_t(n), begin.size - sent);
            // Zero means end of file or that the announced size is reached. With 10 bytes
            // announced, 8 sent and 6 read, take is 2, and the next round gives 0 and stops. A
            // file that shrank ends early here, and the receiver then refuses it for having fewer
            // bytes than announced.
            if (take == 0) break;
            sendBuf_.resize(rywire::kFrameHeaderBytes + size_t(take));
            sent += take;
            // limitFor is called afresh for each frame, so timeoutSec bounds the single steps and
            // not the transfer as a whole.
            err = sendBuilt(FrameKind::FileData, 0, limitFor(timeoutSec), aborted);
        }
        if (!err.IsError()) {
            sendBuf_.clear();
            rywire::appendFrameHeader(sendBuf_, FrameKind::FileEnd, 0, 0);
            err = sendBuilt(FrameKind::FileEnd, 0, limitFor(timeoutSec), aborted);
        }
    }
    ::close(fd);
    if (err.IsError()) {
        socket_.shutdownBoth();   // the peer is left inside a file
        return err;
    }

    FrameView frame;
    // The answer is read after the send turn is released, so other senders are not held up while
    // the peer finishes writing the file.
    err = readFrame(frame, limitFor(timeoutSec), aborted);
    if (err.IsError()) return err;
    rywire::FileAck ack;
    if (frame.kind == FrameKind::Control)
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, ECONNABORTED, "peer ended the session (0x%08X) during a file put",
                                            frame.id));
    if (frame.kind != FrameKind::FileAck || !rywire::decode(frame.body, frame.length, ack))
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "%s 0x%08X instead of a file acknowledgment",
                                            rywire::frameKindName(frame.kind), frame.id));
    // A positive status is passed on as an errno value, as receiveFileBody sends it. A negative
    // one has no errno meaning and becomes EIO.
    if (ack.status != 0)
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, ack.status > 0 ? ack.status : EIO, "peer refused file %s: %s",
                                            begin.fileName.c_str(), ack.errorText.c_str()));
    return COzError::Success();
}

// Shared first step of the PutFileResponse variants: reads one frame and accepts only a decodable
// file announcement. On an error no acknowledgment is sent and `begin` must not be used.
COzError CRyNetwork::readFileBegin(rywire::FileBegin& begin, int timeoutSec, bool* aborted) {
    if (aborted) *aborted = false;
    FrameView frame;
    COzError err = readFrame(frame, limitFor(timeoutSec), aborted);
    if (err.IsError()) return err;
    if (frame.kind == FrameKind::Control)
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, ECONNABORTED, "peer ended the session (0x%08X) instead of a file",
                                            frame.id));
    if (frame.kind != FrameKind::FileBegin || !rywire::decode(frame.body, frame.length, begin)) {
        // A Binary or Xml frame is complete in itself, so the session can go on after it. After
        // any other kind, or an announcement that does not decode, file frames may follow that
        // nobody would read in step, so the connection is shut down.
        if (frame.kind != FrameKind::Binary && frame.kind != FrameKind::Xml) socket_.shutdownBoth();
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "%s 0x%08X instead of a file",
                                            rywire::frameKindName(frame.kind), frame.id));
    }
    return COzError::Success();
}

COzError CRyNetwork::PutFileResponse(bool, rysFilexferRequest& request, const char*, int timeoutSec, bool* aborted) {
    rywire::FileBegin begin;
    COzError err = readFileBegin(begin, timeoutSec, aborted);
    // With no target set, receiveFileBody uses request.remoteFolder, or the receive root when that
    // is empty.
    return err.IsError() ? err : receiveFileBody(begin, request, timeoutSec, aborted, ReceiveTarget());
}

COzError CRyNetwork::PutFileResponseInto(const std::string& folder, rysFilexferRequest& request, int timeoutSec,
                                         bool* aborted) {
    rywire::FileBegin begin;
    COzError err = readFileBegin(begin, timeoutSec, aborted);
    ReceiveTarget target;
    // The target only points at the caller's folder string, which is enough because it is used
    // before this call returns. request.remoteFolder is not consulted for the destination in this
    // mode.
    target.confined = &folder;
    return err.IsError() ? err : receiveFileBody(begin, request, timeoutSec, aborted, target);
}

COzError CRyNetwork::PutFileResponseNamed(int folderFd, const std::string& shownFolder,
                                          const std::vector<std::string>& names, rysFilexferRequest& request,
                                          int timeoutSec, bool* aborted, HeldFile* held) {
    rywire::FileBegin begin;
    COzError err = readFileBegin(begin, timeoutSec, aborted);
    if (err.IsError()) return err;
    // Here the folder is given by descriptor, so this text serves only for display:
    // receiveFileBody reads it back from the request and returns it there on success.
    copyText(request.remoteFolder, shownFolder);
    ReceiveTarget target;
    target.names = &names;
    target.folderFd = folderFd;
    target.held = held;
    return receiveFileBody(begin, request, timeoutSec, aborted, target);
}

// Decides first whether and where the file may land, then reads the body to its end in either
// case, and answers with one acknowledgment. `ok` and `why` carry the decision up to the data
// loop, `failure` carries an errno value from there on, and `err` is kept for a broken session.
COzError CRyNetwork::receiveFileBody(const rywire::FileBegin& begin, rysFilexferRequest& request, int timeoutSec,
                                     bool* aborted, const ReceiveTarget& target) {
    std::string why;
    const std::string* confined = target.confined;
    const std::vector<std::string>* names = target.names;
    std::string below;
    std::string folder = confined ? *confined : boundedText(request.remoteFolder, kFilexferNameBytes);
    std::string expected = boundedText(request.fileName, kFilexferNameBytes);
    bool ok = isPlainName(begin.fileName, why);
    // An empty request.fileName means any plain name will do; otherwise the peer must send exactly
    // that name.
    if (ok && !expected.empty() && begin.fileName != expected) {
        ok = false;
        why = "not the file expected ('" + expected + "')";
    }
    if (ok && names && std::find(names->begin(), names->end(), begin.fileName) == names->end()) {
        ok = false;
        why = "not a file asked for";
    }
    if (ok && confined) {
        ok = isConfinedTarget(*confined, begin.remoteFolder, why);
    } else if (ok && target.folderFd < 0 && folder.empty()) {
        // Only in this case does the peer's folder matter: nobody on this side named one. It is
        // then placed below receiveRoot_, so with root "/r" and peer folder "/a//b" the file goes
        // to "/r/a/b".
        ok = isCleanFolder(begin.remoteFolder, why);
        if (ok && !receiveRoot_.empty()) {
            folder = receiveRoot_;
            below = belowRoot(begin.remoteFolder);
        } else if (ok) {
            // Without a receive root the peer may not choose where its file goes.
            ok = false;
            why = "no folder is set for files from this peer";
        }
    }
    auto_handle dir;
    if (ok && target.folderFd >= 0) {
        // `dir` gets a duplicate of its own, so the caller's folderFd stays open and remains the
        // caller's to close.
        dir.reset(::fcntl(target.folderFd, F_DUPFD_CLOEXEC, 0));
        ok = dir.get() >= 0;
        if (!ok) why = std::string("cannot use the folder: ") + strerror(errno);
    } else if (ok) {
        // Folders below the receive root are made there, never through a link.
        dir.reset(confined::openFolder(folder, below, !below.empty(), &why));
        ok = dir.get() >= 0;
        if (!ok) why = "no such folder: " + why;
        if (!below.empty()) folder += "/" + below;
    }
    struct stat st;
    // AT_SYMLINK_NOFOLLOW looks at the link itself and not at what it points to. A name that does
    // not exist makes fstatat fail, which is the normal case for a new file, and an existing
    // regular file is let through.
    if (ok && ::fstatat(dir.get(), begin.fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        ok = false;
        why = "a link stands in the file's place";
    }
    int fd = -1;
    std::string temp;
    if (ok) {
        // Received under a short private name, moved to its own only once it is whole.
        fd = confined::createPrivateIn(dir.get(), temp, 0644, &why);
        if (fd < 0) {
            ok = false;
            why = "cannot create the file: " + why;
        }
    }
    bool keep = ok && target.held &&
                std::find(target.held->names.begin(), target.held->names.end(), begin.fileName) !=
                    target.held->names.end();
    // Every refusal made before the data is reported as EACCES; the exact reason travels in `why`.
    int failure = ok ? 0 : EACCES;
    uint64_t received = 0;
    COzError err;
    // A refused file is still read up to its end frame, with the data dropped. The peer sends the
    // whole file before it looks for an answer, so stopping early would leave chunks in the stream
    // where the next message is expected.
    for (bool more = true; more;) {
        FrameView frame;
        err = readFrame(frame, limitFor(timeoutSec), aborted);
        if (err.IsError()) break;
        if (frame.kind == FrameKind::FileEnd) {
            more = false;
        } else if (frame.kind != FrameKind::FileData) {
            socket_.shutdownBoth();
            err = note(FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "%s inside a file", rywire::frameKindName(frame.kind)));
            break;
        } else if (!failure) {
            // Checked before writing, so a chunk that goes over is dropped whole: with 10
            // announced and 8 received, a chunk of 4 gives 12 and fails with EMSGSIZE.
            if (received + frame.length > begin.size) {
                failure = EMSGSIZE;
                why = "more data than announced";
            }
            // write() may take only part of a chunk, so the loop goes on from `done` until the
            // rest is out. A return of 0 counts as EIO, or the loop would never end.
            for (uint32_t done = 0; !failure && done < frame.length;) {
                ssize_t n = ::write(fd, frame.body + done, frame.length - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failure = n < 0 ? errno : EIO;
                    why = std::string("write failed: ") + strerror(failure);
                    break;
                }
                done += uint32_t(n);
            }
            received += frame.length;
        }
    }
    if (!err.IsError() && !failure && received != begin.size) {
        failure = EMSGSIZE;
        why = "fewer bytes than announced";
    }
    if (fd >= 0 && keep && !failure && !err.IsError()) {
        // Kept unnamed: the caller reads it through the descriptor, and no name of it stays.
        ::unlinkat(dir.get(), temp.c_str(), 0);
        // The writes left the offset at the end of the file, so it is set back for the caller to
        // read from the first byte. From here the descriptor belongs to the caller through
        // held->fd.
        if (::lseek(fd, 0, SEEK_SET) == 0) {
            target.held->fd = fd;
        } else {
            failure = errno;
            why = std::string("cannot read back: ") + strerror(failure);
            ::close(fd);
        }
        // Clearing fd makes the sync, close and rename steps below pass over a kept file.
        fd = -1;
    }
    // The file takes its name only once its bytes are on disk: after a power cut the name holds
    // the whole file or is not there, never an empty or short one.
    if (fd >= 0 && !failure && !err.IsError() && ::fdatasync(fd) != 0) {
        failure = errno;
        why = std::string("sync failed: ") + strerror(failure);
    }
    // close() can report a late write error, so it is checked before the file gets its name. After
    // an earlier failure its result is ignored and the first reason stands.
    if (fd >= 0 && ::close(fd) != 0 && !failure && !err.IsError()) {
        failure = errno;
        why = std::string("close failed: ") + strerror(failure);
    }
    // The descriptor is closed by now; fd only tells that a temporary file exists, which must be
    // either removed or renamed.
    if (fd >= 0) {
        if (failure || err.IsError()) {
            ::unlinkat(dir.get(), temp.c_str(), 0);
        } else if (!confined::renameIntoPlace(dir.get(), temp, begin.fileName, &why)) {
            failure = errno ? errno : EIO;
        }
    }
    if (err.IsError() || failure) {
        // After a failed receive held->fd is always -1, so the caller has nothing to close or
        // read.
        if (target.held && target.held->fd >= 0) ::close(target.held->fd);
        if (target.held) target.held->fd = -1;
    }
    if (err.IsError()) return err;   // the stream is gone: no answer
    rywire::FileAck ack;
    ack.status = failure;
    ack.errorText = why;
    {
        // One deadline covers both the wait for the turn and the sending of the answer.
        const rynet::Deadline deadline = limitFor(timeoutSec);
        std::unique_lock<RySteadyTimedMutex> turn(sendMutex_, std::defer_lock);
        err = takeSendTurn(turn, deadline, aborted);
        if (!err.IsError()) {
            sendBuf_.clear();
            rywire::appendFrameHeader(sendBuf_, FrameKind::FileAck, 0, 0);
            rywire::encode(ack, sendBuf_);
            err = sendBuilt(FrameKind::FileAck, 0, deadline, aborted);
        }
    }
    // The refusal is reported ahead of a failed send of the answer, because it is the reason the
    // file was not accepted.
    if (failure)
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, failure, "file '%s' from %s refused: %s", begin.fileName.c_str(),
                                            connectionText_.c_str(), why.c_str()));
    // The file is already in place, or handed over in held->fd, when only the answer could not be
    // sent. The caller still gets an error, and the result fields below are not filled.
    if (err.IsError()) return err;
    // The request is filled only on full success, with the name the peer gave and the folder
    // actually used, including any part added below the receive root.
    copyText(request.fileName, begin.fileName);
    copyText(request.remoteFolder, folder);
    request.word1 = begin.word1;
    request.transferFlags = begin.transferFlags;
    request.size1 = begin.size;
    request.word3 = begin.extraValue;
    return COzError::Success();
}
