// Small folder, path and text helpers that the library calls instead of the system calls.
#pragma once

#include <string>

// Creates the folder and its missing parents with mode; an existing entry counts as success.
// 0 or -1; a path over 1,026 characters fails with errno -777.
int recursiveMkdir(const char* path, int mode);
// Removes the folder and everything below it (links are removed, never followed); 0 or -1.
int deleteDir(const char* path);
// 0 without any call when the two texts are equal; else rename(2).
int safeRename(const char* from, const char* to);
int safeRmdir(const char* path);
// 1 for a null path; 0 when removed or already missing; -1 on any other failure.
int safeUnlink(const char* path);
// Replaces the first occurrence of what by with; 0, or -1 (text unchanged) when absent.
int IdxReplaceString(std::string& text, const char* what, const char* with);
// Local code page to UTF-8 and back.
std::string localToUtf(const char* text);
std::string utfToLocal(const char* text);
