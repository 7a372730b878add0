// typedjson: JSON documents read against a tree of expected types.
//
// The hook takes two JSON documents from outside, the container state and the
// bundle configuration, and both must be type-tested the way the OCI Runtime
// Specification's Go types decode them. A Tree of Nodes states the JSON type of
// every defined key at any depth; the parser (Boost.JSON's event parser, at
// most 10000 levels deep, invalid UTF-8 allowed, no comments, no trailing
// commas) walks the document against it and hands the values at checked
// places to a ValueSink. The sink alone decides what it keeps, so one
// mechanism serves every document.
//
// The rules, as Go's encoding/json applies them to the OCI types:
//  - null is accepted wherever a value stands and is reported to the sink
//    (onNull); what it means is the sink's business.
//  - An object member selects a defined field when its name equals the key
//    exactly, else when it equals the key under Unicode simple case folding
//    (ASCII letters in either case, U+212A KELVIN SIGN for k, U+017F LATIN
//    SMALL LETTER LONG S for s). Undefined members are skipped unchecked.
//    A repeated member is checked and reported again.
//  - Map member names are data: never folded, every member value checked.
//  - An integer is a number written without fraction and exponent, inside the
//    range of its node's width and sign, tested on the exact text: "-0" is a
//    signed zero and no unsigned integer; 1.0 and 1e0 are no integers.
//  - Inside strings and member names every byte that is not part of valid
//    UTF-8 becomes U+FFFD; an unpaired surrogate escape ("\ud800") is a
//    syntax error of the parser.
//
// Faults read, in lower case:
//  - syntax: the parser's text and where it stopped, e.g.
//    "syntax error near line 3, column 7", "unexpected end of input",
//    "extra data after the value near line 1, column 13";
//  - types: the place, what the node wants and what stood there, e.g.
//    "process.user.uid: want an unsigned 32-bit integer, got -1",
//    "linux.sysctl[\"vm.x\"]: want a string, got number",
//    "top-level value: want an object, got array".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervane::typedjson {

enum class Kind : std::uint8_t { String, Bool, Int, Any, Array, Map, Object };

// A type tree is static data held without pointers between its entries: its
// nodes, the fields of its objects and the text of their keys sit in three
// arrays and refer to each other by 16-bit indices and offsets, so that a
// tree compiled into the executable needs no relocation when it starts.

// No node: the elem of a node that is neither Array nor Map.
inline constexpr std::uint16_t kNoNode = 0xFFFF;

// One defined key of an object and its expected type.
struct Field {
  std::uint16_t keyAt;      // the key's first byte in the tree's keys
  std::uint16_t keyLength;  // its length
  std::uint16_t node;       // the index of its node
};

// One expected JSON type.
struct Node {
  Kind kind;
  std::uint8_t bits = 0;          // Int: 8, 16, 32 or 64
  bool isSigned = false;          // Int
  std::uint16_t elem = kNoNode;   // Array: every element; Map: every member value
  std::uint16_t fieldsBegin = 0;  // Object: the defined keys, the tree's fields
  std::uint16_t fieldsEnd = 0;    // [fieldsBegin, fieldsEnd)
};

// The arrays of one tree and its root node's index (see json/ocitypes.h).
// The indices are trusted: a tree is made by the build, not read.
struct Tree {
  std::span<const Node> nodes;
  std::span<const Field> fields;
  const char* keys;  // every key's text, one after another
  std::uint16_t root;

  const Node& rootNode() const { return nodes[root]; }
  // The node of every element or member value; nullptr for other kinds.
  const Node* elem(const Node& n) const { return n.elem == kNoNode ? nullptr : &nodes[n.elem]; }
  std::span<const Field> fieldsOf(const Node& n) const {
    return fields.subspan(n.fieldsBegin, n.fieldsEnd - n.fieldsBegin);
  }
  std::string_view key(const Field& f) const { return {keys + f.keyAt, f.keyLength}; }
  const Node& node(const Field& f) const { return nodes[f.node]; }
};

// True when a member name selects the defined key: equal apart from Unicode
// simple case folding. The keys of the type trees are ASCII.
bool keyMatchesFolded(std::string_view name, std::string_view key);

// Where a value stands: object fields by their defined key (whatever case the
// document used), map members by their member name, array elements by their
// index in decimal. Empty for the top-level value.
using Path = std::span<const std::string>;

// Receives the values found at checked places, in document order. Booleans
// are checked but not reported; nothing inside an Any node or an undefined
// member is reported. The end of every checked array is reported with its
// number of elements, so that a sink can tell an empty or shorter repeat of
// an array (whose elements may report nothing, as [] or [{}] do) from the
// earlier occurrence.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual void onNull(Path path) = 0;
  virtual void onString(Path path, std::string_view value) = 0;
  virtual void onSigned(Path path, std::int64_t value) = 0;
  virtual void onUnsigned(Path path, std::uint64_t value) = 0;
  // After the last element of the array at path; length counts every
  // element, null ones included.
  virtual void onArrayEnd(Path path, std::size_t length) = 0;
};

// Parses one whole document held in memory. The syntax of all of text is
// tested before a type fault is reported: nothing but JSON white space may
// surround the one value, and the first syntax error wins over any type
// fault. On a fault the sink may have seen some values already.
Result<void> parseDocument(std::string_view text, const Tree& tree, ValueSink& sink);

// Parses a document as it arrives in pieces and ends as soon as the value is
// complete, so a writer that keeps its end open is never waited for. The
// first fault of any kind ends the parse at once.
class StreamParser {
 public:
  StreamParser(const Tree& tree, ValueSink& sink);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Parses the next piece. Returns true once the value is complete; the rest
  // of data after it is not looked at, and feed must not be called again.
  Result<bool> feed(std::string_view data);

  // The input has ended: fails unless the value is complete.
  Result<void> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervane::typedjson
