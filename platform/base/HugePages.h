// Room for large payloads (a file's content carried as one text, a frame of many megabytes)
// faulted in huge pages. Each page fault costs microseconds, far more on a virtual machine:
// filling a fresh 40 MB buffer in 4 KiB pages takes ten thousand of them, in 2 MiB pages twenty.
// The C library maps such a buffer anew for every allocation and unmaps it at its free, so
// nothing is reused from one message to the next.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rymem {

// Buffers from this size on are advised; smaller ones are not worth a call.
constexpr size_t kHugeFrom = size_t(8) << 20;

// Asks that the whole 2 MiB pages within [p, p + n) be backed by huge pages when first
// touched. A hint only: the memory is the same whatever the kernel decides.
void adviseHugePages(void* p, size_t n);

// s.reserve(n); room newly made of kHugeFrom or more is advised as above before it is written.
void reserve(std::string& s, size_t n);

// s.resize(n), in room made by reserve above.
void resize(std::string& s, size_t n);

// to = from, in room made by reserve above.
void assign(std::string& to, std::string_view from);

// realloc for a block p of `from` bytes (null p and 0 from make a new block): a block of `to`
// bytes holding what p held up to the smaller size, or null when memory runs out (p is then left
// as it was). A `to` of 0 frees p and gives null: the caller holds no block after it. Blocks of
// kHugeFrom or more are mappings of their own, advised as above and grown or shrunk by moving
// their pages, never by copying them; smaller ones come from malloc. Free with freeBlock.
void* resizeBlock(void* p, size_t from, size_t to);
void freeBlock(void* p, size_t size);

// A copy of text[0, n) and a terminating zero in memory from malloc (freed with free), made
// as above; null when memory runs out.
char* duplicate(const char* text, size_t n);

} // namespace rymem
