// readbuffer: the buffer a reader fills in chunks (a file read to its end,
// the state on standard input, a directory's entries).
//
// The hook makes its reads one after another, each through a buffer of
// kSize bytes of which it fills only the first pages. A ReadBuffer is the
// one block of static, zero-initialised memory while no other ReadBuffer
// holds it: its pages are mapped when first written and every later reader
// writes the same pages again, where a heap block each would map pages of
// its own (and the heap's bookkeeping a page beyond each). A ReadBuffer made
// while another holds the static block gets a heap block of its own, not
// zero-filled. Either is aligned to 16 bytes; its contents are undefined.
// Safe to use from several threads.
#pragma once

#include <cstddef>
#include <memory>

namespace mervane {

class ReadBuffer {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  ReadBuffer();
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() const { return data_; }
  static constexpr std::size_t size() { return kSize; }

 private:
  std::unique_ptr<char[]> heap_;  // empty while data_ is the static block
  char* data_;
};

}  // namespace mervane
