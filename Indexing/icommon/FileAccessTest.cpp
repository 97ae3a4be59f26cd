/*
 * Probes a path with real file operations and collects the outcome as text. run optionally checks
 * the folders above the path, then hands the path to internalRun, which carries out the steps
 * selected by the mask in a fixed order: existence, listing, create, write, read, and last the
 * removal of the written file. Each step appends to one report that keeps growing over the runs.
 * Create and Write truncate and then delete what the path names, so it must not be a file anyone
 * needs.
 */
#include "icommon/FileAccessTest.h"

#include "idxport/ZBDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

namespace {

// Size of the zeroed block that Write puts into the file when the caller gave no test data.
const size_t kScratch = 65536;

// The folders above a path, nearest first: each the text before the last '/' of the one
// before, while that text holds a '/'. A folder right below the root gives "/".
std::vector<std::string> ancestorsOf(const std::string& path) {
    // "/a/b/c" gives "/a/b", "/a" and "/"; "a/b" gives just "a"; "/" gives nothing. Each round
    // shortens the text, so the loop ends.
    std::vector<std::string> folders;
    std::string current = path;
    for (;;) {
        size_t slash = current.find_last_of('/');
        if (slash == std::string::npos) break;
        if (slash == 0) {
            if (current != "/") folders.push_back("/");
            break;
        }
        current = current.substr(0, slash);
        folders.push_back(current);
    }
    return folders;
}

} // namespace

TFileAccessTest::TFileAccessTest(const std::string& testedPath)
    : path(testedPath), lastResult(true), runCount(0), testDataLength(0), testData(nullptr) {}

void TFileAccessTest::setTestData(int length, char* data) {
    testDataLength = length;
    testData = data;
}

void TFileAccessTest::failure(const char* test, const std::string& p, const char* what, int error) {
    report += std::string(test) + " failed for '" + p + "' - " + what + " with error " + std::to_string(error) + "\n";
}

bool TFileAccessTest::listFolder(const std::string& folder) {
    ZBDirectory walker;
    if (walker.open(folder.c_str()) != 0) {
        // The walker's own error code is preferred; errno stands in when it has none.
        failure("Test_Createable", folder, "could not open file", walker.getLastError() ? walker.getLastError() : errno);
        return false;
    }
    report += "Content of '" + folder + "'. Start list:\n";
    while (const char* name = walker.read()) report += std::string("        '") + name + "'\n";
    walker.close();
    report += "Content of '" + folder + "'. End list.\n";
    report += "Test_DirContent succeeded. ";
    return true;
}

bool TFileAccessTest::testCreate(const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) {
        failure("Test_Createable", p, "could not open file", errno);
        return false;
    }
    // Closing and unlinking are both tried whatever the other does, so a failed close does not
    // leave the new file behind.
    bool ok = true;
    if (std::fclose(f) != 0) ok = false, failure("Test_Createable", p, "could not close file", errno);
    if (::unlink(p.c_str()) != 0) ok = false, failure("Test_Createable", p, "could not unlink file", errno);
    if (ok) report += "Test_Createable succeeded. ";
    return ok;
}

bool TFileAccessTest::internalRun(const std::string& p, unsigned int mask, bool listContent) {
    // The flags start as true, so a step the mask leaves out counts as passed.
    bool existsOk = true, dirOk = true, createOk = true, writeOk = true, readOk = true;
    // Read and DirContent ask for existence too. The question comes before Create or Write can
    // make the file, so it tells whether the path was there beforehand.
    if (mask & (Exists | Read | DirContent)) {
        existsOk = ::access(p.c_str(), F_OK) == 0;
        report += existsOk ? "Test_Exists succeeded. " : "Test_Exists failed for '" + p + "'\n";
    }
    // For the tested path itself run passes listContent as false, so DirContent then amounts to
    // the existence check; only folders above it get listed.
    if ((mask & DirContent) && listContent && existsOk) dirOk = listFolder(p);
    if (mask & Create) createOk = testCreate(p);

    if (mask & Write) {
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) {
            writeOk = false;
            failure("Test_Writeable", p, "could not open file", errno);
        } else {
            // Zeroed: the scratch bytes land on disk and must not carry the process's memory.
            const char* data = testData;
            // A negative length would turn into a huge value here, but hasTestData is false in
            // that case and the scratch size replaces it.
            size_t length = static_cast<size_t>(testDataLength);
            std::unique_ptr<char[]> scratch;
            if (!hasTestData()) {
                scratch.reset(new (std::nothrow) char[kScratch]());
                data = scratch.get();
                length = kScratch;
            }
            if (!data) {
                writeOk = false;
                failure("Test_Writeable", p, "could not allocate buffer", errno);
            } else if (std::fwrite(data, 1, length, f) != length) {
                writeOk = false;
                failure("Test_Writeable", p, "could not write buffer", errno);
            }
            // Buffered bytes may reach the disk only at the close, so an error here counts as a
            // failed write.
            if (std::fclose(f) != 0) writeOk = false, failure("Test_Writeable", p, "could not close file", errno);
        }
    }
    if (mask & Read) {
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f) {
            readOk = false;
            failure("Test_Readable", p, "could not open file", errno);
        } else {
            // With test data the bytes written are read back and compared.
            size_t want = hasTestData() ? static_cast<size_t>(testDataLength) : 1;
            std::unique_ptr<char[]> buffer(new (std::nothrow) char[hasTestData() ? want : kScratch]);
            if (!buffer) {
                readOk = false;
                failure("Test_Readable", p, "could not allocate buffer", errno);
            } else if (std::fread(buffer.get(), 1, want, f) != want ||
                       (hasTestData() && (mask & Write) && std::memcmp(buffer.get(), testData, want) != 0)) {
                readOk = false;
                failure("Test_Readable", p, "could not read buffer", errno);
            }
            if (std::fclose(f) != 0) readOk = false, failure("Test_Readable", p, "could not close file", errno);
        }
        if (readOk) report += "Test_Readable succeeded. ";
    }
    // The removal waits until here because Read needs the file that Write made. Write is reported
    // as succeeded only when the unlink worked as well.
    if ((mask & Write) && writeOk) {
        if (::unlink(p.c_str()) != 0) {
            writeOk = false;
            failure("Test_Writeable", p, "could not unlink file", errno);
        } else {
            report += "Test_Writeable succeeded. ";
        }
    }
    return existsOk && dirOk && createOk && writeOk && readOk;
}

bool TFileAccessTest::run(unsigned int mask, bool recursive) {
    ++runCount;
    report += "\nRun #" + std::to_string(runCount) + (recursive ? " (recursive)" : "") + ". Test set: ";
    static const std::pair<unsigned int, const char*> words[] = {
        {Exists, "Exists "}, {Read, "Read "}, {DirContent, "DirContent "}, {Write, "Write "}, {Create, "Create "}};
    for (const auto& [bit, word] : words)
        if (mask & bit) report += word;
    report += "\n";

    bool foldersOk = true;
    if (recursive) {
        bool listing = true;
        unsigned int ancestorMask = Exists;
        // Going upwards, a failed folder adds DirContent for the next ones, and the first good
        // folder switches listing off. For "/a/b/c" with "/a/b" missing, "/a" is listed and "/" is
        // only checked for existence; with "/a/b" present nothing is listed.
        for (const std::string& folder : ancestorsOf(path)) {
            if (!internalRun(folder, ancestorMask, listing)) {
                foldersOk = false;
                ancestorMask |= DirContent;
            } else {
                listing = false;
            }
        }
        if (foldersOk) report += "Folder test passed\n";
    }
    bool fileOk = internalRun(path, mask, false);
    if (fileOk) {
        report += "File test(s) passed\n";
    } else if (!recursive) {
        // After a failure without the folder pass, the climb stops at the nearest folder that can
        // be listed. This only adds detail to the report and leaves the result as it is.
        for (const std::string& folder : ancestorsOf(path))
            if (internalRun(folder, DirContent, true)) break;
    }
    lastResult = foldersOk && fileOk;
    return lastResult;
}

// Runs every test but DirContent, once, and writes the report to the log, or to standard output
// when log is null. When it returns true the file at the path has been deleted.
bool TFileAccessTest_runSingleTest(const std::string& path, TDebuggable* log) {
    TFileAccessTest test(path);
    bool ok = test.run(TFileAccessTest::Exists | TFileAccessTest::Write | TFileAccessTest::Read |
                           TFileAccessTest::Create,
                       false);
    const char* format = ok ? "All tests are passed. log=%s" : "File access test failed:\n%s";
    if (log)
        log->debug(1, format, test.getLog().c_str());
    else
        std::printf(format, test.getLog().c_str());
    return ok;
}
