/*
 * Reads JSON text against a type tree in one pass: Boost.JSON's basic_parser raises events, and
 * Checker follows them with a stack of frames that says which node the next value must match.
 * Values that fit go to the sink with a path kept in step with that stack, while content without a
 * defined type is passed over by counting depth. parseDocument holds a type fault back until the
 * syntax of the whole text is tested. StreamParser stops at the first fault and keeps parser and
 * position between calls of feed, with finish called once the input ends.
 */
#include "json/typedjson.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <vector>

#include "base/quote.h"

namespace mervane::typedjson {
namespace {

namespace bj = boost::json;
// The parser's handler takes Boost.System's error code; Boost.JSON named it
// in its own namespace too up to 1.8x, and dropped that name later.
using ErrorCode = boost::system::error_code;

constexpr std::size_t kMaxDepth = 10000;

// Just the four characters JSON allows; std::isspace would also take vertical tab and form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the valid UTF-8 sequence at the start of s, or 0 when s does
// not start with one (overlong forms, encoded surrogates and values above
// U+10FFFF are invalid).
size_t validSequence(std::string_view s) {
  // cont checks the bounds, so a sequence cut off by the end of s is invalid. b does not, so s
  // must not be empty.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF are continuation
  // bytes; both fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Every byte that does not belong to valid UTF-8 becomes U+FFFD, one byte at
// a time, as Go's decoder does it.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // After a bad byte the search resumes at the very next one: E2 82 41 gives U+FFFD twice and
    // then "A", because 82 cannot start a sequence either.
    size_t n = validSequence(s.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::String:
      return "a string";
    case Kind::Bool:
      return "a boolean";
    case Kind::Int:
      return std::string(n.isSigned ? "a signed " : "an unsigned ") + std::to_string(n.bits) +
             "-bit integer";
    case Kind::Any:
      return "any value";
    case Kind::Array:
      return "an array";
    case Kind::Map:
    case Kind::Object:
      return "an object";
  }
  return "?";
}

// Checks an integer lexeme (valid JSON number syntax) against an Int node;
// its value goes to value (signed) or magnitude (unsigned).
bool integerFits(std::string_view lexeme, const Node& n, std::int64_t& value,
                 std::uint64_t& magnitude) {
  bool neg = !lexeme.empty() && lexeme.front() == '-';
  std::string_view digits = lexeme.substr(neg ? 1 : 0);
  if (digits.empty()) return false;
  std::uint64_t mag = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;  // a fraction or an exponent
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so mag never wraps. With mag 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the quotient to 1844674407370955160 and
    // is refused.
    if (mag > (UINT64_MAX - d) / 10) return false;  // beyond every width
    mag = mag * 10 + d;
  }
  if (!n.isSigned) {
    if (neg) return false;  // "-0" included: Go refuses any sign for unsigned
    magnitude = mag;
    // The 64-bit case comes first because shifting a 64-bit value by 64 is undefined. For 8 bits
    // the bound is 256 - 1 = 255.
    return n.bits == 64 || mag <= (std::uint64_t{1} << n.bits) - 1;
  }
  // For 8 bits the limit is 128: -128 fits since 128 is not above it, and 128 without a sign is
  // refused.
  std::uint64_t limit = std::uint64_t{1} << (n.bits - 1);  // |min|; max is limit-1
  if (neg ? mag > limit : mag >= limit) return false;
  // Negating while still unsigned keeps the minimum representable: for -2^63 the magnitude has no
  // positive int64 counterpart, but 0 - mag wraps to the right bit pattern.
  value = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return true;
}

// A number in the document can have any length, so a fault quotes at most its first 40 characters.
std::string shortLexeme(std::string_view lexeme) {
  constexpr size_t kMax = 40;
  if (lexeme.size() <= kMax) return std::string(lexeme);
  return std::string(lexeme.substr(0, kMax)) + "...";
}

// The Boost.JSON handler: follows the document through the Node tree.
class Checker {
 public:
  // basic_parser takes these four limits from its handler; the largest size_t leaves the sizes
  // unbounded.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // Keeps a pointer to the sink and the spans of the tree, so the sink and the tree's arrays must
  // outlive the checker.
  Checker(const Tree& tree, ValueSink& sink, bool stopAtFault)
      : tree_(tree), root_(&tree_.rootNode()), sink_(&sink), stopAtFault_(stopAtFault) {}

  const std::optional<Error>& fault() const { return fault_; }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_comment_part(bj::string_view, ErrorCode&) { return true; }
  bool on_comment(bj::string_view, ErrorCode&) { return true; }

  bool on_object_begin(ErrorCode& ec) { return beginContainer(false, ec); }
  bool on_array_begin(ErrorCode& ec) { return beginContainer(true, ec); }
  bool on_object_end(std::size_t, ErrorCode&) { return endContainer(); }
  bool on_array_end(std::size_t, ErrorCode&) { return endContainer(); }

  // A name may arrive in parts, which are collected raw. UTF-8 is repaired only in on_key, since a
  // cut can fall inside a multi-byte sequence.
  bool on_key_part(bj::string_view s, std::size_t, ErrorCode&) {
    if (!quiet()) text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, ErrorCode&) {
    if (quiet()) return true;
    text_.append(s.data(), s.size());
    std::string name = replaceInvalidUtf8(text_);
    text_.clear();
    Frame& f = frames_.back();
    if (f.node->kind == Kind::Map) {
      f.next = tree_.elem(*f.node);
      path_.back() = std::move(name);
      return true;
    }
    const Field* match = nullptr;
    const std::span<const Field> fields = tree_.fieldsOf(*f.node);
    // All fields are tried for an exact match before any folded one, so an exact name wins
    // whatever the field order.
    for (const Field& field : fields) {
      if (tree_.key(field) == name) {
        match = &field;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& field : fields) {
        if (keyMatchesFolded(name, tree_.key(field))) {
          match = &field;
          break;
        }
      }
    }
    // A null next makes the coming value count as skipped. On a match the path takes the defined
    // key's spelling, so "PID" selecting "pid" is reported as "pid".
    f.next = match != nullptr ? &tree_.node(*match) : nullptr;
    path_.back() = match != nullptr ? std::string(tree_.key(*match)) : std::move(name);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, ErrorCode& ec) {
    if (quiet()) return true;
    // Only the first part of a value meets Scalar::None, so the type is checked once and later
    // parts are just appended.
    if (scalar_ == Scalar::None && !startScalar(Kind::String, "string", ec)) return false;
    if (scalar_ == Scalar::Take) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(bj::string_view s, std::size_t n, ErrorCode& ec) {
    if (quiet()) return true;
    if (!on_string_part(s, n, ec)) return false;
    // When parsing goes on after a type fault, on_string_part returns true but leaves scalar_ at
    // None, so this test also keeps the refused value from the sink.
    if (scalar_ == Scalar::Take) sink_->onString(path_, replaceInvalidUtf8(text_));
    endScalar();
    return true;
  }

  bool on_number_part(bj::string_view s, ErrorCode& ec) {
    if (quiet()) return true;
    if (scalar_ == Scalar::None && !startScalar(Kind::Int, "number", ec)) return false;
    if (scalar_ == Scalar::Take) text_.append(s.data(), s.size());
    return true;
  }

  // The converted values are ignored. 1.0 and integers too large for 64 bits arrive as doubles, so
  // the check has to work on the text.
  bool on_int64(std::int64_t, bj::string_view s, ErrorCode& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, ErrorCode& ec) { return number(s, ec); }
  bool on_double(double, bj::string_view s, ErrorCode& ec) { return number(s, ec); }

  bool on_bool(bool, ErrorCode& ec) {
    if (quiet()) return true;
    if (!startScalar(Kind::Bool, "boolean", ec)) return false;
    endScalar();
    return true;
  }

  bool on_null(ErrorCode&) {
    if (quiet()) return true;
    // Null fits every kind, so startScalar is not used. A skipped null is not reported, but
    // valueEnded must still run to move an enclosing array's index on.
    const Node* n = expected();
    if (n != nullptr && n->kind != Kind::Any) sink_->onNull(path_);
    valueEnded();
    return true;
  }

 private:
  // A container being checked. Skipped containers get no frame (skip_).
  struct Frame {
    // For an array, next is set once and serves every element; for a map or object, on_key sets it
    // before each member value.
    const Node* node;  // Array, Map or Object
    const Node* next;  // what the next value must be; nullptr: skip it
    size_t index = 0;  // Array: the element under way
  };
  enum class Scalar { None, Skip, Take };

  // After a fault nothing more is checked (the parse only goes on to test
  // the syntax); inside a skipped container nothing is checked either.
  bool quiet() const { return fault_.has_value() || skip_ > 0; }

  const Node* expected() const { return frames_.empty() ? root_ : frames_.back().next; }

  static bool skips(const Node* n) { return n == nullptr || n->kind == Kind::Any; }

  bool beginContainer(bool array, ErrorCode& ec) {
    if (fault_) return true;
    if (skip_ > 0) {
      // Only the depth matters in here: for [[1]] under an Any node skip_ goes 1, 2, 1, 0, and at
      // 0 the skipped value as a whole has ended.
      ++skip_;
      return true;
    }
    const Node* n = expected();
    if (skips(n)) {
      skip_ = 1;
      return true;
    }
    bool fits = array ? n->kind == Kind::Array : (n->kind == Kind::Object || n->kind == Kind::Map);
    // No frame is pushed for a refused container. That stays balanced because fault_ makes
    // endContainer return before it pops.
    if (!fits) return typeFault(*n, array ? "array" : "object", ec);
    frames_.push_back({n, array ? tree_.elem(*n) : nullptr});
    // An array starts at element 0; an object's segment stays empty until on_key fills it in.
    path_.emplace_back(array ? "0" : "");
    return true;
  }

  bool endContainer() {
    if (fault_) return true;
    if (skip_ > 0) {
      if (--skip_ == 0) valueEnded();
      return true;
    }
    // Copied because pop_back destroys the frame. The path is popped before the report so that
    // onArrayEnd gets the array's own place, without an element index.
    const Frame ended = frames_.back();
    frames_.pop_back();
    path_.pop_back();
    if (ended.node->kind == Kind::Array) sink_->onArrayEnd(path_, ended.index);
    valueEnded();
    return true;
  }

  // First event of a string, number or boolean value.
  bool startScalar(Kind kind, const char* got, ErrorCode& ec) {
    const Node* n = expected();
    if (skips(n)) {
      scalar_ = Scalar::Skip;
      return true;
    }
    if (n->kind != kind) return typeFault(*n, got, ec);
    scalar_ = Scalar::Take;
    text_.clear();
    return true;
  }

  void endScalar() {
    scalar_ = Scalar::None;
    text_.clear();
    valueEnded();
  }

  bool number(bj::string_view s, ErrorCode& ec) {
    if (quiet()) return true;
    if (!on_number_part(s, ec)) return false;
    if (scalar_ == Scalar::Take) {
      // Scalar::Take is set only when expected() gave a node of the right kind, so the dereference
      // holds.
      const Node& n = *expected();
      std::int64_t value = 0;
      std::uint64_t magnitude = 0;
      if (!integerFits(text_, n, value, magnitude)) return typeFault(n, shortLexeme(text_), ec);
      if (n.isSigned) {
        sink_->onSigned(path_, value);
      } else {
        sink_->onUnsigned(path_, magnitude);
      }
    }
    endScalar();
    return true;
  }

  void valueEnded() {
    // Runs after the ended value's own frame is gone, so back() is the parent. After three
    // elements index is 3, which endContainer reports as the length.
    if (frames_.empty() || frames_.back().node->kind != Kind::Array) return;
    path_.back() = std::to_string(++frames_.back().index);
  }

  // Relies on frames_ and path_ having equal length. Member names of objects are joined by dots
  // and elements bracketed, as in a.b[2].c; map names come from the document and are quoted.
  std::string pathText() const {
    if (frames_.empty()) return "top-level value";
    std::string s;
    for (size_t i = 0; i < frames_.size(); ++i) {
      switch (frames_[i].node->kind) {
        case Kind::Object:
          if (i > 0) s.push_back('.');
          s.append(path_[i]);
          break;
        case Kind::Map:
          s.append("[").append(quote(path_[i])).append("]");
          break;
        default:
          s.append("[").append(path_[i]).append("]");
          break;
      }
    }
    return s;
  }

  bool typeFault(const Node& n, std::string_view got, ErrorCode& ec) {
    // Only the first fault gets here, since quiet() and the fault_ tests end later events early.
    fault_.emplace(pathText() + ": want " + describe(n) + ", got " + std::string(got));
    if (!stopAtFault_) return true;  // keep parsing for the syntax
    ec = bj::error::test_failure;    // any code: the fault itself is kept here
    return false;
  }

  // Must stay declared before root_, whose initializer calls tree_.rootNode().
  Tree tree_;
  const Node* root_;
  ValueSink* sink_;
  bool stopAtFault_;
  std::optional<Error> fault_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // one segment per frame
  size_t skip_ = 0;                // depth inside a skipped container
  Scalar scalar_ = Scalar::None;   // a string or number that arrives in parts
  // One buffer serves both uses because on_key empties it before the member's value begins.
  std::string text_;               // its bytes so far, or the key's
};

bj::parse_options options() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  // Otherwise the parser would reject the bytes that replaceInvalidUtf8 is there to replace.
  o.allow_invalid_utf8 = true;
  o.allow_comments = false;
  o.allow_trailing_commas = false;
  return o;
}

// Counts lines and columns of what the parser consumed, for syntax errors.
class Position {
 public:
  void advance(std::string_view consumed) {
    for (char c : consumed) {
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }
  std::string text() const {
    return "near line " + std::to_string(line_) + ", column " + std::to_string(column_);
  }

 private:
  size_t line_ = 1;
  size_t column_ = 1;
};

Error syntaxError(const ErrorCode& ec, const Position& pos) {
  if (ec == bj::error::incomplete) return Error("unexpected end of input");
  if (ec == bj::error::too_deep) {
    return Error("nesting deeper than " + std::to_string(kMaxDepth) + " levels " + pos.text());
  }
  return Error(ec.message() + " " + pos.text());
}

}  // namespace

// i walks the bytes of name while the loop walks key, and one key letter may use up one, two or
// three bytes: the KELVIN SIGN followed by "ind" matches "kind" with six bytes.
bool keyMatchesFolded(std::string_view name, std::string_view key) {
  size_t i = 0;
  for (char k : key) {
    if (i >= name.size()) return false;
    char lk = asciiLower(k);
    if (asciiLower(name[i]) == lk && static_cast<unsigned char>(name[i]) < 0x80) {
      ++i;
      continue;
    }
    // The only characters outside ASCII whose simple case folding meets an
    // ASCII letter.
    if (lk == 'k' && name.substr(i, 3) == "\u212A") {
      i += 3;
      continue;
    }
    if (lk == 's' && name.substr(i, 2) == "\u017F") {
      i += 2;
      continue;
    }
    return false;
  }
  // Leftover bytes mean a longer name: "pids" does not select "pid".
  return i == name.size();
}

Result<void> parseDocument(std::string_view text, const Tree& tree, ValueSink& sink) {
  bj::basic_parser<Checker> parser(options(), tree, sink, false);
  Position pos;
  ErrorCode ec;
  // The first argument, false, says that no more input follows, so an unfinished value is an error
  // here.
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  pos.advance(text.substr(0, n));
  if (ec) return syntaxError(ec, pos);
  // The parser doesn't judge what follows the value, so the rest is tested here. pos moves on only
  // after a byte has passed, so the fault names the place of the first foreign byte.
  for (char c : text.substr(n)) {
    if (!isSpace(c)) return Error("extra data after the value " + pos.text());
    pos.advance(std::string_view(&c, 1));
  }
  if (parser.handler().fault()) return *parser.handler().fault();
  return {};
}

// Keeps the Boost.JSON parser out of the header. Here Checker is told to stop at the first type
// fault.
struct StreamParser::Impl {
  Impl(const Tree& tree, ValueSink& sink) : parser(options(), tree, sink, true) {}
  bj::basic_parser<Checker> parser;
  Position pos;
};

StreamParser::StreamParser(const Tree& tree, ValueSink& sink)
    : impl_(std::make_unique<Impl>(tree, sink)) {}

// Defined here because unique_ptr can delete Impl only where that type is complete.
StreamParser::~StreamParser() = default;

Result<bool> StreamParser::feed(std::string_view data) {
  ErrorCode ec;
  // With true as first argument a cut in mid-value is no error: the parser suspends and resumes
  // with the next piece.
  size_t n = impl_->parser.write_some(true, data.data(), data.size(), ec);
  impl_->pos.advance(data.substr(0, n));
  // Looked at before ec, because typeFault stops the parser with a placeholder code whose message
  // says nothing about the fault.
  if (impl_->parser.handler().fault()) return *impl_->parser.handler().fault();
  if (ec) return syntaxError(ec, impl_->pos);
  return impl_->parser.done();
}

Result<void> StreamParser::finish() {
  if (impl_->parser.done()) return {};
  ErrorCode ec;
  // An empty last write with false tells the parser that the input is over. That completes a
  // top-level number such as 12, which could have grown until now, and makes an object still open
  // an "unexpected end of input".
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (impl_->parser.handler().fault()) return *impl_->parser.handler().fault();
  if (ec) return syntaxError(ec, impl_->pos);
  return {};
}

}  // namespace mervane::typedjson
