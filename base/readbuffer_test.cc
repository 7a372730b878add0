#include "base/readbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace mervane {
namespace {

bool alignedTo16(const char* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

TEST(ReadBuffer, ReadersOneAfterAnotherShareTheBlock) {
  const char* first;
  {
    ReadBuffer a;
    first = a.data();
    std::memset(a.data(), 'x', ReadBuffer::size());
  }
  ReadBuffer b;
  EXPECT_EQ(b.data(), first);
  EXPECT_TRUE(alignedTo16(b.data()));
}

TEST(ReadBuffer, ReadersAtTheSameTimeGetBlocksOfTheirOwn) {
  std::optional<ReadBuffer> a(std::in_place);
  ReadBuffer b;
  ReadBuffer c;
  EXPECT_NE(a->data(), b.data());
  EXPECT_NE(b.data(), c.data());
  EXPECT_NE(a->data(), c.data());
  EXPECT_TRUE(alignedTo16(b.data()));
  EXPECT_TRUE(alignedTo16(c.data()));
  // Each is whole and apart from the others: filling one leaves the others.
  std::memset(a->data(), 'a', ReadBuffer::size());
  std::memset(b.data(), 'b', ReadBuffer::size());
  std::memset(c.data(), 'c', ReadBuffer::size());
  EXPECT_EQ(a->data()[ReadBuffer::size() - 1], 'a');
  EXPECT_EQ(b.data()[0], 'b');
  // The first one's block is free again once it is gone, and a new reader
  // gets it rather than a heap block.
  const char* firstBlock = a->data();
  a.reset();
  ReadBuffer d;
  EXPECT_EQ(d.data(), firstBlock);
}

}  // namespace
}  // namespace mervane
