/*
 * Makes one unary gRPC call over a Unix socket with a minimal HTTP/2 client and decodes protobuf
 * answers. unaryCall sends the request in one piece, then cuts frames from its input buffer with
 * decodeFrame, answers SETTINGS and PING, and joins the DATA of stream 1 until a frame ends the
 * stream. grpcUnframe then takes out the message, which a caller can give to decodeStatusResponse.
 * The encoders and decoders keep no state between calls, and each wait on the socket is bounded by
 * the same deadline.
 */
#include "node/system/grpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace mervane::node::grpc {

namespace {

// Writes the highest byte first: 300 in 3 bytes is 00 01 2c. Bits above the given width are cut
// off silently, so the value must fit.
void putBe(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller checks that the bytes are there. The cast to uint8_t prevents a sign extension, which
// would turn 0xff into -1 and fill the upper bits.
uint32_t getBe(std::string_view s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

// The header is 9 bytes: length (3), type, flags, stream (4). A payload is not split here, so the
// caller keeps it within the peer's frame limit.
std::string encodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  putBe(out, payload.size(), 3);
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  putBe(out, stream & 0x7fffffffu, 4);
  out.append(payload);
  return out;
}

// An empty optional with used = 0 means that more bytes are needed. With a frame, used is the
// number of bytes the caller has to drop from buf.
Result<std::optional<Frame>> decodeFrame(std::string_view buf, size_t& used, uint32_t maxLen) {
  used = 0;
  if (buf.size() < 9) return std::optional<Frame>{};
  uint32_t len = getBe(buf, 0, 3);
  // Checked as soon as the header is there, so an oversized frame is refused before its payload is
  // collected.
  if (len > maxLen)
    return Error("HTTP/2 frame of " + std::to_string(len) + " bytes, more than " +
                 std::to_string(maxLen));
  // A frame with length 4 needs 13 bytes in all.
  if (buf.size() < 9 + size_t{len}) return std::optional<Frame>{};
  Frame f;
  f.type = static_cast<uint8_t>(buf[3]);
  f.flags = static_cast<uint8_t>(buf[4]);
  // The top bit of the stream number is reserved and has to be ignored.
  f.stream = getBe(buf, 5, 4) & 0x7fffffffu;
  // A copy, because the caller erases these bytes from its buffer.
  f.payload = std::string(buf.substr(9, len));
  used = 9 + len;
  return std::optional<Frame>{std::move(f)};
}

// The result is a view into frame and is valid only as long as frame is. With padding, the first
// byte gives its length: 6 bytes that start with 2 hold 6 - 1 - 2 = 3 bytes of data. A first byte
// of 5 leaves none and is allowed, 6 is an error.
Result<std::string_view> dataOf(const Frame& frame) {
  std::string_view p = frame.payload;
  if (!(frame.flags & kPadded)) return p;
  if (p.empty() || size_t{static_cast<uint8_t>(p[0])} + 1 > p.size())
    return Error("HTTP/2 DATA frame with padding longer than the frame");
  return p.substr(1, p.size() - 1 - static_cast<uint8_t>(p[0]));
}

// Small values share the first byte with firstBits; larger ones fill the prefix with ones and go
// on in groups of 7 bits, lowest first. With a 7-bit prefix, 300 leaves 300 - 127 = 173 and
// becomes 7f ad 01.
std::string hpackInteger(uint64_t value, int prefixBits, uint8_t firstBits) {
  std::string out;
  uint64_t max = (uint64_t{1} << prefixBits) - 1;
  // Strictly less: a prefix of all ones announces more bytes, so 127 itself is written as 7f 00.
  if (value < max) {
    out.push_back(static_cast<char>(firstBits | value));
    return out;
  }
  out.push_back(static_cast<char>(firstBits | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// Literals without indexing leave the peer's header table unchanged, so no compression state has
// to be kept here.
std::string hpackLiteral(std::string_view name, std::string_view value) {
  // 0000 0000: literal without indexing, new name; each string's H bit clear.
  std::string out(1, '\0');
  out += hpackInteger(name.size(), 7);
  out += name;
  out += hpackInteger(value.size(), 7);
  out += value;
  return out;
}

// HTTP/2 requires the names that start with a colon to come before the others, so the order
// matters.
std::string requestHeaders(std::string_view path) {
  return hpackLiteral(":method", "POST") + hpackLiteral(":scheme", "http") +
         hpackLiteral(":path", path) + hpackLiteral(":authority", "localhost") +
         hpackLiteral("content-type", "application/grpc") + hpackLiteral("te", "trailers");
}

// A zero byte for "not compressed", then the length in 4 bytes: "abc" becomes 00 00 00 00 03 61 62
// 63.
std::string grpcFrame(std::string_view message) {
  std::string out(1, '\0');
  putBe(out, message.size(), 4);
  out.append(message);
  return out;
}

Result<std::string> grpcUnframe(std::string_view data) {
  // The size test comes first: it keeps getBe within the data and the subtraction from wrapping.
  // Demanding equality refuses both a cut message and a second one behind it.
  if (data.size() < 5 || getBe(data, 1, 4) != data.size() - 5)
    return Error("gRPC response of " + std::to_string(data.size()) +
                 " bytes is not one whole message");
  if (data[0] != 0) return Error("gRPC response is compressed");
  return std::string(data.substr(5));
}

// Seven bits per byte, lowest first, with the high bit set on all but the last: 200 becomes c8 01.
std::string pbVarint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// pos moves past the bytes read, also when an error is returned. Ten bytes are the limit because
// nine carry 63 bits and a 64-bit value needs one more.
Result<uint64_t> pbReadVarint(std::string_view data, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return Error("protobuf varint runs past the end");
    auto b = static_cast<uint8_t>(data[pos++]);
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return Error("protobuf varint longer than 10 bytes");
}

// Splits one level only; a nested message stays in bytes and is passed in again. Repeated fields
// stay separate, in the order they arrive. A tag of 0x12 is field 2 with wire type 2.
Result<std::vector<PbField>> pbFields(std::string_view message) {
  std::vector<PbField> fields;
  size_t pos = 0;
  while (pos < message.size()) {
    auto tag = pbReadVarint(message, pos);
    if (!tag) return tag.error();
    PbField f;
    f.number = static_cast<uint32_t>(*tag >> 3);
    f.wireType = static_cast<int>(*tag & 7);
    auto past = [&] {
      return Error("protobuf field " + std::to_string(f.number) + " runs past the end");
    };
    switch (f.wireType) {
      case 0: {
        auto v = pbReadVarint(message, pos);
        if (!v) return v.error();
        f.varint = *v;
        break;
      }
      case 1:
      case 5: {
        size_t n = f.wireType == 1 ? 8 : 4;
        if (message.size() - pos < n) return past();
        // Fixed-width values are stored lowest byte first, unlike the numbers in the frame
        // headers.
        for (size_t i = 0; i < n; ++i)
          f.varint |= uint64_t{static_cast<uint8_t>(message[pos + i])} << (8 * i);
        pos += n;
        break;
      }
      case 2: {
        auto n = pbReadVarint(message, pos);
        if (!n) return n.error();
        // Compared with what is left instead of adding to pos: a length near the 64-bit maximum
        // would wrap the sum and pass.
        if (*n > message.size() - pos) return past();
        f.bytes = message.substr(pos, *n);
        pos += *n;
        break;
      }
      // The length of such a field is not known here, so it cannot be skipped and the whole
      // message is refused.
      default:
        return Error("protobuf wire type " + std::to_string(f.wireType) + " (field " +
                     std::to_string(f.number) + ") is not read here");
    }
    fields.push_back(f);
  }
  return fields;
}

// Tag 0x08 is field 1 as a varint, and its value is 1.
std::string statusRequest() { return std::string("\x08\x01", 2); }

// Fields that are not asked for are passed over, so an answer with additional ones still decodes.
Result<StatusAnswer> decodeStatusResponse(std::string_view message) {
  auto fields = pbFields(message);
  if (!fields) return Error::wrap("StatusResponse", fields.error());
  StatusAnswer answer;
  for (const auto& f : *fields) {
    if (f.number == 2 && f.wireType == 2) {  // map<string, string> info: entries {1: key, 2: value}
      auto entry = pbFields(f.bytes);
      if (!entry) return Error::wrap("StatusResponse info", entry.error());
      // Protobuf may leave out an empty key or value, and the empty strings then stand for it.
      std::string key, value;
      for (const auto& e : *entry) {
        if (e.wireType != 2) continue;
        if (e.number == 1) key = e.bytes;
        if (e.number == 2) value = e.bytes;
      }
      // A key that comes twice keeps its last value, as protobuf maps do.
      answer.info[key] = value;
    } else if (f.number == 3 && f.wireType == 2) {  // RuntimeHandler {1: name, 2: features}
      auto handler = pbFields(f.bytes);
      if (!handler) return Error::wrap("StatusResponse runtime_handlers", handler.error());
      for (const auto& h : *handler)
        if (h.number == 1 && h.wireType == 2) answer.handlers.emplace_back(h.bytes);
    }
  }
  return answer;
}

Result<std::string> unaryCall(const std::string& socketPath, std::string_view method,
                              std::string_view request, const CallLimits& limits) {
  auto fail = [&](std::string why) {
    return Error("gRPC call " + std::string(method) + ": " + std::move(why));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the terminating zero, which the copy below includes.
  if (socketPath.size() >= sizeof(addr.sun_path))
    return Error::path("connect", socketPath, ENAMETOOLONG);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Non-blocking, so that waiting happens in poll, where the deadline applies, and not in send or
  // recv.
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Error::path("connect", socketPath, errno);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return Error::path("connect", socketPath, errno);

  auto remainingMs = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    limits.deadline - std::chrono::steady_clock::now())
                    .count();
    // Never negative, because poll takes a negative timeout as "wait forever". Callers treat 0 as
    // out of time.
    return left > 0 ? static_cast<int>(left) : 0;
  };
  auto sendAll = [&](std::string_view data) -> Result<void> {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // could end the process.
      ssize_t n = ::send(sock.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(std::string("send: ") + std::strerror(errno));
      // The socket's buffer is full: wait until it takes more. A poll that is interrupted goes
      // round the loop and sends again.
      pollfd p{sock.get(), POLLOUT, 0};
      int ms = remainingMs();
      if (ms == 0 || ::poll(&p, 1, ms) == 0) return fail("no answer in time");
    }
    return {};
  };

  // The whole request at once: the preface, empty SETTINGS (the defaults),
  // the HEADERS of stream 1 and its one DATA frame, which ends the stream.
  std::string out(kPreface);
  // Stream 0 carries what concerns the whole connection; streams opened by a client have odd
  // numbers, so the first is 1.
  out += encodeFrame(kSettings, 0, 0, "");
  out += encodeFrame(kHeaders, kEndHeaders, 1, requestHeaders(method));
  out += encodeFrame(kData, kEndStream, 1, grpcFrame(request));
  if (auto r = sendAll(out); !r) return r.error();

  std::string in, data;
  int frames = 0;
  char buf[16384];
  for (;;) {
    size_t used = 0;
    // Buffered frames are used up before the socket is read again, since one recv can bring
    // several of them or only part of one.
    auto frame = decodeFrame(in, used);
    if (!frame) return fail(frame.error().message());
    if (!*frame) {
      pollfd p{sock.get(), POLLIN, 0};
      int ms = remainingMs();
      if (ms == 0) return fail("no answer in time");
      int rc = ::poll(&p, 1, ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return fail("no answer in time");
      ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail(std::string("recv: ") + std::strerror(errno));
      if (n == 0) return fail("the connection closed before the answer");
      // Tested before appending: the undecoded input may hold a full answer and one frame more,
      // which leaves room for the headers around the data.
      if (in.size() + static_cast<size_t>(n) > limits.maxResponse + kMaxFrame)
        return fail("the answer is larger than " + std::to_string(limits.maxResponse) + " bytes");
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    Frame f = std::move(**frame);
    in.erase(0, used);
    // Frames without data do not count towards maxResponse, so their number has its own limit.
    if (++frames > limits.maxFrames)
      return fail("more than " + std::to_string(limits.maxFrames) + " frames");
    switch (f.type) {
      case kSettings:
        // An acknowledgement is not answered, or the two ends would acknowledge each other without
        // end.
        if (!(f.flags & kAck)) {
          if (auto r = sendAll(encodeFrame(kSettings, kAck, 0, "")); !r) return r.error();
        }
        break;
      case kPing:
        if (!(f.flags & kAck)) {
          // The payload goes back unchanged, because the sender uses it to match the reply.
          if (auto r = sendAll(encodeFrame(kPing, kAck, 0, f.payload)); !r) return r.error();
        }
        break;
      case kGoaway:
        return fail("the server sent GOAWAY");
      case kRstStream:
        // The error code takes 4 bytes; with another length 0 is reported.
        if (f.stream == 1)
          return fail("the server reset the stream (error code " +
                      std::to_string(f.payload.size() == 4 ? getBe(f.payload, 0, 4) : 0) + ")");
        break;
      case kData: {
        if (f.stream != 1) break;
        auto d = dataOf(f);
        if (!d) return fail(d.error().message());
        // data includes the 5-byte gRPC prefix, so the prefix counts towards the limit.
        if (data.size() + d->size() > limits.maxResponse)
          return fail("the answer is larger than " + std::to_string(limits.maxResponse) + " bytes");
        data.append(*d);
        // The flow-control window is given back at once, for the connection
        // and the stream alike, so a large answer never stalls.
        if (!f.payload.empty() && !(f.flags & kEndStream)) {
          // The whole payload is returned, padding included, as flow control counts it that way.
          // An increment of 0 is a protocol error, so an empty frame gets no update; after the end
          // of the stream none is needed.
          std::string inc;
          putBe(inc, f.payload.size(), 4);
          if (auto r = sendAll(encodeFrame(kWindowUpdate, 0, 0, inc) +
                               encodeFrame(kWindowUpdate, 0, 1, inc));
              !r)
            return r.error();
        }
        // A stream can also end on its DATA frame, without trailers; one whole message is then
        // enough.
        if (f.flags & kEndStream) {
          if (data.empty()) return fail("the stream ended with no message");
          auto m = grpcUnframe(data);
          if (!m) return fail(m.error().message());
          return m;
        }
        break;
      }
      case kHeaders:
      // END_STREAM is defined for HEADERS but not for CONTINUATION, so trailers spread over both
      // already finish the call at their first frame.
      case kContinuation:
        // Not decoded (see the header). Trailers end the stream: with a
        // whole message before them the call succeeded, else it failed.
        if (f.stream == 1 && (f.flags & kEndStream) && f.type == kHeaders) {
          if (data.empty()) return fail("the answer had no message (a gRPC error in its trailers)");
          auto m = grpcUnframe(data);
          if (!m) return fail(m.error().message());
          return m;
        }
        break;
      default:
        break;  // WINDOW_UPDATE, PRIORITY, PUSH_PROMISE (never enabled), unknown types
    }
  }
}

}  // namespace mervane::node::grpc
