// Ascii85 text of binary data, in the framed form "<~ ... ~>".
//
// A block: "<~", then for every 4 bytes (big-endian) five characters '!' + base-85 digits,
// or the single 'z' for a whole group of four zero bytes; a last group of k (1-3) bytes gives
// k+1 characters; then "~>". No line breaks. Every non-empty block is thus at least 5
// characters long and ends in "~>", so a reader can split a run of blocks at each "~>".
//
// Decode reads the first block of a text: leading blanks are skipped, blanks inside the block
// too; no "<~" frame, a character outside '!'..'u' (and 'z'), a 'z' inside a group, a group
// above 2^32-1, a last group of one character or a missing "~>" are Win32 13.
#pragma once

#include "base/AutoResources.h"
#include "base/COzError.h"

#include <cstddef>
#include <string>

class CAscii85 {
public:
    // out receives the block of n bytes (its earlier content is replaced).
    static COzError Encode(const char* bytes, size_t n, std::string& out);
    // Appends the block to out.
    static void Append(const char* bytes, size_t n, std::string& out);
    // The first block of the text: out receives a new array (null for no bytes) and n its size.
    static COzError Decode(const std::string& text, auto_ptr_array<char>& out, size_t& n);
    static COzError Decode(const char* text, size_t length, auto_ptr_array<char>& out, size_t& n);
    // Characters the encoded block of n bytes takes at most.
    static size_t EncodedSize(size_t n) { return 4 + (n / 4) * 5 + (n % 4 ? n % 4 + 1 : 0); }
};
