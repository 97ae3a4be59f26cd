/*
 * Converts between job tokens and their numeric fields. The full parser copies the token into a
 * bounded buffer, looks for up to three colons and reads the text between them; the shorter
 * overload and getJobIdFromJobToken both go through it. In the other direction the two forms of
 * constructJobToken end in one formatting call.
 */
#include "icommon/jobToken.h"

#include "icommon/TDebuggable.h"

#include <cstdio>
#include <cstring>

namespace {

const size_t kTokenBuffer = 128; // only the first 127 characters of a token are looked at

// Reads one field with the conversion of formatted input (blanks, sign, digits up to the
// first non-digit); a field without a digit is logged and leaves the value at 0.
template <typename T>
void readField(TDebuggable& log, const char* text, const char* format, T& value, const char* what) {
    if (sscanf(text, format, &value) != 1) log.debug(1, "Invalid %s", what);
}

} // namespace

bool parseJobToken(const char* token, long long& jobId, unsigned long& phase, unsigned long& attempt,
                   unsigned long& writeOpenCounter) {
    TDebuggable log;
    log.setDebugPrefix("::parseJobToken");
    jobId = 0;
    phase = attempt = writeOpenCounter = 0;
    if (!token) {
        log.debug(1, "ERROR: job token 'NULL' is received.");
        return false;
    }
    if (!*token) {
        log.debug(1, "ERROR: empty job token is received.");
        return false;
    }

    char copy[kTokenBuffer] = {};
    // At most 127 bytes are copied, and the zero-filled array supplies the terminator when the
    // token is longer.
    strncpy(copy, token, kTokenBuffer - 1);
    log.debug(3, "job token '%s' to be parsed.", copy);

    unsigned long long id = 0;
    char* first = strchr(copy, ':');
    if (!first) {
        // A text without digits, such as "abc", is only logged: the result is still true, with job
        // id 0.
        readField(log, copy, "%llu", id, "jobId");
        jobId = static_cast<long long>(id);
        log.debug(1, "warning: old format of job token received '%s'. Phase and attempt are set to zero.", copy);
        log.debug(3, "job token '%s' is parsed.", copy);
        return true;
    }
    char* second = strchr(first + 1, ':');
    if (!second) {
        // Nothing has been read yet at this point, so a token like "12:3" is rejected with all
        // four outputs at 0.
        log.debug(1, "cannot detect attempt number in '%s'", copy);
        return false;
    }
    char* third = strchr(second + 1, ':');

    // The log line at the end shows the token as copied, so cut a second buffer.
    char fields[kTokenBuffer];
    memcpy(fields, copy, kTokenBuffer);
    // The colons become terminators, so each field ends where the next begins. In "12:3:1:5" they
    // stand at 2, 4 and 6, and the fields start at 0, 3, 5 and 7.
    fields[first - copy] = 0;
    fields[second - copy] = 0;
    if (third) fields[third - copy] = 0;

    readField(log, fields, "%llu", id, "jobId");
    jobId = static_cast<long long>(id);
    readField(log, fields + (first - copy) + 1, "%lu", phase, "phaseNumber");
    readField(log, fields + (second - copy) + 1, "%lu", attempt, "attemptNumber");
    if (third) readField(log, fields + (third - copy) + 1, "%lu", writeOpenCounter, "writeOpenCounter");

    log.debug(3, "job token '%s' is parsed.", copy);
    return true;
}

bool parseJobToken(const char* token, long long& jobId, unsigned long& phase, unsigned long& attempt) {
    unsigned long discarded = 0;
    return parseJobToken(token, jobId, phase, attempt, discarded);
}

long long getJobIdFromJobToken(const char* token) {
    long long jobId = 0;
    unsigned long phase = 0, attempt = 0;
    // A 0 can also come from an accepted token whose id is 0 or did not convert.
    return parseJobToken(token, jobId, phase, attempt) ? jobId : 0;
}

std::string constructJobToken(long long jobId, unsigned long phase, unsigned long attempt,
                              unsigned long writeOpenCounter) {
    TDebuggable log;
    log.setDebugPrefix("::constructJobToken");
    // A zero phase or attempt is only logged; the token is built all the same.
    if (phase == 0 || attempt == 0) log.debug(3, "Fake jobToken will be created.");
    char buffer[kTokenBuffer] = {};
    // The id is printed as unsigned and cast back when parsed, so a negative id survives the round
    // trip. Four fields of 20 digits and three colons take 83 characters, which fits the buffer.
    int n = snprintf(buffer, sizeof buffer, "%llu:%lu:%lu:%lu", static_cast<unsigned long long>(jobId), phase,
                     attempt, writeOpenCounter);
    if (n < 0) {
        log.debug(3, "sprintf failed during constructing job token.");
        return std::string();
    }
    return buffer;
}

std::string constructJobToken(long long jobId, unsigned long phase, unsigned long attempt) {
    return constructJobToken(jobId, phase, attempt, 0);
}
