// The console of the table editor: printing and reading lines on the terminal, with an
// optional transcript "SHELL.LOG" of the whole dialogue in the folder a host program puts into
// m_shellIndexCache, and the small input helpers of field entry.
#pragma once

#include <cstddef>
#include <string>

extern "C" {
// Folder of the transcript; empty (the default) keeps none. Filled by the host program.
extern char m_shellIndexCache[1026];

// Prints to standard output and appends the same text to the transcript. The number of
// characters printed without a transcript, otherwise the result of closing it. A text longer
// than the console buffer is cut at its end.
int shellprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reads one line of standard input (at most size - 1 characters, the rest of a longer line is
// passed over), cut at the first CR or LF; empty at end of input. Copied to the transcript.
int shellgets(char* buffer, int size);
// Prints a text in single quotes, bytes outside 0x20..0x7E as "\x%02X".
void shellputString(const char* text);
// The same with four hexadecimal digits ("\x%04X").
void __shellPutString(const char* text);
}

// Size of every console input line.
enum { SHELL_LINE_SIZE = 257 };

// True for the printable bytes 0x20 to 0x7E.
bool idxIsprint(char c);
// Reads a line and returns the number it starts with, 0 when none.
int getInteger();
// Asks "<question> (y=yes) ? " and returns true for an answer starting with y or Y.
bool yesNo(const char* question);
// Copies up to `length` characters and pads with spaces to `length`; no terminator.
void cpychr(char* to, char* from, short length);
// Copies up to `length` characters, pads with NULs to `length` and writes one NUL more.
void cpyvar(char* to, char* from, short length);
// The bytes as the console shows them: 0x20 to 0x7E as they are, every other byte in hexFormat
// ("\x%02X" or "\x%04X"), a NUL as "\0" when nulAsEscape is set.
std::string shellEscaped(const char* bytes, size_t length, const char* hexFormat, bool nulAsEscape);
// True once standard input has ended (or failed): the editor's loops then stop asking.
bool shellInputEnded();
