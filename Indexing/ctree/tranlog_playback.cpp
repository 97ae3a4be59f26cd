// Playback of a table's transaction log: the golden copy of the table is copied to the output
// table, then the chunk files are read in ascending order and every line is repeated on a play
// table made by the factory, or printed as text. The interactive form asks at the console before
// each chunk file and, on request, before each line. A job monitor can stop a run between chunks.
#include "ctree.h"
#include "ctree/tranlog_names.h"
#include "icommon/ShellConsole.h"
#include "icommon/TMonitorJob.h"
#include "idxport/ZBDirectory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

const size_t kMaxName = 1024;
const size_t kMaxCommand = 2048;

const char* const kFileHelp[] = {
    "  D[ump]        - dump current TL file without moving forward",
    "  G[o]          - play remaining transaction from current one forward",
    "  P[lay] #      - play # files including current",
    "  S[kip] #      - skip # files including current",
    "  I[nteractive] - step through transactions",
    "  F[ile]        - dump all transactions to File",
    "  H[elp]        - this help",
    "  Q[uit]        - cancel current processing and exit playback",
};

const char* const kLineHelp[] = {
    "  G[o]       - playback until the end of current file",
    "  N[ext]     - playback single transaction",
    "  S[kip]     - skip single transaction",
    "  P[lay] #   - playback # transactions",
    "  D[ump] #   - dump and skip # transactions",
    "  A[bandone] - skip all transactions until the end of the current file",
    "  H[elp]     - this help",
    "  Q[uit]     - cancel current processing and exit playback",
};

struct Letter {
    char letter;
    TranLogCommandEnum command;
};

const Letter kFileLetters[] = {
    {'Q', TranLogCommand_Quit},         {'D', TranLogCommand_FileDump}, {'P', TranLogCommand_FilePlay},
    {'G', TranLogCommand_FileGo},       {'S', TranLogCommand_FileSkip}, {'F', TranLogCommand_FileDumpToFile},
    {'I', TranLogCommand_FileInteractive},
};

const Letter kLineLetters[] = {
    {'Q', TranLogCommand_Quit},      {'P', TranLogCommand_LinePlay}, {'N', TranLogCommand_LineNext},
    {'D', TranLogCommand_LineDump},  {'S', TranLogCommand_LineSkip}, {'A', TranLogCommand_LineAbandon},
    {'G', TranLogCommand_LineGo},
};

// One prompt: reads a line of standard input until it names a command. The end of the input
// quits, so that a closed console can never keep the prompt going.
template <size_t L, size_t H>
void prompt(const char* text, const Letter (&letters)[L], const char* const (&help)[H], TranLogCommandEnum& command,
            int& number) {
    char line[kMaxCommand + 1];
    for (;;) {
        fputs(text, stdout);
        fflush(stdout);
        // The editor's reader takes the whole line, so the tail of an over-long answer never
        // answers the next prompt.
        shellgets(line, sizeof line);
        if (line[0] == 0 && shellInputEnded()) {
            command = TranLogCommand_Quit;
            number = 0;
            return;
        }
        char first = static_cast<char>(toupper(static_cast<unsigned char>(line[0])));
        for (const Letter& entry : letters) {
            if (entry.letter == first) {
                command = entry.command;
                number = TCtreeTable::getNumberFromCommand(line);
                return;
            }
        }
        // H, an empty input and any other letter show the help again.
        puts("Available commands (# is positive integer), commands could be abbreviated by the first letter:");
        for (const char* entry : help) puts(entry);
    }
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

const char* playErrorText(int code) {
    switch (code) {
    case 0: return "For whatever reason OK is thrown as error. Aborting.\n";
    case 1: return "Field count mismatched. Aborting.\n";
    case 2: return "Failed to open file in required mode. Aborting.\n";
    case 3: return "Log file read error. Aborting.\n";
    case 4: return "Field size mismatched. Aborting.\n";
    case 5: return "Field name mismatched. Aborting.\n";
    case 6: return "Field type mismatched. Aborting.\n";
    default: return "Unknown error code was thrown. Aborting.\n";
    }
}

typedef int (TCtreeTable::*Dumper)(COzFile&, TCTreeTable_TranLogHeader&, const char*, FILE*, bool);
#define TRANLOG_DUMPER_ENTRY(name) &TCtreeTable::Dump_##name,
const Dumper dumpers[] = {TRANLOG_LINE_TYPES(TRANLOG_DUMPER_ENTRY)};
#undef TRANLOG_DUMPER_ENTRY

} // namespace

// The state of one run; the interactive counters carry the user's choices from one chunk file
// and one line to the next (-1 no further prompt, 0 prompt at the next item, n that many first).
class TranLogPlayback {
public:
    TranLogPlayback(TCtreeTable& caller, FILE* output, TCtreeTableFactory factory, TMonitorJob* monitor)
        : caller(caller), out(output), callerOut(output), factory(factory), monitor(monitor) {}
    ~TranLogPlayback() { release(); }

    int run(const char* tableName, const char* logFolder, int lastChunk, const char* outputTable, bool dumpOnlyArg,
            bool verboseArg, bool interactiveArg);

private:
    void message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int setUp(const char* tableName, const char* logFolder, int& lastChunk, const char* outputTable);
    int findChunks(int& lastChunk);
    int preparePlayTable();
    // The file prompt before chunk `number`; false when the chunk is not to be opened now.
    bool askBeforeChunk(int& number, bool& stop);
    // Reads and handles the lines of one open chunk file.
    void playChunk(COzFile& file);
    // Replays the current line; false when the run must stop.
    bool replayLine(COzFile& file, TCTreeTable_TranLogHeader& header);
    void printLine(COzFile& file, TCTreeTable_TranLogHeader& header);
    void passOver(COzFile& file, TCTreeTable_TranLogHeader& header) { caller.Play_TranLog_DumpMemory(file, header); }
    // Reads the one field of a mark line: whether it is the mark a log begun anew begins with (a
    // line a mark was written over holds its own).
    bool begunAnew(COzFile& file) {
        int32_t length = 0;
        char text[sizeof kTranLogBegunAnew];
        uint64_t got = 0;
        if (file.Read(&length, sizeof length, &got).IsError() || got != sizeof length) return false;
        if (caller.translateInt(static_cast<int>(length)) != static_cast<int>(sizeof text)) return false;
        return !file.Read(text, sizeof text, &got).IsError() && got == sizeof text &&
               memcmp(text, kTranLogBegunAnew, sizeof text) == 0;
    }
    int finish();
    void release();

    TCtreeTable& caller;
    FILE* out;
    FILE* callerOut;
    TCtreeTableFactory factory;
    TMonitorJob* monitor;

    std::string name, folder, outputName, dumpPath;
    std::set<int> chunks;
    bool dumpOnly = false, verbose = false, interactive = false;
    TCtreeTable* play = nullptr;
    bool playOwned = false, callerLogSwitch = false;
    FILE* dumpFile = nullptr;

    int filesToGo = -1, linesToGo = -1;
    bool playSwitch = true, dumpSwitch = false, cancelled = false, offerAgain = false;
    int status = 0;
    bool operationPlayed = false; // a line of the table's operations played
};

void TranLogPlayback::message(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (out)
        fputs(text, out);
    else
        caller.debug(1, "%s", text);
}

int TranLogPlayback::setUp(const char* tableName, const char* logFolder, int& lastChunk, const char* outputTable) {
    if (interactive) {
        const char* path = caller.fileName;
        if (!path || strlen(path) > kMaxName) return 1;
        const char* cut = strrchr(path, '\\');
        if (!cut) cut = strrchr(path, '/');
        folder = cut ? std::string(path, static_cast<size_t>(cut - path)) : std::string();
        name = cut ? cut + 1 : path;
        out = stdout;
        dumpOnly = false;
        lastChunk = 0;
        outputName = name + "_generated";
        verbose = true;
        return 0;
    }
    if (!tableName || !logFolder || lastChunk < 0) return 1;
    // A name cut short would point the run, and the removal of its output files, elsewhere.
    if (strlen(tableName) > kMaxName || strlen(logFolder) > kMaxName || (outputTable && strlen(outputTable) > kMaxName)) {
        message("ERROR: table or folder name longer than %zu characters. Abort.\n", kMaxName);
        return 1;
    }
    name = tableName;
    folder = logFolder;
    outputName = outputTable ? outputTable : tableName;
    return 0;
}

// The chunk numbers of the table in the folder; with a last chunk of 0 the highest becomes it.
int TranLogPlayback::findChunks(int& lastChunk) {
    ZBDirectory directory;
    if (directory.open(folder.c_str()) != 0) {
        message("ERROR: Failed to open input folder '%s'. Abort.", folder.c_str());
        return 1;
    }
    while (const char* entry = directory.read()) {
        int number = tranlog::chunkNumberOf(entry, name);
        if (number > 0) chunks.insert(number);
    }
    directory.close();
    if (lastChunk == 0 && !chunks.empty()) lastChunk = *chunks.rbegin();
    return 0;
}

int TranLogPlayback::preparePlayTable() {
    play = factory ? factory(name.c_str(), folder.c_str(), out, &caller) : (interactive ? &caller : nullptr);
    playOwned = play && play != &caller;
    if (!play) {
        message("ERROR: unknown table type!\n");
        return 1;
    }
    callerLogSwitch = caller.getTranLogEnabledLocally();
    play->setTranLogEnabledLocally(false);
    std::string output = folder + "/" + outputName;
    tranlog::removeTableFiles(output, caller);
    play->initialize(output.c_str());
    std::string golden = folder + "/" + name + ".start.";
    bool goldenData = fileExists(golden + "dat"), goldenIndex = fileExists(golden + "idx");
    if (goldenData != goldenIndex) {
        // One golden copy without the other is a damaged start: an empty table in its place would
        // replay to a table without the records the copies held.
        message("ERROR: Golden copy '%s' has no partner. Abort.\n", (golden + (goldenData ? "dat" : "idx")).c_str());
        return 1;
    }
    if (goldenData) {
        // Replaying onto a table that lacks its starting records would report success with
        // records missing: a golden copy that cannot be copied ends the run.
        for (const char* extension : {"dat", "idx"}) {
            std::string from = golden + extension, to = output + "." + extension;
            if (TCtreeTable::TranLog_copyFile(from.c_str(), to.c_str()) != 0) {
                message("ERROR: Failed to copy golden copy '%s' to '%s'. Abort.\n", from.c_str(), to.c_str());
                return 1;
            }
        }
    }
    return 0;
}

bool TranLogPlayback::askBeforeChunk(int& number, bool& stop) {
    dumpSwitch = false;
    if (filesToGo != 0) {
        if (playSwitch) return true;
        if (filesToGo > 0) --filesToGo;
        return false;
    }
    std::string path = tranlog::chunkPath(folder + "/" + name, number);
    printf("TL file '%s' is processing\n", path.c_str());
    TranLogCommandEnum command;
    int n = 0;
    caller.getInputForFile(command, n);
    switch (command) {
    case TranLogCommand_FileDump:
        dumpSwitch = true;
        playSwitch = false;
        linesToGo = -1;
        filesToGo = 0;
        offerAgain = true; // once it has been shown
        return true;
    case TranLogCommand_FilePlay:
        filesToGo = n;
        linesToGo = -1;
        playSwitch = true;
        return true;
    case TranLogCommand_FileGo:
        filesToGo = -1;
        linesToGo = -1;
        playSwitch = true;
        return true;
    case TranLogCommand_FileSkip: {
        // n chunk files from this one on are passed over (without a number, this one is offered
        // again); the walk goes on after the last of them.
        if (n <= 0) {
            --number;
        } else {
            auto it = chunks.lower_bound(number);
            for (int k = 1; k < n && it != chunks.end(); ++k) ++it;
            number = it == chunks.end() ? INT_MAX : *it;
        }
        filesToGo = 0;
        linesToGo = 0;
        playSwitch = false;
        return false;
    }
    case TranLogCommand_FileDumpToFile:
        dumpPath = folder + "/" + name + "_tl_dump.txt";
        dumpFile = fopen(dumpPath.c_str(), "wt");
        if (!dumpFile) {
            printf("Failed to open dump file '%s'\n.", dumpPath.c_str());
            status = -1;
            stop = true;
            return false;
        }
        out = dumpFile;
        dumpSwitch = verbose = true;
        playSwitch = false;
        linesToGo = filesToGo = -1;
        return true;
    case TranLogCommand_FileInteractive:
        filesToGo = linesToGo = 0;
        playSwitch = true;
        return true;
    default:
        printf("Cancelled.");
        status = -1;
        stop = true;
        return false;
    }
}

// Prints a line; with no output stream a dump-only run's lines go to the calling table's log.
void TranLogPlayback::printLine(COzFile& file, TCTreeTable_TranLogHeader& header) {
    unsigned type = header.type;
    Dumper dump = type < sizeof dumpers / sizeof dumpers[0] ? dumpers[type] : &TCtreeTable::Dump_UnknownTransaction;
    if (out) {
        (caller.*dump)(file, header, name.c_str(), out, verbose);
        return;
    }
    char* text = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&text, &size);
    if (!memory) return;
    (caller.*dump)(file, header, name.c_str(), memory, verbose);
    fclose(memory);
    if (size) caller.debug(1, "%s", text);
    free(text);
}

bool TranLogPlayback::replayLine(COzFile& file, TCTreeTable_TranLogHeader& header) {
    if (!play) {
        message("ERROR: failed to create CTreeTable object!\n");
        status = 2;
        return false;
    }
    if (header.type == kTranLogLinesLost) {
        // The mark a log begun anew begins with: a replay from its golden copies meets it before
        // any operation; one that played the log kept aside before it would go on from elsewhere.
        if (header.fieldCount == 1 && !operationPlayed && begunAnew(file)) return true;
        message("ERROR: the disk refused a line of this log here: the table went on without it. Aborting.\n");
        status = 3;
        return false;
    }
    try {
        if (play->TranLog_replayLogTransaction(file, header) != 0) {
            status = 3;
            return false;
        }
        switch (header.type) {
        case TCtreeTable::TranLog_TableName:
        case TCtreeTable::TranLog_ListOfFields:
        case TCtreeTable::TranLog_ListOfIndexes:
        case TCtreeTable::TranLog_UserDefinedLine:
        case TCtreeTable::TranLog_DumpMemory: break;
        default: operationPlayed = true;
        }
    } catch (const TranLog_Play_Error& error) {
        message("%s", playErrorText(error));
        status = 4;
        return false;
    } catch (...) {
        message("Unknown exception caught. Aborting.\n");
        status = 5;
        return false;
    }
    return true;
}

void TranLogPlayback::playChunk(COzFile& file) {
    bool atEnd = false;
    COzError test = file.IsEOF(atEnd);
    if (test.IsError()) {
        message("ERROR: Initial isEOF call failed with error=%s\n", test.AsString().c_str());
        status = 1;
        return;
    }
    while (!atEnd) {
        TCTreeTable_TranLogHeader header;
        if (caller.ReadTransactionHeader(file, header) != 8) {
            int64_t position = 0;
            file.Tell(&position);
            message("ERROR: Failed to read transaction header with error=%lu at offset %lld\n",
                    static_cast<unsigned long>(test.GetErrorCode()), static_cast<long long>(position));
            status = 1;
            return;
        }
        if (!file.IsValid()) {
            message("Input file is invalid. Aborting.\n");
            return;
        }
        bool replay = !dumpSwitch && (!interactive || playSwitch);
        if (dumpSwitch) {
            printLine(file, header);
        } else if (interactive) {
            if (linesToGo > 0) --linesToGo;
            if (linesToGo > 0) {
                if (!playSwitch) printLine(file, header);
            } else if (linesToGo == -1) {
                if (!playSwitch) passOver(file, header);
            } else {
                int64_t fieldsAt = 0;
                file.Tell(&fieldsAt);
                printLine(file, header);
                TranLogCommandEnum command;
                int n = 0;
                caller.getInputForTransaction(command, n);
                replay = command == TranLogCommand_LineNext || command == TranLogCommand_LinePlay ||
                         command == TranLogCommand_LineGo;
                switch (command) {
                case TranLogCommand_LineNext: linesToGo = 1; break;
                case TranLogCommand_LinePlay: linesToGo = n; break;
                case TranLogCommand_LineGo: linesToGo = -1; break;
                case TranLogCommand_LineSkip: linesToGo = 1; break;
                case TranLogCommand_LineDump: linesToGo = n; break;
                case TranLogCommand_LineAbandon: linesToGo = -1; break;
                default:
                    if (out) fputs("Cancelled.\n", out);
                    status = -1;
                    return;
                }
                playSwitch = replay;
                if (replay) file.Seek(fieldsAt, 0);
            }
        }
        if (replay && !replayLine(file, header)) return;
        test = file.IsEOF(atEnd);
        if (test.IsError()) {
            message("ERROR: next isEOF call failed with error=%lu\n", static_cast<unsigned long>(test.GetErrorCode()));
            status = 1;
            return;
        }
    }
}

int TranLogPlayback::run(const char* tableName, const char* logFolder, int lastChunk, const char* outputTable,
                         bool dumpOnlyArg, bool verboseArg, bool interactiveArg) {
    dumpOnly = dumpOnlyArg;
    verbose = verboseArg;
    interactive = interactiveArg;
    if (setUp(tableName, logFolder, lastChunk, outputTable) != 0) return 1;
    bool scanned = lastChunk == 0;
    if (scanned && findChunks(lastChunk) != 0) return 1;
    if (folder.empty() || name.empty()) return 1;
    if (!fileExists(folder)) {
        message("ERROR: Input folder '%s' does not exist. Abort.", folder.c_str());
        return 1;
    }
    if (!scanned && findChunks(lastChunk) != 0) return 1;
    if (!dumpOnly && preparePlayTable() != 0) return 1;

    if (interactive) filesToGo = 0;
    dumpSwitch = dumpOnly;
    // Only the chunks found are offered or played: a stray high number must not make the run
    // walk every number below it.
    auto next = [&](int number) -> int {
        if (number >= lastChunk) return -1;
        auto it = chunks.upper_bound(number);
        return it == chunks.end() ? INT_MAX : *it;
    };
    for (int number = next(0); number <= lastChunk && number > 0; number = next(number)) {
        if (monitor && monitor->shouldQuit()) {
            cancelled = true;
            break;
        }
        if (interactive) {
            bool stop = false;
            if (!askBeforeChunk(number, stop)) {
                if (stop) break;
                continue;
            }
        }
        std::string path = tranlog::chunkPath(folder + "/" + name, number);
        COzFile file;
        if (file.Open(path.c_str(), O_RDONLY, 0400).IsError()) {
            if (offerAgain) --number;
            offerAgain = false;
            continue;
        }
        message("Processing '%s'\n", path.c_str());
        uint64_t size = 0;
        if (!file.Size(&size).IsError() && size == 0) {
            // Opened by a writer that never began it (it died first, or its create found the
            // table named by another): no line to play.
            message("Empty chunk passed over\n");
            if (offerAgain) --number;
            offerAgain = false;
            continue;
        }
        if (file.Seek(0, 0).IsError()) message("Failed to seek(0)\n");
        TranLog_LogFileHeader header;
        if (caller.Tran_Log_Playback_ReadHeader(file, header, out) != 24) {
            message("Failed to read log header\n");
            return 1;
        }
        if (play) play->translateByteOrder = caller.translateByteOrder;
        playChunk(file);
        if (status == 0 && play && header.reserved[0] == kTranLogChunkLinesLost) {
            // Its writer could not mark where the disk refused a line: the lines missing follow
            // the chunk's last.
            message("ERROR: the disk refused a line after the last of '%s': the table went on without it. Aborting.\n",
                    path.c_str());
            status = 3;
        }
        if (filesToGo > 0) --filesToGo;
        if (offerAgain) --number;
        offerAgain = false;
        if (status != 0) break;
    }
    return finish();
}

int TranLogPlayback::finish() {
    if (cancelled) {
        caller.debug(1, "Playback of table [%s] is interrupted, removing partial table", name.c_str());
        release();
        tranlog::removeTableFiles(folder + "/" + outputName, caller);
        return 1;
    }
    if (play) {
        int code = play->close();
        if (code != 0) {
            message("ERROR: close call failed with error=%d", code);
            return 1;
        }
    }
    if (dumpFile) printf("File was dumped as '%s'\n", dumpPath.c_str());
    release();
    return status;
}

// The play table made here is released (its files closed); the calling table, when it played,
// gets its own log switch back. The dump file is closed and the caller's stream used again.
void TranLogPlayback::release() {
    if (playOwned) delete play;
    if (play == &caller) caller.setTranLogEnabledLocally(callerLogSwitch);
    play = nullptr;
    playOwned = false;
    if (dumpFile) fclose(dumpFile);
    dumpFile = nullptr;
    out = callerOut;
}

// ---- Members. ----

int TCtreeTable::TranLog_PlayTransactions(const char* name, const char* folder, int lastChunk, const char* outputName,
                                          bool dumpOnly, FILE* output, TCtreeTableFactory factory, bool verbose,
                                          bool interactive, TMonitorJob* monitor) {
    TranLogPlayback run(*this, output, factory, monitor);
    return run.run(name, folder, lastChunk, outputName, dumpOnly, verbose, interactive);
}

int TCtreeTable::TranLog_PlayTransactions(const char*, const char*, int, const char*, bool, FILE* output) {
    const char* text = "ERROR: TranLog_PlayTransactions is called in the client context which should not be happened at all!\n";
    if (output)
        fputs(text, output);
    else
        debug(1, "%s", text);
    return 1;
}

int TCtreeTable::Tran_Log_Playback_ReadHeader(COzFile& file, TranLog_LogFileHeader& header, FILE* output) {
    auto say = [&](const char* text) {
        if (output)
            fputs(text, output);
        else
            debug(1, "%s", text);
    };
    uint64_t got = 0;
    if (file.Read(&header, sizeof header, &got).IsError() || got != sizeof header) return 0;
    if (memcmp(header.magic, kTranLogMagic, sizeof header.magic) != 0) {
        say("ERROR: illegal magic header!\n");
        return 0;
    }
    if (header.status == 'O')
        say("Warning: log file was not closed properly! Following records may be inaccurate.\n");
    else if (header.status == 'D')
        say("Warning: log file was closed without chunk commit\n");
    if (header.byteOrder != kTranLogByteOrder && header.byteOrder != kTranLogByteOrderSwapped) {
        say("ERROR: damaged byte-order word!\n");
        return 0;
    }
    translateByteOrder = header.byteOrder != kTranLogByteOrder;
    if (translateByteOrder) {
        say("Warning: byte-order translation is required\n");
        header.created = static_cast<int64_t>(translateInt(static_cast<unsigned long long>(header.created)));
    }
    return 24;
}

int TCtreeTable::ReadTransactionHeader(COzFile& file, TCTreeTable_TranLogHeader& header) {
    uint64_t got = 0;
    if (file.Read(&header, sizeof header, &got).IsError() || got != sizeof header) return 0;
    header.fieldCount = translateInt(static_cast<int>(header.fieldCount));
    return 8;
}

void TCtreeTable::getInputForFile(TranLogCommandEnum& command, int& number) {
    prompt("File command [help]: ", kFileLetters, kFileHelp, command, number);
}

void TCtreeTable::getInputForTransaction(TranLogCommandEnum& command, int& number) {
    prompt("TL command [help]: ", kLineLetters, kLineHelp, command, number);
}

// The decimal number after the first blank; 0 without one. Negative numbers count as 0: the
// counters give negative values no meaning but -1.
int TCtreeTable::getNumberFromCommand(const char* line) {
    const char* blank = line ? strchr(line, ' ') : nullptr;
    if (!blank) return 0;
    errno = 0;
    char* end = nullptr;
    long value = strtol(blank + 1, &end, 10);
    if (end == blank + 1 || value <= 0) return 0;
    return value > INT_MAX || errno == ERANGE ? INT_MAX : static_cast<int>(value);
}
