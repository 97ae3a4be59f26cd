// A recorded editor dialogue: the transcript with each typed line marked as {{line}}. It gives
// the lines to type, the transcript they make, and how much of the transcript is printed
// before each line is typed.
#pragma once

#include "support/TestSupport.h"

#include <string>
#include <vector>

namespace idxtest {

struct Dialogue {
    std::vector<std::string> lines;    // typed, in order
    std::vector<size_t> printedBefore; // transcript bytes written before each typed line
    std::string transcript;
    std::string printed; // the transcript without the typed lines: what a redirected input shows

    std::string input() const {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }

    // The placeholder @TABLE@ stands for the table's path, which differs from run to run.
    static Dialogue load(const std::string& path, const std::string& tablePath) {
        std::string marked = readFile(path);
        for (size_t at; (at = marked.find("@TABLE@")) != std::string::npos;) marked.replace(at, 7, tablePath);
        Dialogue dialogue;
        size_t at = 0;
        for (size_t open; (open = marked.find("{{", at)) != std::string::npos;) {
            size_t close = marked.find("}}", open);
            if (close == std::string::npos) break;
            dialogue.transcript += marked.substr(at, open - at);
            dialogue.printed += marked.substr(at, open - at);
            dialogue.printedBefore.push_back(dialogue.transcript.size());
            std::string line = marked.substr(open + 2, close - open - 2);
            dialogue.lines.push_back(line);
            dialogue.transcript += line;
            at = close + 2;
            if (marked.compare(at, 1, "\n") == 0) {
                dialogue.transcript += "\n";
                ++at;
            }
        }
        dialogue.transcript += marked.substr(at);
        dialogue.printed += marked.substr(at);
        return dialogue;
    }
};

} // namespace idxtest
