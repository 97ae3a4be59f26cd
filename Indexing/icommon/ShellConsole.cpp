// The editor's console: standard output and input, mirrored line by line into the transcript.
#include "icommon/ShellConsole.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char m_shellIndexCache[1026] = {};

namespace {

// Room of one formatted console text; longer texts are cut.
const size_t consoleBufferSize = 40960;

// The transcript's path when a folder is set.
bool transcriptPath(std::string& path) {
    size_t length = strnlen(m_shellIndexCache, sizeof m_shellIndexCache);
    if (length == 0) return false;
    path.assign(m_shellIndexCache, length);
    path += "/SHELL.LOG";
    return true;
}

// Appends the text to the transcript, opened and closed for this one text. The result of
// closing it, or -1 when it could not be opened.
int appendToTranscript(const std::string& path, const char* text, size_t length) {
    FILE* transcript = fopen(path.c_str(), "a");
    if (!transcript) transcript = fopen(path.c_str(), "w");
    if (!transcript) {
        printf("Could not open file %s\n", path.c_str());
        fflush(stdout);
        return -1;
    }
    if (fwrite(text, 1, length, transcript) != length || fflush(transcript) != 0) {
        puts("Out of disk space in Index Cache Dir");
        fflush(stdout);
    }
    return fclose(transcript);
}

} // namespace

int shellprintf(const char* format, ...) {
    char buffer[consoleBufferSize];
    va_list args;
    va_start(args, format);
    int formatted = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    size_t length = formatted < 0 ? 0 : static_cast<size_t>(formatted);
    if (length >= sizeof buffer) length = sizeof buffer - 1;
    fwrite(buffer, 1, length, stdout);
    fflush(stdout);
    std::string path;
    if (!transcriptPath(path)) return static_cast<int>(length);
    return appendToTranscript(path, buffer, length);
}

int shellgets(char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    fflush(stdout);
    // One whole line is taken from the input, so that the tail of an over-long line never
    // answers the next question.
    size_t kept = 0;
    int c;
    while ((c = getc(stdin)) != EOF && c != '\n') {
        if (kept + 1 < static_cast<size_t>(size)) buffer[kept++] = static_cast<char>(c);
    }
    buffer[kept] = 0;
    buffer[strcspn(buffer, "\r\n")] = 0;
    size_t length = strlen(buffer);
    std::string path;
    if (!transcriptPath(path)) return static_cast<int>(length);
    std::string line(buffer, length);
    line += '\n';
    return appendToTranscript(path, line.data(), line.size());
}

std::string shellEscaped(const char* bytes, size_t length, const char* hexFormat, bool nulAsEscape) {
    std::string shown;
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (idxIsprint(static_cast<char>(byte))) {
            shown += static_cast<char>(byte);
        } else if (byte == 0 && nulAsEscape) {
            shown += "\\0";
        } else {
            char hex[8];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            snprintf(hex, sizeof hex, hexFormat, byte);
#pragma GCC diagnostic pop
            shown += hex;
        }
    }
    return shown;
}

void shellputString(const char* text) {
    if (!text) text = "";
    shellprintf("'%s'", shellEscaped(text, strlen(text), "\\x%02X", false).c_str());
}

void __shellPutString(const char* text) {
    if (!text) text = "";
    shellprintf("'%s'", shellEscaped(text, strlen(text), "\\x%04X", false).c_str());
}

bool idxIsprint(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7E;
}

int getInteger() {
    char line[SHELL_LINE_SIZE];
    shellgets(line, sizeof line);
    // As "%d" reads it, with a number beyond the int range held at the range's end.
    char* end = nullptr;
    errno = 0;
    long value = strtol(line, &end, 10);
    if (end == line) return 0;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool yesNo(const char* question) {
    shellprintf("%s (y=yes) ? ", question ? question : "");
    char line[SHELL_LINE_SIZE];
    shellgets(line, sizeof line);
    return line[0] == 'y' || line[0] == 'Y';
}

void cpychr(char* to, char* from, short length) {
    short i = 0;
    for (; i < length && from[i]; ++i) to[i] = from[i];
    for (; i < length; ++i) to[i] = ' ';
}

void cpyvar(char* to, char* from, short length) {
    short i = 0;
    for (; i < length && from[i]; ++i) to[i] = from[i];
    for (; i < length; ++i) to[i] = 0;
    if (length >= 0) to[length] = 0;
}

bool shellInputEnded() { return feof(stdin) || ferror(stdin); }
