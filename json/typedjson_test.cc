#include "json/typedjson.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace mervane::typedjson {
namespace {

// A small tree with one node of every kind, in the form the generated trees
// have (json/ocitypes.cc): nodes, fields and key text linked by index.
enum : std::uint16_t {
  kStr,
  kBool,
  kI8,
  kU16,
  kI32,
  kI64,
  kU64,
  kAny,
  kList,
  kTags,
  kNested,
  kNestedList,
  kRootNode,
};
constexpr Node kNodes[] = {
    {.kind = Kind::String},
    {.kind = Kind::Bool},
    {.kind = Kind::Int, .bits = 8, .isSigned = true},
    {.kind = Kind::Int, .bits = 16, .isSigned = false},
    {.kind = Kind::Int, .bits = 32, .isSigned = true},
    {.kind = Kind::Int, .bits = 64, .isSigned = true},
    {.kind = Kind::Int, .bits = 64, .isSigned = false},
    {.kind = Kind::Any},
    {.kind = Kind::Array, .elem = kI32},
    {.kind = Kind::Map, .elem = kStr},
    {.kind = Kind::Object, .fieldsBegin = 0, .fieldsEnd = 2},
    {.kind = Kind::Array, .elem = kNested},
    {.kind = Kind::Object, .fieldsBegin = 2, .fieldsEnd = 13},
};
static_assert(std::size(kNodes) == kRootNode + 1);
constexpr char kKeys[] =
    "sevenks"
    "nameflagi8u16i64u64listtagsanynestedobjects";
constexpr Field kFields[] = {
    {0, 5, kU16},          // seven
    {5, 2, kStr},          // ks
    {7, 4, kStr},          // name
    {11, 4, kBool},        // flag
    {15, 2, kI8},          // i8
    {17, 3, kU16},         // u16
    {20, 3, kI64},         // i64
    {23, 3, kU64},         // u64
    {26, 4, kList},        // list
    {30, 4, kTags},        // tags
    {34, 3, kAny},         // any
    {37, 6, kNested},      // nested
    {43, 7, kNestedList},  // objects
};
static_assert(43 + 7 == sizeof kKeys - 1);
constexpr Tree kRoot{kNodes, kFields, kKeys, kRootNode};

// Records every reported value as "<event> <path>[=<value>]", path segments
// joined with "/".
class Recorder : public ValueSink {
 public:
  // In the order of the calls, so comparing the vector checks sequence and content together.
  std::vector<std::string> events;

  // The top-level path is empty, which leaves "null " with its trailing space.
  void onNull(Path path) override { events.push_back("null " + join(path)); }
  void onString(Path path, std::string_view value) override {
    events.push_back("string " + join(path) + "=" + std::string(value));
  }
  void onSigned(Path path, std::int64_t value) override {
    events.push_back("signed " + join(path) + "=" + std::to_string(value));
  }
  void onUnsigned(Path path, std::uint64_t value) override {
    events.push_back("unsigned " + join(path) + "=" + std::to_string(value));
  }
  // The length follows a space rather than "=", which sets it apart from a value: "end list 2".
  void onArrayEnd(Path path, std::size_t length) override {
    events.push_back("end " + join(path) + " " + std::to_string(length));
  }

 private:
  static std::string join(Path path) {
    std::string s;
    // The slash depends on what has been gathered so far and not on the segment, so an empty
    // member name still shows: tags and "" give "tags/".
    for (const std::string& seg : path) s.append(s.empty() ? "" : "/").append(seg);
    return s;
  }
};

// A document that must be accepted and the full list of events it must cause. Since the lists are
// compared whole, an event too many fails just like a missing one.
struct EventCase {
  std::string name;
  std::string doc;
  std::vector<std::string> want;
};

// Built once and shared by the whole-text and the byte-by-byte test. Some literals are split after
// a \x escape because the escape would otherwise swallow a following letter such as b or c as a
// further hex digit. The NUL is added as a one-character std::string, since a plain literal would
// end there.
const std::vector<EventCase>& eventCases() {
  static const std::vector<EventCase> cases = {
      {"top-level null", "null", {"null "}},
      {"empty object", " {} ", {}},
      {"every kind",
       R"({"name":"a","flag":true,"i8":-5,"u16":7,"list":[1,-2],"tags":{"t":"v"},"nested":{"seven":7,"ks":"x"}})",
       {"string name=a", "signed i8=-5", "unsigned u16=7", "signed list/0=1", "signed list/1=-2",
        "end list 2", "string tags/t=v", "unsigned nested/seven=7", "string nested/ks=x"}},
      {"keys in another case fill their field under the table's key",
       R"({"NAME":"a","Name":"b","nAmE":"c","NESTED":{"SEVEN":1,"KS":"d"}})",
       {"string name=a", "string name=b", "string name=c", "unsigned nested/seven=1",
        "string nested/ks=d"}},
      {"kelvin sign and long s fold to k and s",
       "{\"nested\":{\"\u212A\u017F\":\"a\",\"k\u017F\":\"b\",\"\u212As\":\"c\",\"K\u017F\":\"d\"}"
       "}",
       {"string nested/ks=a", "string nested/ks=b", "string nested/ks=c", "string nested/ks=d"}},
      {"other non-ASCII letters do not fold", "{\"nam\u00e9\":\"a\",\"n\u0430me\":\"b\"}", {}},
      {"repeated keys are reported again in order",
       R"({"name":"a","name":null,"name":"b","tags":{"x":"1"},"tags":null,"tags":{"y":"2"}})",
       {"string name=a", "null name", "string name=b", "string tags/x=1", "null tags",
        "string tags/y=2"}},
      {"null is reported wherever a checked value stands",
       R"({"name":null,"flag":null,"u16":null,"list":[null,3],"tags":{"a":null},"nested":null,"objects":[null]})",
       {"null name", "null flag", "null u16", "null list/0", "signed list/1=3", "end list 2",
        "null tags/a", "null nested", "null objects/0", "end objects 1"}},
      {"array elements are numbered, the end reports their number",
       R"({"objects":[{"ks":"a"},{},{"ks":"c"},null],"list":[]})",
       {"string objects/0/ks=a", "string objects/2/ks=c", "null objects/3", "end objects 4",
        "end list 0"}},
      {"undefined members are skipped whatever they hold",
       R"({"other":[1,{"name":"x","list":["y"]}],"x":"y","name":"a","y":{"z":[[[]]]}})",
       {"string name=a"}},
      {"any takes every value and reports nothing",
       R"({"any":{"name":1},"any":[1,"x",null],"any":"s","any":1.5,"any":true,"any":null,"name":"a"})",
       {"string name=a"}},
      {"map member names are data, never folded",
       "{\"tags\":{\"NAME\":\"x\",\"\u212A\":\"y\",\"\":\"z\"}}",
       {"string tags/NAME=x", "string tags/\u212A=y", "string tags/=z"}},
      {"invalid UTF-8 becomes U+FFFD byte by byte",
       "{\"name\":\"a\xff"
       "b\xed\xa0\x80"
       "c\xc0\xaf"
       "d\xf0\x9f\x98\"}",
       {"string name=a\uFFFDb\uFFFD\uFFFD\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFD"}},
      {"invalid UTF-8 in member names too",
       "{\"tags\":{\"\xfe\":\"v\"},\"nam\xe9\":\"x\"}",
       {"string tags/\uFFFD=v"}},
      {"valid UTF-8 and escapes are kept",
       R"({"name":"\u00e9\n\ud83d\ude00\u0000z"})"
       "",
       {std::string("string name=\u00e9\n\U0001F600") + std::string(1, '\0') + "z"}},
      {"signed integers at their range ends",
       R"({"i8":-128,"i8":127,"i8":-0,"i64":-9223372036854775808,"i64":9223372036854775807})",
       {"signed i8=-128", "signed i8=127", "signed i8=0", "signed i64=-9223372036854775808",
        "signed i64=9223372036854775807"}},
      {"unsigned integers at their range ends",
       R"({"u16":0,"u16":65535,"u64":18446744073709551615})",
       {"unsigned u16=0", "unsigned u16=65535", "unsigned u64=18446744073709551615"}},
      {"arrays in skipped places report no end", R"({"any":[[1]],"other":[2]})", {}},
  };
  return cases;
}

TEST(TypedJson, ReportsValuesAtCheckedPlaces) {
  for (const EventCase& c : eventCases()) {
    // New for each case, so that events do not carry over.
    Recorder rec;
    auto r = parseDocument(c.doc, kRoot, rec);
    // Ends the test at the first refused document, while a difference in the events below lets the
    // remaining cases run.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(rec.events, c.want) << c.name;
  }
}

// Fed one byte at a time, every string, key and number arrives in parts; the
// outcome must not change.
TEST(TypedJson, StreamInSingleBytesReportsTheSame) {
  for (const EventCase& c : eventCases()) {
    Recorder rec;
    StreamParser p(kRoot, rec);
    bool done = false;
    // Stops once the value is complete, since feed must not be called after that; for " {} " the
    // last space is never fed.
    for (size_t i = 0; i < c.doc.size() && !done; ++i) {
      // The one-byte string is a temporary that lives until the end of this statement, so the
      // parser must have copied what it needs by then.
      auto r = p.feed(c.doc.substr(i, 1));
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      done = *r;
    }
    // Fails if the loop ran out of bytes with the value still open.
    ASSERT_TRUE(p.finish()) << c.name;
    EXPECT_EQ(rec.events, c.want) << c.name;
  }
}

// A refused document and the complete message expected for it, position included.
struct FaultCase {
  std::string name;
  std::string doc;
  std::string want;
};

// Columns are counted in bytes from 1. In the malformed case the second line has two spaces, the
// six bytes of "name" with its quotes and one space, so the quote that should have been a colon is
// in column 10. In {"name":1} x the object fills columns 1 to 10 and the stray x is in column 12.
// The shortened number has 50 digits, of which 40 are shown.
TEST(TypedJson, DocumentFaults) {
  const std::vector<FaultCase> cases = {
      // Types, named by where they stand.
      {"top-level number", "1", "top-level value: want an object, got number"},
      {"top-level array", "[]", "top-level value: want an object, got array"},
      {"top-level string", "\"x\"", "top-level value: want an object, got string"},
      {"top-level boolean", "false", "top-level value: want an object, got boolean"},
      {"number for a string", R"({"name":1})", "name: want a string, got number"},
      {"object for a string", R"({"name":{}})", "name: want a string, got object"},
      {"string for a boolean", R"({"flag":"true"})", "flag: want a boolean, got string"},
      {"digit string for an integer", R"({"i8":"1"})",
       "i8: want a signed 8-bit integer, got string"},
      {"boolean for an integer", R"({"u16":true})",
       "u16: want an unsigned 16-bit integer, got boolean"},
      {"object for an array", R"({"list":{}})", "list: want an array, got object"},
      {"array for a map", R"({"tags":[]})", "tags: want an object, got array"},
      {"array for an object", R"({"nested":[]})", "nested: want an object, got array"},
      {"array element", R"({"list":[1,2,"3"]})",
       "list[2]: want a signed 32-bit integer, got string"},
      {"map member, name quoted", R"({"tags":{"a\"b\n":false}})",
       R"(tags["a\"b\n"]: want a string, got boolean)"},
      {"folded key named as defined", R"({"NESTED":{"Seven":"7"}})",
       "nested.seven: want an unsigned 16-bit integer, got string"},
      {"deep path", R"({"objects":[{},{"ks":[]}]})", "objects[1].ks: want a string, got array"},
      {"second occurrence of a key", R"({"name":"a","name":2})", "name: want a string, got number"},
      {"first of two type faults", R"({"name":1,"flag":1})", "name: want a string, got number"},
      // Integers, tested on their exact text.
      {"signed below range", R"({"i8":-129})", "i8: want a signed 8-bit integer, got -129"},
      {"signed above range", R"({"i8":128})", "i8: want a signed 8-bit integer, got 128"},
      {"signed 64 below range", R"({"i64":-9223372036854775809})",
       "i64: want a signed 64-bit integer, got -9223372036854775809"},
      {"signed 64 above range", R"({"i64":9223372036854775808})",
       "i64: want a signed 64-bit integer, got 9223372036854775808"},
      {"unsigned above range", R"({"u16":65536})",
       "u16: want an unsigned 16-bit integer, got 65536"},
      {"unsigned below range", R"({"u16":-1})", "u16: want an unsigned 16-bit integer, got -1"},
      {"unsigned minus zero", R"({"u16":-0})", "u16: want an unsigned 16-bit integer, got -0"},
      {"unsigned 64 above range", R"({"u64":18446744073709551616})",
       "u64: want an unsigned 64-bit integer, got 18446744073709551616"},
      {"zero fraction", R"({"i64":1.0})", "i64: want a signed 64-bit integer, got 1.0"},
      {"zero exponent", R"({"i64":1e0})", "i64: want a signed 64-bit integer, got 1e0"},
      {"capital exponent", R"({"i64":1E+2})", "i64: want a signed 64-bit integer, got 1E+2"},
      {"huge integer, text shortened", R"({"i64":)" + std::string(50, '9') + "}",
       "i64: want a signed 64-bit integer, got " + std::string(40, '9') + "..."},
      // Syntax: the whole text, before any type fault.
      {"empty", "", "unexpected end of input"},
      {"white space only", " \t\r\n", "unexpected end of input"},
      {"ends inside the value", R"({"name":"a)", "unexpected end of input"},
      {"malformed", "{\n  \"name\" \"a\"}", "syntax error near line 2, column 10"},
      {"trailing comma", R"({"name":"a",})", "syntax error near line 1, column 13"},
      {"comment", R"({/* c */})", "syntax error near line 1, column 2"},
      {"unpaired surrogate escape", R"({"name":"\ud800"})", "syntax error near line 1, column 16"},
      {"surrogate escape with a bad partner", R"({"name":"\ud800\u0041"})",
       "illegal trailing surrogate near line 1, column 18"},
      {"text after the value", "{} {}", "extra data after the value near line 1, column 4"},
      {"text after the value on a later line", "{}\n\n x",
       "extra data after the value near line 3, column 2"},
      {"syntax error after a type fault wins", R"({"name":1,"flag":tru})",
       "syntax error near line 1, column 18"},
      {"extra data after a type fault wins", R"({"name":1} x)",
       "extra data after the value near line 1, column 12"},
  };
  for (const FaultCase& c : cases) {
    Recorder rec;
    auto r = parseDocument(c.doc, kRoot, rec);
    // Asserted first, because there is an error to read only when the parse failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// Tests both sides of the limit. In the refused document {"any": takes 7 columns and the object
// uses up one level, so the 10000th bracket opens level 10001, in column 7 + 10000 = 10007.
TEST(TypedJson, NestingLimitIs10000Levels) {
  auto nest = [](size_t depth) {
    // The object itself is one level, the arrays under "any" the rest.
    return R"({"any":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // One recorder does for both parses: nothing under "any" is reported, and the events are not
  // examined.
  Recorder rec;
  EXPECT_TRUE(parseDocument(nest(10000), kRoot, rec));
  auto r = parseDocument(nest(10001), kRoot, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nesting deeper than 10000 levels near line 1, column 10007");
}

TEST(TypedJson, StreamEndsAtTheEndOfTheValue) {
  Recorder rec;
  StreamParser p(kRoot, rec);
  // Cut after the colon, so the object is open and a value is still due.
  auto r = p.feed(R"({"name":)");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The object ends in the middle of this piece. Neither the second object nor the text that is no
  // JSON may cause an event or a fault.
  r = p.feed(R"("a"} {"name":"b"} not json)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // Calling finish after a complete value is allowed and succeeds.
  EXPECT_TRUE(p.finish());
  EXPECT_EQ(rec.events, std::vector<std::string>{"string name=a"});
}

// Every row leaves its document incomplete and never calls finish, so the fault has to come from
// feed alone.
TEST(TypedJson, StreamFailsAtTheFirstFaultWithoutTheRest) {
  struct Row {
    std::string name;
    std::vector<std::string> pieces;  // all but the last are taken without fault
    std::string want;
  };
  // The unclosed string shows that a type is tested on the first part of a value. The range of
  // 1000 cannot be tested that early, as another digit might follow, so that row needs a second
  // piece.
  const std::vector<Row> rows = {
      {"top-level number, first digit", {"1"}, "top-level value: want an object, got number"},
      {"top-level string, first part", {"\"abc"}, "top-level value: want an object, got string"},
      {"top-level array, first byte", {"["}, "top-level value: want an object, got array"},
      {"wrong type inside an open object", {R"({"name":12)"}, "name: want a string, got number"},
      // Only the end of a number tells its value.
      {"integer out of range at its end",
       {R"({"i8":1000)", ","},
       "i8: want a signed 8-bit integer, got 1000"},
      {"syntax error", {"{x"}, "syntax error near line 1, column 2"},
  };
  for (const Row& c : rows) {
    Recorder rec;
    StreamParser p(kRoot, rec);
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
      auto r = p.feed(c.pieces[i]);
      // An earlier piece must be accepted without completing the value; a fault that comes too
      // soon fails here.
      ASSERT_TRUE(r && !*r) << c.name << ": piece " << i;
    }
    // The last piece has to bring the fault by itself.
    auto r = p.feed(c.pieces.back());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// Four ways to stop short: no input, white space only, an object that is not closed and a literal
// cut in the middle. They all give the same message, which carries no position.
TEST(TypedJson, StreamFinishFailsInsideTheValue) {
  for (std::string doc : {"", "  \n", R"({"name":"a")", "nul"}) {
    Recorder rec;
    StreamParser p(kRoot, rec);
    // The empty document skips feed, so finish is also tried on a parser that has seen nothing.
    if (!doc.empty()) {
      auto r = p.feed(doc);
      ASSERT_TRUE(r) << doc;
      // Without this a document that was complete after all would go unnoticed until finish.
      ASSERT_FALSE(*r) << doc;
    }
    auto r = p.finish();
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().message(), "unexpected end of input") << doc;
  }
}

// Calls the matching function directly, which allows pairs that the small tree has no key for,
// such as an empty key or one of punctuation.
TEST(TypedJson, KeyMatchesFolded) {
  struct Row {
    std::string name, key;
    bool want;
  };
  // Covers a name that is too short, one that is too long, and names whose byte count differs from
  // the key's though they match: "hoo", U+212A and "s" take 7 bytes against the 5 of "hooks".
  const std::vector<Row> rows = {
      {"ociversion", "ociVersion", true},
      {"OCIVERSION", "ociVersion", true},
      {"ociVersio", "ociVersion", false},
      {"ociVersionx", "ociVersion", false},
      {"", "", true},
      {"", "a", false},
      {"hoo\u212As", "hooks", true},
      {"\u017Feccomp", "seccomp", true},
      {"\u017FECCOMP", "seccomp", true},
      {"\u212A", "K", true},
      {"\u212A", "x", false},
      {"\u017F", "k", false},
      {"\u00e9", "e", false},
      {"DNSSEARCHLIST", "DNSSearchList", true},
      {"_", "_", true},
      {"@", "`", false},  // 0x40 and 0x60 are no letters: no case to ignore
      {"[", "{", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(keyMatchesFolded(r.name, r.key), r.want) << r.name << " vs " << r.key;
  }
}

// Holds the folding against utf8proc's Unicode 15 case folding: a character
// outside ASCII matches an ASCII letter exactly when it folds to that letter.
TEST(TypedJson, KeyFoldingAgreesWithUnicodeOnEveryCodePoint) {
  // Counts the matches because the comparisons alone would also pass if both sides said no every
  // time.
  int matches = 0;
  for (utf8proc_int32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogates are no characters of their own and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Room for foldings that give several code points, as U+00DF does with "ss".
    utf8proc_int32_t folded[8];
    int last = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &last);
    // utf8proc returns a negative number on failure, which must not be taken for "does not fold".
    ASSERT_GT(n, 0) << cp;
    utf8proc_uint8_t enc[4];
    utf8proc_ssize_t len = utf8proc_encode_char(cp, enc);
    // The encoding is not terminated by a NUL, so the length is passed along.
    std::string name(reinterpret_cast<const char*>(enc), static_cast<size_t>(len));
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      // Requiring a single code point leaves out the longer foldings: U+00DF gives two letters and
      // must match neither "s" nor any other single letter.
      bool want = n == 1 && folded[0] == letter;
      char upper = static_cast<char>(letter - 'a' + 'A');
      // The key is tried in both cases, since the letter of the key is folded as well.
      ASSERT_EQ(keyMatchesFolded(name, std::string(1, letter)), want) << std::hex << cp;
      ASSERT_EQ(keyMatchesFolded(name, std::string(1, upper)), want) << std::hex << cp;
      // Adds 1 for a match and 0 otherwise, once per letter and not once per case.
      matches += want;
    }
  }
  EXPECT_EQ(matches, 2);  // U+212A and U+017F
}

}  // namespace
}  // namespace mervane::typedjson
