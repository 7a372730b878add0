/*
 * Checks decodeState through real file descriptors: the values it fills in, the exact text of its
 * faults, and the point at which it stops reading. Two table tests send each input through
 * decodeText, which feeds a pipe from a second thread and closes it, so the decoder sees a true
 * end of input. The tests of when reading stops use a non-blocking pipe instead and keep its write
 * end open, which turns one read too many into an error rather than a wait.
 */
#include "cmd/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace mervane {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in hookState's
// own namespace, outside the unnamed one below. Without it a failed comparison would not show the
// fields by name.
void PrintTo(const hookState& s, std::ostream* os) {
  *os << "{ociVersion=" << s.ociVersion << " id=" << s.id << " status=" << s.status
      << " pid=" << s.pid << " bundle=" << s.bundle << "}";
}

namespace {

// Owns both ends of a pipe. Tests reset one end early where the other side must notice the close.
struct PipeFds {
  Fd r, w;
};

// The flags apply to both ends, so O_NONBLOCK makes the writes non-blocking as well as the reads.
PipeFds makePipe(int flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) throw std::runtime_error("pipe2 failed");
  return {Fd(fds[0]), Fd(fds[1])};
}

// Decodes text written to a pipe by another thread, which then closes it.
Result<hookState> decodeText(const std::string& text) {
  PipeFds p = makePipe();
  // The writing needs a thread of its own: a text larger than the pipe's capacity would block a
  // single thread in write before decodeState had read anything.
  std::thread writer([&] {
    size_t off = 0;
    while (off < text.size()) {
      // A write may take only part of the text, so off records how far it got and the next turn
      // sends the rest.
      ssize_t n = ::write(p.w.get(), text.data() + off, text.size() - off);
      if (n <= 0) break;  // the reader stopped early
      off += static_cast<size_t>(n);
    }
    // Closing the write end is what gives the reader its end of input. Without it, an input that
    // ends inside the value would leave decodeState waiting forever and the join below never
    // reached.
    p.w.reset();
  });
  auto r = decodeState(p.r.get());
  p.r.reset();  // a writer still blocked gets EPIPE
  // The join comes after the read end is closed, since a writer blocked on a full pipe would
  // otherwise never return. It must also come before this function returns, because the thread
  // uses p and text by reference.
  writer.join();
  return r;
}

// The other fields keep their defaults, and the comparison covers the whole struct, so such a row
// also proves that nothing but pid was filled.
hookState withPid(std::int64_t pid) {
  hookState s;
  s.pid = pid;
  return s;
}

struct DecodeCase {
  std::string name;
  std::string input;
  hookState want;
};

TEST(DecodeState, Decodes) {
  hookState full{
      .ociVersion = "1.3.0", .id = "c1", .status = "creating", .pid = 4242, .bundle = "/run/c1"};
  // The nesting row sits exactly at the limit: the outer object is one level and the 9999 arrays
  // bring it to 10000.
  const std::vector<DecodeCase> cases = {
      {"every field",
       R"({"ociVersion":"1.3.0","id":"c1","status":"creating","pid":4242,"bundle":"/run/c1","annotations":{"a":"1","b":""}})",
       full},
      {"keys in another case",
       R"({"OCIVERSION":"1.3.0","Id":"c1","STATUS":"creating","PID":4242,"Bundle":"/run/c1","annotationS":{"a":"1","b":""}})",
       full},
      {"long s folds to s", "{\"\u017Ftatu\u017F\":\"creating\"}", hookState{.status = "creating"}},
      {"top-level null", "null", hookState{}},
      {"empty object", "{}", hookState{}},
      {"null leaves every field zero",
       R"({"ociVersion":null,"id":null,"status":null,"pid":null,"bundle":null,"annotations":null})",
       hookState{}},
      {"repeated key: the later value", R"({"pid":1,"PID":2})", withPid(2)},
      {"repeated key in the other order", R"({"PID":2,"pid":1})", withPid(1)},
      {"a later null leaves text and number", R"({"pid":5,"id":"a","pid":null,"ID":null})",
       hookState{.id = "a", .pid = 5}},
      // Checked, never kept.
      {"annotations, a null member and a null whole",
       R"({"annotations":{"a":"1","b":"2"},"annotations":{"b":null,"c":"3"},"annotations":null,"pid":1})",
       withPid(1)},
      {"annotation names are data, not fields", R"({"annotations":{"PID":"1","pid":"2"}})",
       hookState{}},
      {"undefined keys ignored",
       R"({"pid":1,"rootless":true,"features":{"x":[1,{"pid":"y"}]},"ociversion2":7})", withPid(1)},
      {"negative pid", R"({"pid":-1})", withPid(-1)},
      {"smallest pid", R"({"pid":-9223372036854775808})", withPid(INT64_MIN)},
      {"largest pid", R"({"pid":9223372036854775807})", withPid(INT64_MAX)},
      {"minus zero pid is zero", R"({"pid":-0})", withPid(0)},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"id\":\"c\xff\xfe"
       "1\"}",
       hookState{.id = "c\uFFFD\uFFFD1"}},
      {"escapes", R"({"bundle":"/run/\u00e9t\u00e9\/b"})",
       hookState{.bundle = "/run/\u00e9t\u00e9/b"}},
      {"white space around", " \n\t{\"pid\":3}\r\n", withPid(3)},
      {"text after the value is ignored, even malformed", "{\"pid\":3} {\"pid\":4} ]]] \xff",
       withPid(3)},
      {"deep nesting within the limit",
       R"({"pid":1,"x":)" + std::string(9999, '[') + std::string(9999, ']') + "}", withPid(1)},
  };
  for (const DecodeCase& c : cases) {
    auto got = decodeText(c.input);
    // Stops the whole test at the first input that fails to decode, because there is no value to
    // compare then. A mere mismatch lets the later rows run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Here want is the complete message, compared for equality, so a change of wording in the reader
// shows up as a failure.
struct FaultCase {
  std::string name;
  std::string input;
  std::string want;
};

TEST(DecodeState, Faults) {
  // Columns count from 1 and point at the byte where the fault shows. In {"pid":1,} the closing
  // brace is the 10th byte. In the too deep row, {"x": takes 5 bytes and one level, so the 10000th
  // bracket, at column 10005, opens level 10001.
  const std::vector<FaultCase> cases = {
      {"empty", "", "unexpected end of input"},
      {"white space only", " \n\t ", "unexpected end of input"},
      {"ends inside the value", R"({"pid":1,"id":"c)", "unexpected end of input"},
      {"top-level number", "4242", "top-level value: want an object, got number"},
      {"top-level string", R"("x")", "top-level value: want an object, got string"},
      {"top-level array", "[]", "top-level value: want an object, got array"},
      {"top-level boolean", "true", "top-level value: want an object, got boolean"},
      {"pid as a digit string", R"({"pid":"4242"})",
       "pid: want a signed 64-bit integer, got string"},
      {"pid with a zero fraction", R"({"pid":1.0})", "pid: want a signed 64-bit integer, got 1.0"},
      {"pid with an exponent", R"({"pid":1e0})", "pid: want a signed 64-bit integer, got 1e0"},
      {"pid with a capital exponent", R"({"pid":42E2})",
       "pid: want a signed 64-bit integer, got 42E2"},
      {"pid above range", R"({"pid":9223372036854775808})",
       "pid: want a signed 64-bit integer, got 9223372036854775808"},
      {"pid below range", R"({"pid":-9223372036854775809})",
       "pid: want a signed 64-bit integer, got -9223372036854775809"},
      {"pid as a boolean", R"({"pid":true})", "pid: want a signed 64-bit integer, got boolean"},
      {"pid as an object", R"({"Pid":{}})", "pid: want a signed 64-bit integer, got object"},
      {"id as a number", R"({"id":1})", "id: want a string, got number"},
      {"bundle as an object", R"({"bundle":{}})", "bundle: want a string, got object"},
      {"status as a boolean", R"({"status":false})", "status: want a string, got boolean"},
      {"ociVersion as an array", R"({"ociVersion":[]})", "ociVersion: want a string, got array"},
      {"annotations as an array", R"({"annotations":[]})",
       "annotations: want an object, got array"},
      {"annotation as a number", R"({"annotations":{"a":1}})",
       "annotations[\"a\"]: want a string, got number"},
      {"an annotation's wrong type in a later occurrence",
       R"({"annotations":{"a":"1"},"annotations":{"b":2}})",
       "annotations[\"b\"]: want a string, got number"},
      {"a wrong type in a repeated key", R"({"pid":1,"PID":"2"})",
       "pid: want a signed 64-bit integer, got string"},
      {"malformed", R"({"pid":1,})", "syntax error near line 1, column 10"},
      {"comment", "{\"pid\":1 /* c */}", "syntax error near line 1, column 10"},
      // The parser's own words: Boost.JSON 1.81 and 1.83 call a lone low
      // surrogate a trailing one out of place, 1.92 a leading one.
      {"lone low surrogate escape", R"({"id":"\udc00"})",
       BOOST_VERSION >= 109200 ? "illegal leading surrogate near line 1, column 14"
                               : "illegal trailing surrogate near line 1, column 14"},
      {"lone high surrogate escape", R"({"id":"\ud800"})", "syntax error near line 1, column 14"},
      {"too deep", R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
       "nesting deeper than 10000 levels near line 1, column 10005"},
  };
  for (const FaultCase& c : cases) {
    auto got = decodeText(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(DecodeState, LargeStateArrivesInManyReads) {
  // 1 << 20 is 1048576 bytes, more than a pipe holds by default, so the text can't arrive in one
  // piece. pid and id follow the long string, which shows that the parser carries its state from
  // read to read.
  std::string big(1 << 20, 'x');
  auto got = decodeText(R"({"annotations":{"big":")" + big + R"("},"pid":9,"id":"c"})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pid, 9);
  EXPECT_EQ(got->id, "c");
}

// A non-blocking pipe whose writer stays open fails any read beyond the data
// it holds, so these show exactly when reading stops.
TEST(DecodeState, StopsReadingWhenTheValueIsComplete) {
  PipeFds p = makePipe(O_NONBLOCK);
  // The second value is left unfinished, so neither its pid nor its missing brace may affect the
  // result.
  std::string text = R"({"pid":7} {"pid":8)";
  ASSERT_EQ(::write(p.w.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  auto got = decodeState(p.r.get());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pid, 7);
}

TEST(DecodeState, ReadsOnWhileTheValueIsIncomplete) {
  PipeFds p = makePipe(O_NONBLOCK);
  std::string text = R"({"pid":7)";
  // The text is short enough for the pipe to take at once, so no writer thread is needed. p.w
  // stays open until the test ends.
  ASSERT_EQ(::write(p.w.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  auto got = decodeState(p.r.get());
  ASSERT_FALSE(got);
  // The second read finds the pipe empty but still open, which is EAGAIN and not an end of input.
  // Hence a read error and not "unexpected end of input".
  EXPECT_EQ(got.error().message(), "read /dev/stdin: resource temporarily unavailable");
}

TEST(DecodeState, ReadErrors) {
  int closed;
  {
    PipeFds p = makePipe();
    // Only the number is kept. Both ends close with the block, and nothing is opened before the
    // call below, so the number then names no open descriptor.
    closed = p.r.get();
  }
  auto got = decodeState(closed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read /dev/stdin: bad file descriptor");
  EXPECT_EQ(got.error().errnum(), EBADF);

  // A directory can be opened read-only, but read on it fails with EISDIR. The message says
  // /dev/stdin whichever descriptor is passed, as decodeState gives that name itself.
  Fd dir(::open("/", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  got = decodeState(dir.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read /dev/stdin: is a directory");
  EXPECT_EQ(got.error().errnum(), EISDIR);
}

}  // namespace
}  // namespace mervane
