// Prints the wire schema table as Markdown (the text of docs/formats/wire-messages.md).
#include "net/WireSchemaMarkdown.h"

#include <cstdio>

int main(int argc, char**) {
    if (argc > 1) {
        std::fputs("usage: wireschema > docs/formats/wire-messages.md\n", stderr);
        return 2;
    }
    std::string text = rywire::wireSchemaMarkdown();
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
