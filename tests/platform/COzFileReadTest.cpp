// Reading a file through the read-ahead of the platform file: pieces of every size, skips and
// the end test give the file's bytes in order, whether the file is shorter or longer than the
// first block the reader takes.
#include "base/COzFile.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Writes known bytes through one platform file object and reads them back through another, with
// the test's own offset `at` as the measure for data, position and end. The pattern mixes i / 251
// into i * 131, so it does not repeat every 256 bytes: bytes 4096 apart differ by 16 or 17, which
// exposes a block given twice or left out.
std::vector<uint8_t> patterned(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xff);
    return bytes;
}

} // namespace

TEST(COzFileRead, PiecesAndSkipsGiveTheBytesInOrder) {
    idxtest::TempDir dir;
    for (size_t size : {size_t(0), size_t(100), size_t(4096), size_t(4097), size_t(70000), size_t(300000)}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes = patterned(size);
        std::string path = dir.file("f" + std::to_string(size));
        {
            COzFile out;
            ASSERT_FALSE(out.Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600).IsError());
            uint64_t put = 0;
            ASSERT_FALSE(out.Write(bytes.data(), bytes.size(), &put).IsError());
        }
        COzFile in;
        ASSERT_FALSE(in.Open(path.c_str(), O_RDONLY, 0).IsError());
        uint64_t total = 0;
        ASSERT_FALSE(in.Size(&total).IsError());
        EXPECT_EQ(size, total);
        size_t at = 0, step = 1;
        bool atEnd = false;
        ASSERT_FALSE(in.IsEOF(atEnd).IsError());
        while (!atEnd) {
            if (step % 3 == 0) {
                // Clipped to what is left, because a skip past the end is an error, as the last
                // check shows.
                size_t skip = std::min(step * 7, size - at);
                ASSERT_FALSE(in.Skip(skip).IsError()) << at;
                at += skip;
            } else {
                std::vector<uint8_t> piece(step * 13);
                uint64_t got = 0;
                ASSERT_FALSE(in.Read(piece.data(), piece.size(), &got).IsError());
                // A short count is right only at the end: with 100 bytes, reading 13 and skipping
                // 21 leaves 66 for a request of 91.
                ASSERT_EQ(std::min(piece.size(), size - at), got) << at;
                for (size_t i = 0; i < got; ++i) ASSERT_EQ(bytes[at + i], piece[i]) << at + i;
                at += got;
            }
            int64_t here = 0;
            ASSERT_FALSE(in.Tell(&here).IsError());
            // The position is the caller's, not how far the read-ahead has got.
            ASSERT_EQ(static_cast<int64_t>(at), here);
            // Runs 1, 3, 7, 15, 31 and stays within 1 to 997, so a read never asks for zero bytes.
            step = step * 2 % 997 + 1;
            ASSERT_FALSE(in.IsEOF(atEnd).IsError());
        }
        EXPECT_EQ(size, at);
        EXPECT_TRUE(in.Skip(1).IsError()) << "a skip past the end fails";
    }
}
