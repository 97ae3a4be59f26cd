// Browse paths into the virtual versions folder: a separator, the marker 0x15 "vErSiOnS" 0x15,
// the separator again, then decimal numbers each after a separator ("/<marker>/12/34").
#pragma once

#include <vector>

// True when the path names the versions folder with at least one number; the numbers are
// appended to the list (which may be null).
bool isVersionsPath(const char* path, std::vector<unsigned long long>* numbers);
