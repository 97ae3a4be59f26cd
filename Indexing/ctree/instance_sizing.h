// How the process's ISAM instance is sized from the buffers and files the tables registered.
#pragma once

struct IsamSizing {
    int base = 0;      // the larger of the two registered buffer totals
    int scale = 1;     // index buffers per registered buffer
    int fileScale = 1; // files and data buffers per registered one
    bool factorLogged = false; // the configured factor was present (and is logged)
    int configuredScale = 0;   // the factor as used before the bound (logged)
    short indexBuffers = 0, files = 0, dataBuffers = 0; // what the instance is asked for
};

// Multi-threaded processes scale by the configured factor (absent: 100; 0 or less: 100),
// bounded so that the index buffers stay at most 32000; files and data buffers take a tenth of
// the factor, at least 1. Every figure handed on fits a signed 16-bit number.
IsamSizing computeIsamSizing(int totIdxBuf, int totFiles, int totDataBuf, bool multiThreaded, bool factorFound,
                             long factor);
