#include "cmd/state.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/readbuffer.h"
#include "base/sys.h"
#include "json/ocitypes.h"
#include "json/typedjson.h"

namespace mervane {
namespace {

// Fills a hookState from the values the state's type tree lets through;
// the parser has checked the annotations by the time their values arrive,
// and they are dropped here.
class StateSink : public typedjson::ValueSink {
 public:
  explicit StateSink(hookState& s) : s_(s) {}

  // A null text or pid leaves the field as it was.
  void onNull(typedjson::Path) override {}

  void onString(typedjson::Path path, std::string_view value) override {
    if (path.size() != 1) return;
    if (path[0] == "ociVersion") s_.ociVersion = value;
    if (path[0] == "id") s_.id = value;
    if (path[0] == "status") s_.status = value;
    if (path[0] == "bundle") s_.bundle = value;
  }

  void onSigned(typedjson::Path path, std::int64_t value) override {
    if (path.size() == 1 && path[0] == "pid") s_.pid = value;
  }

  void onUnsigned(typedjson::Path, std::uint64_t) override {}
  void onArrayEnd(typedjson::Path, std::size_t) override {}

 private:
  hookState& s_;
};

}  // namespace

Result<hookState> decodeState(int fd) {
  hookState state;
  StateSink sink(state);
  typedjson::StreamParser parser(ocitypes::state(), sink);
  // As in sys::readToEnd: the kernel touches only the pages a read fills (a
  // state is a few hundred bytes), and config.json's read after it fills the
  // same pages again (base/readbuffer.h).
  ReadBuffer buf;
  for (;;) {
    auto n = sys::read(fd, "/dev/stdin", buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    auto done = parser.feed(std::string_view(buf.data(), *n));
    if (!done) return done.error();
    if (*done) return state;
  }
  if (auto r = parser.finish(); !r) return r.error();
  return state;
}

}  // namespace mervane
