// state: the container state that the runtime writes to the hook's stdin.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace mervane {

// The state document of the OCI Runtime Specification. Every field starts
// zero and is filled by decoding. The annotations are type-checked as every
// other key is, and not kept: the hook reads none.
struct hookState {
  std::string ociVersion{};
  std::string id{};
  std::string status{};
  std::int64_t pid = 0;  // 0: the state names no process
  std::string bundle{};

  bool operator==(const hookState&) const = default;
};

// Decodes one JSON value read from fd with read(2), chunk by chunk, and stops
// reading as soon as that value is complete: a writer that keeps the pipe
// open is not waited for, and whatever follows the value is neither read to
// its end nor examined.
//
// The value is an object typed as the OCI 1.3.0 State (see json/typedjson.h
// for the rules: folded keys, null anywhere, exact integers, U+FFFD for bad
// UTF-8); null in its place leaves every field zero. A repeated key decodes
// again into the same field: a text or the pid takes the later value, a
// later null leaves it as it was. Every occurrence of the annotations is
// checked (an object of strings, a member or the whole null), none is kept.
//
// Fails with the reader's fault at the first fault found (a top-level value
// other than an object or null fails at its first byte), with "unexpected end
// of input" when the input ends first (empty or white space only included),
// and with "read /dev/stdin: <system error text>" when read(2) fails.
Result<hookState> decodeState(int fd);

}  // namespace mervane
