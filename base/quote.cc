/*
 * Walks a byte string one character at a time and writes a quoted, escaped copy. decodeUtf8()
 * decides whether the next bytes form a valid character and how many there are; quote() then picks
 * an escape from the code point, asking isPrintable() only when no shorter rule applies. Bytes
 * that do not decode are escaped singly, so the walk moves forward on any input.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include <cstdint>

namespace mervane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 character at s[0..n). Returns its length (1 to 4) and
// stores the code point, or returns 0 when s does not start a valid character.
size_t decodeUtf8(const unsigned char* s, size_t n, char32_t* out) {
  // Reads s[0] unchecked, so n must be at least 1; the loop in quote() sees to that.
  unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length, its own payload bits and min, the smallest code point that
  // needs that length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;  // continuation byte, overlong lead (C0, C1) or F5..FF
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The min test catches overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F,
  // below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

bool isPrintable(char32_t cp) {
  // The blank is a separator by category, so without this line it would fall to the default and be
  // escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes the highest digit first and pads with zeros: 0xAD with 4 digits gives 00ad.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len = decodeUtf8(s + i, n - i, &cp);
    if (len == 0) {
      out.append("\\x");
      appendHex(out, s[i], 2);
      // Steps over one byte only, so a valid character right after a broken sequence is still
      // recognised.
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out.append("\\x");
          appendHex(out, cp, 2);
        } else if (isPrintable(cp)) {
          // Copies the input bytes as they came, so nothing has to be encoded again.
          out.append(text.substr(i, len));
        } else if (cp < 0x10000) {
          out.append("\\u");
          appendHex(out, cp, 4);
        } else {
          out.append("\\U");
          appendHex(out, cp, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace mervane
