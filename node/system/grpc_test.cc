/*
 * Checks the gRPC client from the bytes up: frames, HPACK fields, the gRPC message prefix and
 * protobuf are each compared with byte strings written out by hand, then whole calls run against a
 * scripted server on a real unix socket. The server plays back frames built with the same encoders
 * that the earlier tests pin down, so a broken encoder shows first in its own test. Tables of rows
 * cover the refusals and compare exact error texts, so rewording a message in the client means
 * changing it here too.
 */
#include "node/system/grpc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace mervane::node::grpc {
namespace {

// Takes ints so that values such as 0xac can be listed without a narrowing error, and builds a
// std::string because the frames contain zero bytes, at which a plain C string literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Http2Frame, EncodesHeaderAndPayload) {
  EXPECT_EQ(encodeFrame(kSettings, 0, 0, ""), bytes({0, 0, 0, 4, 0, 0, 0, 0, 0}));
  // Three bytes of length (2), type 0, flags 1, four bytes of stream id (1), then the payload.
  EXPECT_EQ(encodeFrame(kData, kEndStream, 1, "ab"), bytes({0, 0, 2, 0, 1, 0, 0, 0, 1}) + "ab");
  // The stream's reserved high bit is never sent.
  EXPECT_EQ(encodeFrame(kPing, kAck, 0x80000003u, ""), bytes({0, 0, 0, 6, 1, 0, 0, 0, 3}));
}

TEST(Http2Frame, DecodesWholeFramesAndWaitsForTheRest) {
  struct Row {
    const char* name;
    std::string in;
    bool whole;
    // Stays 0 for a partial frame, so a caller can keep its buffer, read more and try again; a
    // whole frame here takes 9 header bytes plus 2 of payload, 11, and leaves XYZ alone.
    size_t used;
  } rows[] = {
      {"empty", "", false, 0},
      {"header only in part", bytes({0, 0, 2, 0}), false, 0},
      {"payload in part", bytes({0, 0, 2, 0, 0, 0, 0, 0, 1}) + "a", false, 0},
      {"whole, and more after", bytes({0, 0, 2, 0, 0, 0, 0, 0, 1}) + "abXYZ", true, 11},
  };
  for (const auto& r : rows) {
    // A value no row expects, so a 0 afterwards shows that decodeFrame wrote it even when the
    // frame was incomplete.
    size_t used = 99;
    auto f = decodeFrame(r.in, used);
    ASSERT_TRUE(f.has_value()) << r.name;
    EXPECT_EQ(f->has_value(), r.whole) << r.name;
    EXPECT_EQ(used, r.used) << r.name;
    if (r.whole) {
      EXPECT_EQ((*f)->payload, "ab") << r.name;
      EXPECT_EQ((*f)->stream, 1u) << r.name;
    }
  }
}

TEST(Http2Frame, RefusesAFrameLargerThanAdvertised) {
  size_t used = 0;
  // Only the header is given: the refusal has to come from the announced length (0x010000), before
  // any payload is waited for.
  auto f = decodeFrame(bytes({0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 1}), used);  // 65536 bytes
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "HTTP/2 frame of 65536 bytes, more than 16384");
}

TEST(Http2Frame, DataPadding) {
  // With kPadded the first payload byte is the pad length, 2 here, and that many bytes are dropped
  // from the end.
  Frame f{kData, kPadded, 1, bytes({2}) + "hi" + bytes({0, 0})};
  EXPECT_EQ(*dataOf(f), "hi");
  Frame hostile{kData, kPadded, 1, bytes({9}) + "hi"};
  EXPECT_EQ(dataOf(hostile).error().message(),
            "HTTP/2 DATA frame with padding longer than the frame");
  // The flag is set but there is not even a pad length byte to read, which has to be an error and
  // not a read past the payload.
  Frame empty{kData, kPadded, 1, ""};
  EXPECT_FALSE(dataOf(empty).has_value());
}

TEST(Hpack, Integers) {
  // The worked examples of HPACK's integer coding: 10 and 1337 with a
  // 5-bit prefix, 42 with an 8-bit one.
  EXPECT_EQ(hpackInteger(10, 5), bytes({10}));
  // 1337 does not fit in 5 bits, so the prefix is filled with 31 and 1306 remains: its low 7 bits
  // are 26, sent as 154 with the continuation bit, and 1306 / 128 = 10 ends it.
  EXPECT_EQ(hpackInteger(1337, 5), bytes({31, 154, 10}));
  EXPECT_EQ(hpackInteger(42, 8), bytes({42}));
  // 127 is exactly the full 7-bit prefix, which means "more follows", so a 0 byte must come after
  // it.
  EXPECT_EQ(hpackInteger(127, 7), bytes({127, 0}));
}

TEST(Hpack, LiteralWithoutIndexingNoHuffman) {
  EXPECT_EQ(hpackLiteral("te", "trailers"), bytes({0, 2}) + "te" + bytes({8}) + "trailers");
  // Long enough to overflow the 7-bit length prefix: 200 is sent as 127 and then 73. The top bit
  // of the first length byte stays 0, which marks the string as not Huffman-coded.
  std::string longValue(200, 'x');
  EXPECT_EQ(hpackLiteral(":path", longValue),
            bytes({0, 5}) + ":path" + bytes({127, 73}) + longValue);
  // The names starting with a colon must come before the ordinary fields, as HTTP/2 requires, so
  // the order is part of what is compared.
  std::string h = requestHeaders("/runtime.v1.RuntimeService/Status");
  EXPECT_EQ(h, bytes({0, 7}) + ":method" + bytes({4}) + "POST" + bytes({0, 7}) + ":scheme" +
                   bytes({4}) + "http" + bytes({0, 5}) + ":path" + bytes({33}) +
                   "/runtime.v1.RuntimeService/Status" + bytes({0, 10}) + ":authority" +
                   bytes({9}) + "localhost" + bytes({0, 12}) + "content-type" + bytes({16}) +
                   "application/grpc" + bytes({0, 2}) + "te" + bytes({8}) + "trailers");
}

TEST(GrpcMessage, FrameAndUnframe) {
  // The last two bytes are the protobuf message: 0x08 is the tag of field 1 as a varint, 0x01 is
  // true.
  EXPECT_EQ(grpcFrame(statusRequest()), bytes({0, 0, 0, 0, 2, 0x08, 0x01}));
  EXPECT_EQ(*grpcUnframe(bytes({0, 0, 0, 0, 2, 0x08, 0x01})), bytes({0x08, 0x01}));
  // The "two messages" row is two empty messages of five prefix bytes each, since a unary answer
  // holds exactly one. The "compressed" row is otherwise whole, so the flag byte alone causes its
  // error.
  struct Row {
    const char* name;
    std::string in;
    const char* error;
  } rows[] = {
      {"empty", "", "gRPC response of 0 bytes is not one whole message"},
      {"short prefix", bytes({0, 0, 0}), "gRPC response of 3 bytes is not one whole message"},
      {"cut message", bytes({0, 0, 0, 0, 4, 1}),
       "gRPC response of 6 bytes is not one whole message"},
      {"two messages", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "gRPC response of 10 bytes is not one whole message"},
      {"compressed", bytes({1, 0, 0, 0, 0}), "gRPC response is compressed"},
  };
  for (const auto& r : rows) {
    auto m = grpcUnframe(r.in);
    ASSERT_FALSE(m.has_value()) << r.name;
    EXPECT_EQ(m.error().message(), r.error) << r.name;
  }
}

TEST(Protobuf, Varints) {
  EXPECT_EQ(pbVarint(1), bytes({1}));
  // The low 7 bits of 300 are 44, sent as 0xac with the continuation bit, and 300 / 128 = 2
  // follows.
  EXPECT_EQ(pbVarint(300), bytes({0xac, 0x02}));
  size_t pos = 0;
  EXPECT_EQ(*pbReadVarint(bytes({0xac, 0x02}), pos), 300u);
  EXPECT_EQ(pos, 2u);
  pos = 0;
  EXPECT_EQ(pbReadVarint(bytes({0x80}), pos).error().message(),
            "protobuf varint runs past the end");
  pos = 0;
  // Every byte has its continuation bit set. Ten groups of 7 bits already cover 64, so the reader
  // must stop on length here although bytes are still left.
  std::string eleven(11, '\x80');
  EXPECT_EQ(pbReadVarint(eleven, pos).error().message(), "protobuf varint longer than 10 bytes");
}

// Builds a length-delimited field (wire type 2), nested by passing one result as the value of
// another. For example, field(1, "k") is 0x0a, 0x01, 'k'.
std::string field(int number, std::string_view value) {
  return pbVarint(static_cast<uint64_t>(number) << 3 | 2) + pbVarint(value.size()) +
         std::string(value);
}

TEST(Protobuf, StatusResponseInfoAndHandlers) {
  std::string conditions = field(1, field(1, "RuntimeReady") + bytes({0x10, 0x01}));
  // Each field 2 is one map entry with its key in field 1 and its value in field 2, so a repeated
  // field 2 adds entries. The second handler has a name and nothing else, which must still be
  // accepted.
  std::string msg = field(1, conditions) + field(2, field(1, "config") + field(2, "{\"a\":1}")) +
                    field(2, field(1, "golang") + field(2, "go1.19")) +
                    bytes({0x21, 1, 2, 3, 4, 5, 6, 7, 8}) +  // a fixed64 field 4, skipped
                    field(3, field(1, "runc") + field(2, bytes({0x08, 0x01}))) +
                    field(3, field(1, "mervane"));
  auto s = decodeStatusResponse(msg);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->info.size(), 2u);
  EXPECT_EQ(s->info.at("config"), "{\"a\":1}");
  EXPECT_EQ(s->handlers, (std::vector<std::string>{"runc", "mervane"}));
}

TEST(Protobuf, HostileMessagesRefused) {
  // The first byte of each row is a tag, number << 3 | wire type: 0x12 is field 2 with a length,
  // 0x13 field 2 with type 3, 0x25 field 4 as a fixed32. The huge length is 4294967295, where a
  // 32-bit sum of position and length would wrap. The bad map entry is whole on the outside and
  // cut inside, hence its different error prefix.
  struct Row {
    const char* name;
    std::string in;
    const char* error;
  } rows[] = {
      {"length past the end", bytes({0x12, 0x05, 'a'}),
       "StatusResponse: protobuf field 2 runs past the end"},
      {"huge length", bytes({0x12, 0xff, 0xff, 0xff, 0xff, 0x0f}),
       "StatusResponse: protobuf field 2 runs past the end"},
      {"group wire type", bytes({0x13}),
       "StatusResponse: protobuf wire type 3 (field 2) is not read here"},
      {"cut fixed32", bytes({0x25, 1, 2}), "StatusResponse: protobuf field 4 runs past the end"},
      {"bad map entry", bytes({0x12, 0x02, 0x0a, 0x05}),
       "StatusResponse info: protobuf field 1 runs past the end"},
  };
  for (const auto& r : rows) {
    auto s = decodeStatusResponse(r.in);
    ASSERT_FALSE(s.has_value()) << r.name;
    EXPECT_EQ(s.error().message(), r.error) << r.name;
  }
}

}  // namespace
}  // namespace mervane::node::grpc

namespace mervane::node::grpc {
namespace {

// A server of one connection on a unix socket: it reads the client's
// request, writes a scripted answer, and keeps what the client sent.
class ScriptedServer {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns and waits in the backlog until accept4. With closeAfter false the connection stays
  // open after the answer, which leaves the client's deadline as what ends the call.
  explicit ScriptedServer(std::string answer, bool closeAfter = true) {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/grpc_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/s.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    thread_ = std::thread([this, answer = std::move(answer), closeAfter] {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Only its size is used, to know when the whole request has arrived; the test compares the
      // content. A change in what the client sends first must be made here too, or the loop waits
      // for bytes that never come.
      std::string want = std::string(kClientPreface) + encodeFrame(kSettings, 0, 0, "") +
                         encodeFrame(kHeaders, kEndHeaders, 1, requestHeaders(kMethod)) +
                         encodeFrame(kData, kEndStream, 1, grpcFrame(statusRequest()));
      char buf[4096];
      while (received_.size() < want.size()) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      request_ = received_;
      // Emptied so that from here on it holds just what the client sends in reply to the answer.
      received_.clear();
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Ends the sending side only: the client sees the end of the stream, while its
      // acknowledgements can still be read below.
      if (closeAfter) ::shutdown(c, SHUT_WR);
      // What the client answers, until it closes.
      pollfd p{c, POLLIN, 0};
      while (::poll(&p, 1, 2000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes an accept4 that no client ever reached; without it
  // the join would hang. The thread may already have been joined by request().
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // Valid once the client closed (after the call returned).
  std::string request() {
    // The join makes the thread's writes visible here. It can be done once per server, as joining
    // a thread a second time throws.
    thread_.join();
    return request_;
  }
  // Call request() first: until that join the server thread may still be appending to this string.
  const std::string& received() const { return received_; }

  static constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static constexpr std::string_view kMethod = "/runtime.v1.RuntimeService/Status";

 private:
  std::string dir_, path_;
  int listen_ = -1;
  std::thread thread_;
  std::string request_, received_;
};

// The deadline is a point in time counted from this call, so build the limits right before the
// call they bound. The other limits keep their defaults.
CallLimits soon(int ms = 2000) {
  return CallLimits{std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)};
}

TEST(UnaryCall, SendsTheRequestAndAnswersSettingsAndPing) {
  std::string message = field(2, field(1, "config") + field(2, "{}"));
  std::string ping = "12345678";
  // The client must answer the SETTINGS and the PING but not the SETTINGS that is itself an
  // acknowledgement. The trailers are a header field cut off before its value, so a client that
  // tried to decode them would fail.
  ScriptedServer server(
      encodeFrame(kSettings, 0, 0, bytes({0, 4, 0, 1, 0, 0})) + encodeFrame(kPing, 0, 0, ping) +
      encodeFrame(kSettings, kAck, 0, "") + encodeFrame(kHeaders, kEndHeaders, 1, bytes({0x88})) +
      encodeFrame(kData, 0, 1, grpcFrame(message)) +
      encodeFrame(kHeaders, kEndStream | kEndHeaders, 1, bytes({0x40, 0x01, 'x'})));
  std::string got;
  {
    auto r = unaryCall(server.path(), ScriptedServer::kMethod, statusRequest(), soon());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    got = *r;
  }
  EXPECT_EQ(got, message);
  EXPECT_EQ(server.request(),
            std::string(ScriptedServer::kClientPreface) + encodeFrame(kSettings, 0, 0, "") +
                encodeFrame(kHeaders, kEndHeaders, 1, requestHeaders(ScriptedServer::kMethod)) +
                encodeFrame(kData, kEndStream, 1, bytes({0, 0, 0, 0, 2, 0x08, 0x01})));
  // The SETTINGS acknowledged, the PING answered with its payload, and the
  // DATA's window given back for the connection and the stream.
  std::string inc;
  // The window counts the whole DATA payload, including gRPC's five-byte prefix: 14 bytes of
  // message give an increment of 19. The two leading zero bytes below hold as long as n stays
  // under 65536.
  uint32_t n = static_cast<uint32_t>(grpcFrame(message).size());
  inc = bytes({0, 0, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
  // Comparing one concatenated string also fixes the order, connection before stream, and shows
  // that nothing else was sent.
  EXPECT_EQ(server.received(),
            encodeFrame(kSettings, kAck, 0, "") + encodeFrame(kPing, kAck, 0, ping) +
                encodeFrame(kWindowUpdate, 0, 0, inc) + encodeFrame(kWindowUpdate, 0, 1, inc));
}

TEST(UnaryCall, AnswersAndRefusals) {
  std::string msg = field(2, field(1, "k") + field(2, "v"));
  // 13 bytes: five of prefix and eight of message. The split row cuts after four, inside the
  // prefix, so the client has to join DATA frames before reading the length. The limit of 4 bytes
  // in the "answer too large" row is below this size.
  std::string framed = grpcFrame(msg);
  struct Row {
    const char* name;
    std::string answer;
    std::optional<std::string> error;  // nullopt: the message comes back
    size_t maxResponse = 4 << 20;
    // Counts frames of any kind: with a limit of 2, two PING acknowledgements use it up before the
    // DATA with the answer is reached.
    int maxFrames = 4096;
    int ms = 2000;
    // False only for the silent row; a closed connection would give the "connection closed" error
    // in place of the timeout.
    bool close = true;
  } rows[] = {
      {"one DATA that ends the stream", encodeFrame(kData, kEndStream, 1, framed), std::nullopt},
      {"split and padded DATA, then trailers",
       encodeFrame(kData, kPadded, 1, bytes({3}) + framed.substr(0, 4) + "pad") +
           encodeFrame(kWindowUpdate, 0, 0, bytes({0, 0, 1, 0})) +
           encodeFrame(kData, 0, 1, framed.substr(4)) +
           encodeFrame(kHeaders, kEndStream | kEndHeaders, 1, ""),
       std::nullopt},
      {"another stream's DATA is not the answer",
       encodeFrame(kData, 0, 3, "zzzzz") + encodeFrame(kData, kEndStream, 1, framed), std::nullopt},
      {"trailers only", encodeFrame(kHeaders, kEndStream | kEndHeaders, 1, bytes({0x88})),
       "the answer had no message (a gRPC error in its trailers)"},
      {"empty DATA ends the stream", encodeFrame(kData, kEndStream, 1, ""),
       "the stream ended with no message"},
      {"stream reset", encodeFrame(kRstStream, 0, 1, bytes({0, 0, 0, 8})),
       "the server reset the stream (error code 8)"},
      {"goaway", encodeFrame(kGoaway, 0, 0, bytes({0, 0, 0, 0, 0, 0, 0, 0})),
       "the server sent GOAWAY"},
      {"oversized frame", bytes({1, 0, 0, 0, 0, 0, 0, 0, 1}),
       "HTTP/2 frame of 65536 bytes, more than 16384"},
      {"closed in a frame", bytes({0, 0, 9, 0, 0, 0, 0, 0, 1, 1, 2}),
       "the connection closed before the answer"},
      {"silence", "", "no answer in time", 4 << 20, 4096, 200, false},
      {"too many frames",
       encodeFrame(kPing, kAck, 0, "12345678") + encodeFrame(kPing, kAck, 0, "12345678") +
           encodeFrame(kData, kEndStream, 1, framed),
       "more than 2 frames", 4 << 20, 2},
      {"answer too large", encodeFrame(kData, kEndStream, 1, framed),
       "the answer is larger than 4 bytes", 4},
      {"padding past the frame", encodeFrame(kData, kPadded, 1, bytes({200, 1, 2})),
       "HTTP/2 DATA frame with padding longer than the frame"},
      {"not one message", encodeFrame(kData, kEndStream, 1, framed + "x"),
       "gRPC response of " + std::to_string(framed.size() + 1) + " bytes is not one whole message"},
  };
  for (const auto& r : rows) {
    // A new server for each row, since one accepts a single connection. The limits come after it,
    // so its setup does not use up the row's time.
    ScriptedServer server(r.answer, r.close);
    CallLimits limits = soon(r.ms);
    limits.maxResponse = r.maxResponse;
    limits.maxFrames = r.maxFrames;
    auto got = unaryCall(server.path(), ScriptedServer::kMethod, statusRequest(), limits);
    if (!r.error) {
      ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().message();
      EXPECT_EQ(*got, msg) << r.name;
    } else {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().message(), "gRPC call /runtime.v1.RuntimeService/Status: " + *r.error)
          << r.name;
    }
  }
}

TEST(UnaryCall, NoServer) {
  // The directory does not exist, so connect itself fails, and the error names the socket path
  // instead of the gRPC method.
  auto got = unaryCall("/nonexistent/s.sock", "/x", "", soon());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "connect /nonexistent/s.sock: no such file or directory");
  // The errno stays available beside the text, so a caller can recognise a missing socket without
  // parsing the message.
  EXPECT_EQ(got.error().rootErrno(), ENOENT);
}

}  // namespace
}  // namespace mervane::node::grpc
