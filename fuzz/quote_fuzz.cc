// Fuzz target: the "%q" quoting of texts in messages (quote).
//
// Properties:
//  - the result starts and ends with '"' and is valid UTF-8 without any
//    control character (C0, DEL, C1): it prints as one unambiguous token;
//  - unquoting it the way Go's strconv.Unquote does (written here, apart
//    from the quoting) gives back the input, byte for byte;
//  - escapes are the canonical ones: \u only below U+10000, \U only above,
//    and never for a character that could have stood as itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz/check.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// strconv.Unquote for a double-quoted Go string literal; nullopt when q is
// not one. Also refuses escapes that the quoting must never produce.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < q.size();) {
    char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      char32_t cp;
      size_t len = fuzzcheck::utf8At(q, i, &cp);
      if (len == 0) return std::nullopt;  // raw bytes in a quoted text must be UTF-8
      out.append(q.substr(i, len));
      i += len;
      continue;
    }
    if (i + 2 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits >= q.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          int h = hexValue(q[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          if ((e == 'u') != (v < 0x10000)) return std::nullopt;  // not canonical
          if (v < 0x80) return std::nullopt;                     // ASCII is written as itself or \x
          appendUtf8(out, v);
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = mervane::quote(in);

  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (size_t i = 0; i < q.size();) {
    char32_t cp = 0;
    size_t len = fuzzcheck::utf8At(q, i, &cp);
    FUZZ_CHECK_MSG(len != 0, q);                      // valid UTF-8
    FUZZ_CHECK_MSG(cp >= 0x20 && cp != 0x7F, q);      // no C0, no DEL
    FUZZ_CHECK_MSG(!(cp >= 0x80 && cp <= 0x9F), q);   // no C1
    FUZZ_CHECK_MSG(cp != 0x2028 && cp != 0x2029, q);  // no line or paragraph separator
    i += len;
  }
  auto back = unquote(q);
  FUZZ_CHECK_MSG(back.has_value(), q);
  FUZZ_CHECK_MSG(*back == in, q);
  // A text that needs no escape stays as it is between the quotes.
  bool plain = true;
  for (unsigned char c : in) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain) FUZZ_CHECK_MSG(q == "\"" + std::string(in) + "\"", q);
  return 0;
}
