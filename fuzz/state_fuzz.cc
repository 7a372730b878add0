// Fuzz target: the container state decoder (decodeState).
//
// Properties, beyond "no crash, no sanitizer report":
//  - the outcome does not depend on how the input is cut into reads: the
//    whole input in one read and the same bytes in many small packets both
//    give the same state, or both fail (the wording of a syntax fault may
//    differ: Boost.JSON's own reader names an invalid low surrogate escape
//    "expected hex digit" when it meets it across a cut);
//  - a fault is one line of printable text (it ends up in the hook's one
//    line on stderr);
//  - a decoded state, re-encoded with Boost.JSON, decodes to the same state.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/state.h"
#include "fuzz/check.h"

namespace {

using mervane::hookState;
using mervane::Result;

// The bytes in one memfd: decodeState reads them in one go.
Result<hookState> decodeWhole(std::string_view bytes) {
  int fd = memfd_create("state", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  auto r = mervane::decodeState(fd);
  close(fd);
  return r;
}

// The bytes as packets of at most `chunk` bytes on a SOCK_SEQPACKET socket:
// every read returns exactly one packet, so the decoder sees these cuts.
Result<hookState> decodeChunked(std::string_view bytes, size_t chunk) {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0);
  for (size_t off = 0; off < bytes.size(); off += chunk) {
    size_t n = std::min(chunk, bytes.size() - off);
    FUZZ_CHECK(send(sv[1], bytes.data() + off, n, 0) == static_cast<ssize_t>(n));
  }
  shutdown(sv[1], SHUT_WR);
  auto r = mervane::decodeState(sv[0]);
  close(sv[0]);
  close(sv[1]);
  return r;
}

// The annotations are type-checked and not kept: none to encode.
std::string encode(const hookState& s) {
  boost::json::object o;
  o["ociVersion"] = s.ociVersion;
  o["id"] = s.id;
  o["status"] = s.status;
  o["pid"] = s.pid;
  o["bundle"] = s.bundle;
  return boost::json::serialize(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the cut; at most 64 packets keep the socket buffer
  // from filling before the decoder reads.
  size_t chunk = std::max<size_t>(1, data[0] % 32);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  chunk = std::max(chunk, (bytes.size() + 63) / 64);

  auto whole = decodeWhole(bytes);
  auto cut = decodeChunked(bytes, chunk);
  FUZZ_CHECK(whole.has_value() == cut.has_value());
  if (!whole) {
    FUZZ_CHECK_MSG(fuzzcheck::isOneLine(whole.error().message()), whole.error().message());
    FUZZ_CHECK_MSG(fuzzcheck::isOneLine(cut.error().message()), cut.error().message());
    return 0;
  }
  FUZZ_CHECK(*whole == *cut);

  const std::string again = encode(*whole);
  auto round = decodeWhole(again);
  FUZZ_CHECK_MSG(round.has_value(), again);
  FUZZ_CHECK_MSG(*round == *whole, again);
  return 0;
}
