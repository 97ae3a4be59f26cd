// The directory-change submission: the entry points, one submission's steps (heartbeat
// time-out, index version, start, one-line directory change, optional files, the road) and the
// pending causes it records; the component directory change.
#include "daverudifc/SendDirChange.h"

#include "base/AutoResources.h"
#include "base/ConfinedOpen.h"
#include "daverudifc/IndexVersion.h"
#include "icommon/PathHelpers.h"
#include "icommon/identity.h"
#include "icommon/jobClient.h"
#include "icommon/jobToken.h"
#include "idxport/ZBTempFile.h"
#include "net/HostTable.h"
#include "site/RYClient.h"
#include "xml/Common.h"
#include "xml/IdxMetadata.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const kSend = "::sendDirChange";
constexpr int kEventMessageType = 150;
// Causes shown on the job: kCauseFileMissing follows a transfer result of -2 on either road,
// kCauseOptionalFile a -3 from sendFiles, and the remaining three a failed wait for the index
// side.
constexpr int kCauseFileMissing = 0x0E000066;
constexpr int kCauseOptionalFile = 0x0E000064;
constexpr int kCauseServiceWait = 0x0E000063;
constexpr int kCauseBuilderProtocol = 0x0E000062;
constexpr int kCauseSpawnTimedOut = 0x0E00005F;
constexpr int kOneLineRepeats = 10;

// The pending cause of a failed legacy wait, by its result (0: none).
int causeForLegacyWait(int result) {
    // A result of -1 records no cause, and a negative result other than the three named, such as
    // -4, counts as a service wait failure. Call it with negative results only, since 0 would also
    // reach the last line.
    if (result == -1) return 0;
    if (result == -2) return kCauseBuilderProtocol;
    if (result == -3) return kCauseSpawnTimedOut;
    return kCauseServiceWait;
}

// The media server's name in mangled form: a plain name is asked of the management database.
std::string mangledMediaServer(const char* given, const char* failureFormat, TDebuggable* log) {
    // A null name becomes "". If DemangleHostName finds a client part, the name is already mangled
    // and goes back as it came, without a lookup. If the lookup fails, the plain name is returned,
    // so the caller gets no error, just a log line.
    std::string name = given ? given : "";
    std::string host, client;
    int port1 = 0, port2 = 0;
    DemangleHostName(name.c_str(), host, client, port1, port2);
    if (!client.empty()) return name;
    std::string mangled;
    if (RYClient(name.c_str(), true, 0).getNetworkHostnameMangled(mangled) == 0) return mangled;
    // The format must suit the log: with a log it takes one string, the name; without one it takes
    // two, the "sendDirChange" tag and then the name.
    if (log)
        log->debug(1, failureFormat, name.c_str());
    else
        EvEvent().debugLvl(1, failureFormat, "sendDirChange", name.c_str());
    return name;
}

} // namespace

// Best effort: when no job client can be had, nothing is recorded and the caller is not told. A
// null text still sets the code. The client object must be given back through
// destroyJobClientObject, so add no return between the two calls.
void setPendingCause(long long job, const char* text, int code) {
    RYJobClient* client = getJobClientObject(job, 4);
    if (!client) return;
    if (text) client->ev() << text;
    client->setPendingCause(code, nullptr, false, kEventMessageType, 0, 0, 0, false, 0, 0, 0, 0);
    destroyJobClientObject(&client);
}

SendDirChange::SendDirChange() {
    Indexing::RegisterSubsystem();
    IdxMetadata::RegisterSubsystem();
    Common::RegisterSubsystem();
}

// send() does not disconnect on its own returns, so ending the session falls to this destructor,
// whether the submission failed or succeeded.
SendDirChange::~SendDirChange() {
    if (session.IsConnected()) {
        bool aborted = false;
        session.Disconnect(120, &aborted);
    }
    session.Reset();
}

// Writes a stand-alone temporary file and returns its path, or "" on failure. On success the file
// belongs to the caller: send() deletes it through removeOneLine once the transfer is over.
std::string SendDirChange::makeOneLineDirChange(char delimiter, bool incrImageMode) {
    EvEvent ev;
    ev.debugLvl(1, "[%s]: creating one line dirchange", kSend);
    // send() reads this flag later to know that the directory-change file is its own to delete, so
    // it must be set even when the builder did not ask for one line.
    oneLineDchange = true;
    ZBTempFile file;
    if (file.create("Idx") != 0) {
        ev.debugLvl(1, "[%s]: cannot create temp file (code %d)", kSend, file.getLastError());
        return "";
    }
    // A file that did not come out whole goes, whichever step failed: nobody else removes it.
    auto failed = [&](const char* step) {
        // The error is logged before close(), so the code shown is that of the step that failed
        // and not of the clean-up.
        ev.debugLvl(1, "[%s]: cannot %s temp file, code %d", kSend, step, file.getLastError());
        file.close();
        ::unlink(file.getName());
        return std::string();
    };
    // The second character is either another delimiter or an early terminator: with '|' the text
    // is "||" in incremental image mode and "|" otherwise. It is written kOneLineRepeats times.
    char line[3] = {delimiter, incrImageMode ? delimiter : '\0', '\0'};
    for (int i = 0; i < kOneLineRepeats; ++i)
        if (file.putLine(line, false) != 0) return failed("write to");
    // Data may reach the disk only at close, so a failed close is handled like a failed write, and
    // the path of an incomplete file is not returned.
    if (file.close() != 0) return failed("close");
    return file.getName();
}

// Runs one submission in a fixed order: settle the time-out, choose the index version, start the
// builder, prepare the files, transfer them, wait. A negative result is a failure. 0 means the new
// indexing layer is in use or the service gave no answer in the wait cycles allowed; a positive
// result means the index was created.
int SendDirChange::send(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                        const char* spoolNodeName, const char* dirChangeFile, char delimiter,
                        SendDirChangeOptions* options) {
    EvEvent ev;
    jobId = getJobIdFromJobToken(jobToken);
    ev.setJobId(jobId);
    // With options given, this is a reference to the caller's object, so the time-out raised below
    // is seen by the caller after the call.
    SendDirChangeOptions& opt = options ? *options : ownOptions;

    TDebuggable reader;
    unsigned long configured = 0;
    // The registry value can raise the time-out but not lower it: with 1800 configured, 600
    // becomes 1800, while 3600 stays. If the value cannot be read, the option stands.
    if (reader.getRegistryNumber("dHEARTBEATTIMEOUT", &configured, "iFetchling") == 0 &&
        opt.heartbeatTimeout <= configured)
        opt.heartbeatTimeout = (unsigned int)configured;
    // The lower limit applies to this local value, which the waits use; start() receives the
    // options without it.
    unsigned long heartbeat = opt.heartbeatTimeout > (unsigned)kMinHeartbeatSec ? opt.heartbeatTimeout
                                                                                : (unsigned long)kMinHeartbeatSec;
    ev.debugLvl(1, "Heartbeat timeout is set to %lu", heartbeat);
    // Cleared ahead of start() because both failWholeJob and oneLineDchange are read after it, and
    // a value left from an earlier send() on the same object would mislead this one.
    failWholeJob = oneLineDchange = interrupted = false;

    bool useV2 = false;
    int versionResult = shouldUseIndexingV2(orbGridId, int(appId), useV2);
    if (versionResult != 0) {
        ev.debugLvl(1, "Error while determining whether to use new Indexing, ret %d", versionResult);
        // A failed version check does not end the submission. It goes on by the older way, and
        // useV2 is reset in case the call had set it before failing.
        useV2 = false;
    }
    if (useV2) {
        // Nothing goes to the media server: no session, and no temporary file left behind.
        ev.debugLvl(1, "*******************Using new Indexing layer*******************");
        return 0;
    }

    // From here on the builder is started, so later errors return with the session left to the
    // destructor. A caller can tell by -2 that the whole job is to fail; -1 is a plain start
    // failure.
    if (start(orbGridId, appId, backupType, jobToken, spoolNodeName, delimiter, &opt) < 0) {
        ev.debugLvl(1, "[%s]: cannot start createIndex on SpoolNode '%s'", kSend, spoolNodeName ? spoolNodeName : "");
        return failWholeJob ? -2 : -1;
    }

    std::string dirChange = dirChangeFile ? dirChangeFile : "";
    // The pre-9.0 way to the legacy builder (job option 0x20): the directory changes reached
    // the index during the backup and no file may follow them (sendFiles refuses one), so none
    // is made in place of a missing one; a builder that asks for one line still gets it.
    const bool noneTravels = !useIndexingService && pre90DirChange && !dirChangeFile && !oneLineDchange;
    // Three outcomes: no file travels; a one-line file is made, which takes the place of the
    // caller's file if the builder asked for one line; or the caller's own file is used as given.
    if (noneTravels) {
        ev.debugLvl(1, "[%s]: dirchange is sent pre-9.0 way, no dirchange file", kSend);
    } else if (oneLineDchange || !dirChangeFile) {
        dirChange = makeOneLineDirChange(delimiter, opt.incrImageMode);
        // Nothing needs removing here, because makeOneLineDirChange has already deleted a file it
        // could not complete.
        if (dirChange.empty()) return -1;
    }
    // Must be called on each way out from here. It deletes only the file made above: when
    // oneLineDchange is set, dirChange holds the temporary path, so the caller's directory-change
    // file is left alone.
    auto removeOneLine = [&] {
        if (oneLineDchange && ::unlink(dirChange.c_str()) != 0)
            ev.debugLvl(1, "[%s]: Could not remove file '%s'", kSend, dirChange.c_str());
    };
    if (!noneTravels) ev.debugLvl(1, "[%s]: createindex will process dirchange [%s]", kSend, dirChange.c_str());

    // Each entry pairs the local path with the name it travels under. The whole list is checked
    // before the transfer begins, so one bad path means that no file is sent.
    OptionalFileList files;
    bool bad = false;
    if (opt.optionalFiles) {
        for (const std::string& path : *opt.optionalFiles) {
            size_t slash = path.rfind('/');
            if (slash == std::string::npos) {
                ev.debugLvl(1, "[%s]: bad optional file '%s'", kSend, path.c_str());
                bad = true;
                break;
            }
            // The travelling name is the last path component in UTF-8: "/tmp/job/list.txt" is sent
            // as "list.txt".
            files.emplace_back(path, localToUtf(path.c_str() + slash + 1));
        }
    }
    if (!bad && opt.optionalFilesSub) {
        for (const auto& sub : *opt.optionalFilesSub) {
            for (const std::string& path : sub.second) {
                size_t slash = path.rfind('/');
                // A path that ends in a slash is refused as well, since it would leave nothing
                // after the "!" in the travelling name.
                if (slash == std::string::npos || slash + 1 == path.size()) {
                    ev.debugLvl(1, "[%s]: bad optional file '%s'", kSend, path.c_str());
                    bad = true;
                    break;
                }
                // The map's key goes in front of the file name, so that files of the same name
                // from different keys stay apart: key "A" and path "/tmp/x.dat" give "A!x.dat".
                files.emplace_back(path, sub.first + "!" + localToUtf(path.c_str() + slash + 1));
            }
            if (bad) break;
        }
    }
    if (bad) {
        removeOneLine();
        return -1;
    }

    const char* media = spoolNodeName ? spoolNodeName : "";
    if (useIndexingService) {
        int transfer = sendFilestoIndexingService(files, dirChange.c_str(), media, opt.quitHook);
        // The one-line file is needed just for the transfer, so it goes before the result is
        // looked at and both outcomes are covered.
        removeOneLine();
        if (transfer < 0) {
            ev.debugLvl(1, "[%s]: failed to transfer files to createIndex", kSend);
            // Only -2 leaves a pending cause on this road; other transfer failures reach the
            // caller through the return value and the log.
            if (transfer == -2) setPendingCause(jobId, media, kCauseFileMissing);
            return transfer;
        }
        int waited = waitForAck(opt.quitHook, kMaxWaitTries, (unsigned)heartbeat);
        if (waited < 0) {
            setPendingCause(jobId, media, kCauseServiceWait);
            return waited;
        }
        // Running out of receive cycles is not treated as a failure: 0 goes back to the caller and
        // no pending cause is set.
        if (waited == 0)
            ev.debugLvl(1, "[%s]: no answer from the index side within %d receive cycles", kSend, kMaxWaitTries);
        else
            ev.debugLvl(1, "[%s]: Index Creation completed Successfully", kSend);
        return waited;
    }

    // A null path tells sendFiles that no directory-change file goes along; an empty string would
    // not say the same.
    int transfer = sendFiles(files, noneTravels ? nullptr : dirChange.c_str(), media);
    removeOneLine();
    if (transfer < 0) {
        ev.debugLvl(1, "[%s]: failed to transfer files to createIndex", kSend);
        if (transfer == -2) setPendingCause(jobId, media, kCauseFileMissing);
        if (transfer == -3) setPendingCause(jobId, media, kCauseOptionalFile);
        return transfer;
    }
    int waited = wait(opt.quitHook, kMaxWaitTries, (unsigned)heartbeat);
    if (waited < 0) {
        ev.debugLvl(1, "[%s]: ERROR!!!createIndex failed", kSend);
        // The wait's own result serves to pick the cause and is then lost to the caller, who sees
        // -1 for each failed wait on this road.
        if (int cause = causeForLegacyWait(waited)) setPendingCause(jobId, media, cause);
        return -1;
    }
    ev.debugLvl(1, "[%s]: Index Creation completed Successfully", kSend);
    return 1;
}

// --- the entry points ---------------------------------------------------------------------------------

int sendDirChange(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                  const char* spoolNodeName, const char* dirChangeFile, char delimiter, bool incrImageMode,
                  bool finalize, bool sendGuiOverrideUpdate, bool guiOverrideUpdateFlag, CheckIfShouldQuit* quitHook,
                  bool spoolNodeFlag, unsigned int heartbeatTimeout, unsigned int jobOptions,
                  std::list<std::string>* optionalFiles, const char* clientName, long long snapJobId,
                  bool legacyOption100, Indexing::CreateIndexExtendedParameters* extendedParameters) {
    // The options only borrow the caller's lists, hook and parameters, which must therefore live
    // until send() returns. The submission is local, so its session ends with this call.
    SendDirChangeOptions options;
    SendDirChange submission;
    // No log is passed, so the format has two string places, the tag and the name.
    std::string media =
        mangledMediaServer(spoolNodeName, "[%s]: mangling failed for '%s', using demangled SN hostname", nullptr);
    options.incrImageMode = incrImageMode;
    options.finalize = finalize;
    options.sendGuiOverrideUpdate = sendGuiOverrideUpdate;
    options.guiOverrideUpdateFlag = guiOverrideUpdateFlag;
    options.quitHook = quitHook;
    options.spoolNodeFlag = spoolNodeFlag;
    options.heartbeatTimeout = heartbeatTimeout;
    options.jobOptions = int(jobOptions);
    options.optionalFiles = optionalFiles;
    options.clientName = clientName;
    options.snapJobId = snapJobId;
    options.legacyOption100 = legacyOption100;
    options.extendedParameters = extendedParameters;
    return submission.send(orbGridId, appId, backupType, jobToken, media.c_str(), dirChangeFile, delimiter, &options);
}

int sendDirChange(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                  const char* spoolNodeName, const char* dirChangeFile, char delimiter, bool incrImageMode,
                  bool finalize, bool sendGuiOverrideUpdate, bool guiOverrideUpdateFlag, CheckIfShouldQuit* quitHook,
                  bool spoolNodeFlag, unsigned int heartbeatTimeout, unsigned int jobOptions,
                  std::list<std::string>* optionalFiles, const char* clientName, long long snapJobId,
                  bool legacyOption100) {
    // Same submission without extended parameters; the final nullptr is what selects the longer
    // overload.
    return sendDirChange(orbGridId, appId, backupType, jobToken, spoolNodeName, dirChangeFile, delimiter,
                         incrImageMode, finalize, sendGuiOverrideUpdate, guiOverrideUpdateFlag, quitHook,
                         spoolNodeFlag, heartbeatTimeout, jobOptions, optionalFiles, clientName, snapJobId,
                         legacyOption100, nullptr);
}

int sendDirChange(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                  const char* spoolNodeName, const char* dirChangeFile, char delimiter, bool incrImageMode,
                  bool finalize, bool sendGuiOverrideUpdate, bool guiOverrideUpdateFlag, CheckIfShouldQuit* quitHook,
                  bool spoolNodeFlag, unsigned int heartbeatTimeout, unsigned int jobOptions,
                  std::list<std::string>* optionalFiles, const char* clientName, long long snapJobId,
                  bool legacyOption100, Indexing::CreateIndexExtendedParameters* extendedParameters,
                  bool useExtendedParameters) {
    // Owns the parameters made here until the nested call has returned, as only a raw pointer is
    // handed on. Parameters supplied by the caller are passed on unchanged, whatever
    // useExtendedParameters says.
    std::unique_ptr<Indexing::CreateIndexExtendedParameters> made;
    if (useExtendedParameters && !extendedParameters) {
        made = std::make_unique<Indexing::CreateIndexExtendedParameters>();
        made->setint64(1, getJobIdFromJobToken(jobToken));
        extendedParameters = made.get();
    }
    return sendDirChange(orbGridId, appId, backupType, jobToken, spoolNodeName, dirChangeFile, delimiter,
                         incrImageMode, finalize, sendGuiOverrideUpdate, guiOverrideUpdateFlag, quitHook,
                         spoolNodeFlag, heartbeatTimeout, jobOptions, optionalFiles, clientName, snapJobId,
                         legacyOption100, extendedParameters);
}

// Null strings are printed as empty, since %s must not be given a null pointer. A null list prints
// "None", while an empty list prints no line at all.
void _SendDirChangeInfo::Dump() const {
    TDebuggable log;
    log.setDebugPrefix("SENDCOMPDCHANGE");
    log.debug(3, "Component index dirchange parameters");
    log.debug(3, "orbGridId = [%d]", int(orbGridId));
    log.debug(3, "appId = [%d]", int(appId));
    log.debug(3, "backupType = [%d]", backupType);
    log.debug(3, "jobToken = [%s]", jobToken ? jobToken : "");
    log.debug(3, "snapJobId = [%d]", int(snapJobId));
    log.debug(3, "delimiter = [%c]", delimiter);
    log.debug(3, "incrImageMode = [%d]", int(incrImageMode));
    log.debug(3, "finalize = [%d]", int(finalize));
    log.debug(3, "sendGuiOverrideUpdate = [%d]", int(sendGuiOverrideUpdate));
    log.debug(3, "guiOverrideUpdateFlag = [%d]", int(guiOverrideUpdateFlag));
    log.debug(3, "spoolNodeFlag = [%d]", int(spoolNodeFlag));
    log.debug(3, "heartbeatTimeout = [%d]", int(heartbeatTimeout));
    log.debug(3, "jobOptions = [%d]", jobOptions);
    log.debug(3, "clientName = [%s]", clientName ? clientName : "");
    if (!optionalFiles) log.debug(3, "optionalFiles = [%s]", "None");
    else for (const auto& f : *optionalFiles) log.debug(3, "optionalFiles = [%s]", f.c_str());
    if (!components) log.debug(3, "components = [%s]", "None");
    else for (const auto& c : *components) log.debug(3, "components = [%s]", c.c_str());
    if (!optionalFilesSub) {
        log.debug(3, "optionalFilesSub = [%s]", "None");
    } else {
        for (const auto& sub : *optionalFilesSub)
            for (const auto& f : sub.second) log.debug(3, "optionalFilesSub = [%s:%s]", sub.first.c_str(), f.c_str());
    }
}

// Sends a directory change for chosen components. The component names are written one per line to
// a private file, which travels as one more optional file and is deleted after the send. Without
// components it is an ordinary submission. Returns send()'s result, or -1 if a step before it
// failed.
int sendDirChange(_SendDirChangeInfo& info) {
    TDebuggable log;
    log.setDebugPrefix("SENDCOMPDCHANGE");
    info.Dump();
    std::string media =
        mangledMediaServer(info.spoolNodeName, "sendDirChange: mangling failed for [%s], using demangled SN hostname", &log);

    std::string firstPart = info.spoolNodeName ? info.spoolNodeName : "";
    // Keeps what comes before the first '*': "ms1*client" gives "ms1". Without a '*', find()
    // returns npos and the whole name stays.
    firstPart = firstPart.substr(0, firstPart.find('*'));
    unsigned long release = 0;
    if (RYClient(firstPart.c_str(), true, 0).getReleaseId(release) != 0) {
        log.debug(1, "sendDirChange: failed to get spool node version information for [%s]", firstPart.c_str());
        return -1;
    }
    // Release 12 is refused and 13 is the first accepted. The check comes before anything is
    // created on disk, so these returns need no clean-up.
    if (release <= 12) {
        log.debug(1, "sendDirChange: spool node is not compatible [%s] version [%d]", firstPart.c_str(), int(release));
        return -1;
    }

    std::string folder, file;
    std::list<std::string> sent;   // what travels: the caller's optional files and the held component file
    std::list<std::string>* optional = info.optionalFiles;
    // Both descriptors must stay open past send(): the transfer may reach the file through dir,
    // and the removal at the end works relative to both.
    auto_handle temp, dir;
    char name[64];
    std::string made;   // the private name of this call's folder
    if (info.components && !info.components->empty()) {
        std::snprintf(name, sizeof name, "%llu_COMPDCHANGE.", (unsigned long long)getJobIdFromJobToken(info.jobToken));
        // A folder of this call's own in the shared temporary folder: made fresh under a private
        // name and checked, never one that was there (a link, another user's folder, or another
        // job's folder moved to a name); its file is written, sent and removed through the
        // descriptors held.
        std::string why;
        recursiveMkdir(getMyTempDir().c_str(), 0755);   // the configured temporary folder, as it resolves
        // If the temporary folder cannot be opened, the next step is skipped, dir stays invalid
        // and `why` keeps the reason for the message below.
        temp.reset(confined::openFolder(getMyTempDir(), "", false, &why));
        if (temp.get() >= 0) dir.reset(confined::makePrivateFolderIn(temp.get(), name, made, 0755, &why));
        // Without a private folder the requested name is used instead, merely to have a path for
        // the log.
        folder = getMyTempDir() + "/" + (dir.get() >= 0 ? made : name);
        file = folder + "/COMPDCHANGE";
        if (dir.get() < 0) {
            log.debug(1, "sendDirChange: failed to create component dirchange directory [%s]: %s", folder.c_str(),
                      why.c_str());
            return -1;
        }
        // The file has to go first, because AT_REMOVEDIR removes only an empty folder. Use this
        // only once the folder exists.
        const auto fail = [&](const std::string& line) {   // the folder goes, with the file when made
            log.debug(1, "%s", line.c_str());
            ::unlinkat(dir.get(), "COMPDCHANGE", 0);
            ::unlinkat(temp.get(), made.c_str(), AT_REMOVEDIR);
            return -1;
        };
        // errno is read when this runs, as the argument of fail, so the logging and unlinking
        // inside fail cannot change it first.
        const auto createFailed = [] {
            return "sendDirChange: failed to create component dirchange file. Error [" + std::to_string(errno) + "]";
        };
        int fd = confined::openIn(dir.get(), "COMPDCHANGE", O_WRONLY | O_CREAT | O_TRUNC, 0644, &why);
        if (fd < 0) return fail(createFailed());
        std::string lines;
        for (const std::string& component : *info.components) lines += component + "\n";
        // A short write counts as a failure, so a cut-off component list is not sent.
        bool written = ::write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
        // close() stands first in the condition so that the descriptor is closed even when the
        // write failed.
        if (::close(fd) != 0 || !written) return fail(createFailed());
        // The transfer opens files by path: this one through the folder held open here, or by
        // the folder's own name where no one else can rename it or put another there; else
        // nothing travels.
        std::string held = confined::pathToHeld(folder, dir.get(), &why);
        if (held.empty()) return fail("sendDirChange: no safe path to the component dirchange file [" + file + "]: " + why);
        held += "/COMPDCHANGE";
        // The copy is taken before the push, so the travelling list holds the component file once,
        // by its held path. The caller's list gets the readable path instead and keeps that entry
        // after the call.
        if (optional) {
            sent = *optional;
            optional->push_back(file);
        }
        sent.push_back(held);
        // `sent` is declared outside this block because the options point to it until send()
        // returns.
        optional = &sent;
    }

    SendDirChangeOptions options;
    options.incrImageMode = info.incrImageMode;
    options.finalize = info.finalize;
    options.sendGuiOverrideUpdate = info.sendGuiOverrideUpdate;
    options.guiOverrideUpdateFlag = info.guiOverrideUpdateFlag;
    options.quitHook = info.quitHook;
    options.spoolNodeFlag = info.spoolNodeFlag;
    options.heartbeatTimeout = info.heartbeatTimeout;
    options.jobOptions = info.jobOptions;
    options.optionalFiles = optional;
    options.clientName = info.clientName;
    options.optionalFilesSub = info.optionalFilesSub;
    options.snapJobId = info.snapJobId;
    SendDirChange submission;
    int result = submission.send(info.orbGridId, info.appId, info.backupType, info.jobToken, media.c_str(),
                                 info.dirChangeFile, info.delimiter, &options);
    // `file` is non-empty only if the private folder was made, so the descriptors are valid here.
    // The folder is tried only after its file is gone, and a failed removal is logged without
    // changing the result.
    if (!file.empty() &&
        (::unlinkat(dir.get(), "COMPDCHANGE", 0) != 0 || ::unlinkat(temp.get(), made.c_str(), AT_REMOVEDIR) != 0))
        log.debug(1, "sendDirChange: failed to delete component dirchange file [%s]", file.c_str());
    if (result < 0)
        log.debug(1, "sendDirChange: send component dirchange failed with ret code [%d]", result);
    else
        log.debug(1, "sendDirChange: send component dirchange successful");
    return result;
}
