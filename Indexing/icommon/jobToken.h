// Job tokens: the text "jobId:phase:attempt:writeOpenCounter" by which one job, phase and
// attempt travel between processes. Older peers send "jobId" alone or three fields.
#pragma once

#include <string>

// Reads a token into its four fields (all 0 first). False for a null or empty token and for
// a token with exactly one colon; fields that do not convert are logged and read as 0.
bool parseJobToken(const char* token, long long& jobId, unsigned long& phase, unsigned long& attempt,
                   unsigned long& writeOpenCounter);
bool parseJobToken(const char* token, long long& jobId, unsigned long& phase, unsigned long& attempt);
// The job id of a token, 0 when the token is rejected.
long long getJobIdFromJobToken(const char* token);

// The token of the four fields; empty on a formatting failure.
std::string constructJobToken(long long jobId, unsigned long phase, unsigned long attempt,
                              unsigned long writeOpenCounter);
std::string constructJobToken(long long jobId, unsigned long phase, unsigned long attempt);
