// Buffers of many megabytes are mappings of their own, advised to be faulted in huge pages:
// whatever size they pass through, growing and shrinking keeps their bytes.
#include "base/HugePages.h"
#include "net/XdrStream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

uint8_t byteAt(size_t i) { return uint8_t(i * 7 + i / 4096); }

// Fills [from, to) of the buffer with its pattern.
void fill(rywire::ByteBuffer& buffer, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) buffer.data()[i] = byteAt(i);
}

size_t firstWrong(const rywire::ByteBuffer& buffer, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (buffer.data()[i] != byteAt(i)) return i;
    return size;
}

// Through the size from which a block is a mapping, up past it twice (a mapping that moves as
// it grows), and back down below it.
TEST(LargeBuffer, AByteBufferKeepsItsBytesThroughEverySize) {
    rywire::ByteBuffer buffer;
    size_t size = 0;
    for (size_t next : {size_t(4096), kMiB, rymem::kHugeFrom - 1, rymem::kHugeFrom + 12345, 3 * rymem::kHugeFrom,
                        7 * rymem::kHugeFrom + 1}) {
        buffer.resize(next);
        fill(buffer, size, next);
        size = next;
        ASSERT_EQ(firstWrong(buffer, size), size) << "after growing to " << next;
    }
    buffer.resize(kMiB - 3);
    buffer.shrinkTo(kMiB);
    EXPECT_EQ(buffer.capacity(), kMiB);
    EXPECT_EQ(firstWrong(buffer, kMiB - 3), kMiB - 3);
    buffer.resize(2 * rymem::kHugeFrom);
    EXPECT_EQ(firstWrong(buffer, kMiB - 3), kMiB - 3) << "a small block grown into a mapping again";
}

// A shrink to nothing frees the block once, small block and mapping alike: the buffer holds no
// memory after it, grows again as a new one, and its destructor frees only what it holds then.
TEST(LargeBuffer, ShrinkingToNothingFreesTheBlockOnce) {
    for (size_t size : {size_t(4096), rymem::kHugeFrom + 1}) {
        rywire::ByteBuffer buffer;
        buffer.resize(size);
        buffer.clear();
        buffer.shrinkTo(0);
        EXPECT_EQ(buffer.capacity(), 0u) << size;
        EXPECT_EQ(buffer.data(), nullptr) << size;
        buffer.resize(100);
        fill(buffer, 0, 100);
        EXPECT_EQ(firstWrong(buffer, 100), 100u) << size;
    }
    void* block = rymem::resizeBlock(nullptr, 0, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(rymem::resizeBlock(block, 64, 0), nullptr) << "a block resized to nothing is freed";
}

TEST(LargeBuffer, TextsMadeInAdvisedRoomHoldWhatWasGiven) {
    std::string big(rymem::kHugeFrom + 5, 'x');
    big[rymem::kHugeFrom] = 'y';
    std::string copy;
    rymem::assign(copy, big);
    EXPECT_TRUE(copy == big);
    char* duplicate = rymem::duplicate(big.data(), big.size());
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ(std::string(duplicate), big);
    std::free(duplicate);
}

} // namespace
