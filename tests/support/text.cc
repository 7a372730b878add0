/*
 * Turns text into the forms that tests compare, with string functions that hold no state. One
 * fills named placeholders, two quote a text byte by byte, and one joins lines into a listing.
 */
#include "tests/support/text.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace mervane::testsupport {

std::string expand(std::string_view text, const Placeholders& values) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [name, value] : values) {
        const size_t n = name.size();
        // The length check counts both braces, so the closing one is never read past the end. With
        // T set to /tmp/x, "{T}/a" matches at i = 0 with n = 1, and i moves on by 3 to the slash.
        // The first matching pair wins.
        if (text.size() - i >= n + 2 && text.substr(i + 1, n) == name && text[i + 1 + n] == '}') {
          out += value;
          i += n + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string quoteBytes(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // One continuation byte after a lead byte is enough to refuse the text. A lone 0xC3 at the end
    // passes and comes out as \xc3.
    if (c >= 0xC2 && c <= 0xF4 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      throw std::invalid_argument("quoteBytes: valid UTF-8 sequence");
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\a':
        esc = "\\a";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\v':
        esc = "\\v";
        break;
    }
    if (esc != nullptr) {
      out += esc;
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20 and UTF-8 passes through
  // unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Works on its own copy; duplicates stay, and no lines give an empty string.
std::string sortedLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace mervane::testsupport
