// Threads of the platform: the calling thread's id.
#pragma once

class RyThread {
public:
    // The kernel's id of the calling thread (gettid), as a 64-bit number; unique among the
    // threads alive at one time, never 0.
    static long long getCurrentThreadID();
};
