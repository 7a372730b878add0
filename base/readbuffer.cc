#include "base/readbuffer.h"

#include <atomic>

namespace mervane {
namespace {

// In .bss: no page of it is mapped before a reader writes there.
alignas(16) char staticBlock[ReadBuffer::kSize];
std::atomic<bool> staticBlockTaken{false};

}  // namespace

ReadBuffer::ReadBuffer() {
  if (!staticBlockTaken.exchange(true, std::memory_order_acquire)) {
    data_ = staticBlock;
  } else {
    heap_ = std::make_unique_for_overwrite<char[]>(kSize);
    data_ = heap_.get();
  }
}

ReadBuffer::~ReadBuffer() {
  if (!heap_) staticBlockTaken.store(false, std::memory_order_release);
}

}  // namespace mervane
