// Runs a piece of console code with standard input read from a given text and standard output
// written to a file, and hands back what was printed. Nothing of the test's own output may be
// printed inside (gtest's messages would land in the capture).
#pragma once

#include "support/TestSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>

namespace idxtest {

inline std::string runOnConsole(const std::string& input, const std::function<void()>& body) {
    TempDir work;
    std::string inputPath = work.file("stdin");
    std::string outputPath = work.file("stdout");
    writeFile(inputPath, input);
    fflush(stdout);
    int savedIn = dup(0);
    int savedOut = dup(1);
    int in = open(inputPath.c_str(), O_RDONLY);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    close(in);
    close(out);
    // Whatever an earlier run left in stdin's buffer, and its end-of-file mark, are dropped.
    __fpurge(stdin);
    clearerr(stdin);
    body();
    fflush(stdout);
    dup2(savedIn, 0);
    dup2(savedOut, 1);
    close(savedIn);
    close(savedOut);
    __fpurge(stdin);
    clearerr(stdin);
    return readFile(outputPath);
}

} // namespace idxtest
