// A minimal unary gRPC client over HTTP/2 cleartext on a unix socket, enough
// for the daemon's trial to ask the trial containerd's CRI service for its
// Status, and the few protobuf pieces that call needs. No gRPC library is
// linked: the frames, the HPACK header block (literal fields without
// indexing, no Huffman coding) and the protobuf wire format are written here.
//
// What comes back is bounded: frame sizes (16 KiB, the size this client
// advertises), the number of frames, the response's bytes and the time. The
// server's HEADERS are not decoded (its HPACK may use Huffman coding and its
// dynamic table); a call succeeded when one whole gRPC message came in DATA
// frames. A stream that ends with no message (a trailers-only answer: a
// gRPC error), RST_STREAM or GOAWAY is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mervane::node::grpc {

// HTTP/2 frame types and flags this client uses.
enum FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
inline constexpr uint8_t kEndStream = 0x1;
inline constexpr uint8_t kAck = 0x1;
inline constexpr uint8_t kEndHeaders = 0x4;
inline constexpr uint8_t kPadded = 0x8;
inline constexpr uint8_t kPriority = 0x20;
inline constexpr uint32_t kMaxFrame = 16384;  // SETTINGS_MAX_FRAME_SIZE's default

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The 9-byte frame header and the payload.
std::string encodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);

// One frame from the front of buf: nullopt while buf holds less than a whole
// frame, else the frame and, in used, the bytes it took. Errors: "HTTP/2
// frame of <n> bytes, more than <max>".
Result<std::optional<Frame>> decodeFrame(std::string_view buf, size_t& used,
                                         uint32_t maxLen = kMaxFrame);

// A DATA frame's data without its padding. Errors: "HTTP/2 DATA frame with
// padding longer than the frame".
Result<std::string_view> dataOf(const Frame& frame);

// HPACK: an integer with an n-bit prefix (first byte's high bits are
// firstBits), and a header field as a literal without indexing, with a new
// name, neither string Huffman-coded.
std::string hpackInteger(uint64_t value, int prefixBits, uint8_t firstBits = 0);
std::string hpackLiteral(std::string_view name, std::string_view value);

// The request's header block: POST of path to localhost, application/grpc.
std::string requestHeaders(std::string_view path);

// gRPC's length-prefixed message: a 0 byte (not compressed), the length in
// 4 bytes big-endian, the message.
std::string grpcFrame(std::string_view message);
// The one message of a response's DATA. Errors: "gRPC response of <n>
// bytes is not one whole message", "gRPC response is compressed".
Result<std::string> grpcUnframe(std::string_view data);

// Protobuf wire format.
std::string pbVarint(uint64_t value);
// A varint at data[pos], pos moved past it. Errors: "protobuf varint runs
// past the end" or "... longer than 10 bytes".
Result<uint64_t> pbReadVarint(std::string_view data, size_t& pos);
struct PbField {
  uint32_t number = 0;
  int wireType = 0;
  uint64_t varint = 0;     // wire types 0, 1 and 5
  std::string_view bytes;  // wire type 2
};
// The top-level fields of a message, in order. Errors: "protobuf field <n>
// runs past the end", "protobuf wire type <t> (field <n>) is not read here".
Result<std::vector<PbField>> pbFields(std::string_view message);

// runtime.v1.StatusRequest{verbose: true}.
std::string statusRequest();
struct StatusAnswer {
  std::map<std::string, std::string> info;  // StatusResponse field 2
  std::vector<std::string> handlers;        // runtime_handlers' names (field 3), where sent
};
Result<StatusAnswer> decodeStatusResponse(std::string_view message);

// Bounds of one call.
struct CallLimits {
  std::chrono::steady_clock::time_point deadline;
  size_t maxResponse = 4 << 20;
  int maxFrames = 4096;
};

// One unary call: connects to the unix socket at socketPath, sends request to
// method (e.g. "/runtime.v1.RuntimeService/Status") and returns the response
// message. Errors: "connect <path>: <errno text>"; "gRPC call <method>:
// <reason>" (no answer in time, the stream reset or the connection gone
// away, a trailers-only answer, bounds exceeded).
Result<std::string> unaryCall(const std::string& socketPath, std::string_view method,
                              std::string_view request, const CallLimits& limits);

}  // namespace mervane::node::grpc
