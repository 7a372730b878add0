/*
 * Feeds JSON documents to parseConfig and checks what comes back: the root path, the id mappings,
 * or the exact text of the fault. The first tests are hand-written tables of documents with their
 * expected outcome, run in a loop. The last two build their documents instead, placing a value at
 * one place of the committed type table at a time and working out the expected fault text with the
 * helpers above them. hostIdOfRoot is tested apart from parsing, on mapping lists written out in
 * C++.
 */
#include "cmd/config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ocitables.h"

namespace mervane {
namespace {

using testsupport::Place;

// Success rows stop after want, because fault defaults to false. A row that expects an error has
// to end in true, or its message would be compared with a root path.
struct Row {
  std::string name;
  std::string doc;
  std::string want;  // root.path, or the whole fault when fault is set
  bool fault = false;
};

// Has to return void, since the ASSERT macros leave a function with a plain return. A row with the
// wrong kind of outcome therefore ends the table, while a wrong text only marks the row and the
// loop goes on.
void runRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    auto got = parseConfig(r.doc);
    if (r.fault) {
      // The streamed part is evaluated only when the assertion fails, so got->rootPath is read
      // only when there is a value. The success branch relies on the same rule for got.error().
      ASSERT_FALSE(got) << r.name << ": parsed, root.path " << got->rootPath;
      EXPECT_EQ(got.error().message(), r.want) << r.name;
    } else {
      ASSERT_TRUE(got) << r.name << ": " << got.error().message();
      EXPECT_EQ(got->rootPath, r.want) << r.name;
    }
  }
}

// An absent root, a null and an empty string all parse without error and give the same empty
// rootPath. The parser leaves it to its caller to refuse that: rootfsPath turns it into its own
// error.
TEST(ParseConfig, RootPath) {
  runRows({
      {"relative path", R"({"root":{"path":"rootfs"}})", "rootfs"},
      {"readonly is decoded too", R"({"root":{"path":"/r","readonly":true}})", "/r"},
      {"top-level null", "null", ""},
      {"no root", R"({"ociVersion":"1.3.0"})", ""},
      {"root null", R"({"root":null})", ""},
      {"root empty", R"({"root":{}})", ""},
      {"path null", R"({"root":{"path":null}})", ""},
      {"path empty", R"({"root":{"path":""}})", ""},
      {"keys in another case", R"({"Root":{"PATH":"r"}})", "r"},
      {"undefined keys ignored whatever they hold",
       R"({"root":{"path":"r","extra":[1,{}]},"x-vendor":{"root":{"path":5}}})", "r"},
      {"white space around the value", " \n\t{\"root\":{\"path\":\"r\"}}\r\n ", "r"},
  });
}

// A repeated object is merged into what the earlier one left, not put in its place: "path":"a"
// followed by a root with only readonly still gives "a". Null acts by level: on path it changes
// nothing, on root it clears the whole object, so a third root starts from empty. A type fault
// counts wherever it stands, even if a later occurrence would have replaced the value.
TEST(ParseConfig, RepeatedKeys) {
  runRows({
      {"objects merge", R"({"root":{"path":"a"},"root":{"readonly":true}})", "a"},
      {"later path wins", R"({"root":{"path":"a","path":"b"}})", "b"},
      {"a later null path leaves the path", R"({"root":{"path":"a"},"root":{"path":null}})", "a"},
      {"a later null root removes the root", R"({"root":{"path":"a"},"root":null})", ""},
      {"a root after a null root starts empty",
       R"({"root":{"path":"a"},"root":null,"root":{"readonly":false}})", ""},
      {"exact and folded key land in one field", R"({"root":{"path":"a"},"ROOT":{"Path":"b"}})",
       "b"},
      {"a type fault in a later occurrence", R"({"root":{"path":"a"},"root":{"path":1}})",
       "root.path: want a string, got number", true},
      {"a type fault in an earlier occurrence", R"({"root":{"path":1},"root":{"path":"a"}})",
       "root.path: want a string, got number", true},
  });
}

// Lines and columns count from 1. In the row with a second object the first one fills columns 1 to
// 21 and a blank is column 22, so the fault names column 23, the first character that is not white
// space. In the row with both faults, column 27 is the bracket after the stray comma; the number
// at root.path comes earlier but is not reported, so syntax is settled for the whole text before
// types are.
TEST(ParseConfig, Syntax) {
  runRows({
      {"empty file", "", "unexpected end of input", true},
      {"white space only", "\n", "unexpected end of input", true},
      {"ends inside the value", R"({"root":{"path":"r"})", "unexpected end of input", true},
      {"a second object after the value", R"({"root":{"path":"r"}} {})",
       "extra data after the value near line 1, column 23", true},
      {"any text after the value", "{\"root\":{\"path\":\"r\"}}\nx",
       "extra data after the value near line 2, column 1", true},
      {"a syntax error after a type fault wins", R"({"root":{"path":1},"x":[1,]})",
       "syntax error near line 1, column 27", true},
      {"top-level array", "[]", "top-level value: want an object, got array", true},
      {"top-level string", R"("rootfs")", "top-level value: want an object, got string", true},
  });
}

// Fault paths join members with dots, give array elements as [0] and map members as ["b"]. Keys
// appear in the spelling of the type definition, not of the document: dnssearchlist is reported as
// DNSSearchList. After "got" comes the number as written when an integer was wanted but the number
// does not fit, as in 1.5 or -1, and otherwise the name of the JSON type.
TEST(ParseConfig, TypesAnywhereInTheConfiguration) {
  runRows({
      // Parts the hook never uses are tested all the same.
      {"negative uid", R"({"process":{"user":{"uid":-1}},"root":{"path":"r"}})",
       "process.user.uid: want an unsigned 32-bit integer, got -1", true},
      {"string for a boolean", R"({"root":{"path":"r","readonly":"yes"}})",
       "root.readonly: want a boolean, got string", true},
      {"hook timeout as a fraction", R"({"hooks":{"createRuntime":[{"path":"/h","timeout":1.5}]}})",
       "hooks.createRuntime[0].timeout: want a signed 64-bit integer, got 1.5", true},
      {"file mode written as octal text", R"({"linux":{"devices":[{"fileMode":"0666"}]}})",
       "linux.devices[0].fileMode: want an unsigned 32-bit integer, got string", true},
      {"file mode in decimal", R"({"linux":{"devices":[{"fileMode":438}]}})", ""},
      {"annotations hold strings", R"({"annotations":{"a":"1","b":2}})",
       "annotations[\"b\"]: want a string, got number", true},
      // One sample in every platform section.
      {"linux", R"({"linux":{"resources":{"memory":{"limit":"1g"}}}})",
       "linux.resources.memory.limit: want a signed 64-bit integer, got string", true},
      {"linux map member", R"({"linux":{"timeOffsets":{"boottime":{"secs":1.5}}}})",
       "linux.timeOffsets[\"boottime\"].secs: want a signed 64-bit integer, got 1.5", true},
      {"windows", R"({"windows":{"resources":{"cpu":{"affinity":[{"mask":1},{"group":-1}]}}}})",
       "windows.resources.cpu.affinity[1].group: want an unsigned 32-bit integer, got -1", true},
      {"windows key beginning with capitals", R"({"windows":{"network":{"dnssearchlist":"a"}}})",
       "windows.network.DNSSearchList: want an array, got string", true},
      {"solaris", R"({"solaris":{"anet":[{"linkname":0}]}})",
       "solaris.anet[0].linkname: want a string, got number", true},
      {"vm, hwConfig as the prose writes it", R"({"vm":{"hwConfig":{"irqs":[1,true]}}})",
       "vm.hwconfig.irqs[1]: want an unsigned 32-bit integer, got boolean", true},
      {"zos", R"({"zos":{"namespaces":{"type":"pid"}}})",
       "zos.namespaces: want an array, got object", true},
      {"freebsd", R"({"freebsd":{"jail":{"allow":{"mount":["a",1]}}}})",
       "freebsd.jail.allow.mount[1]: want a string, got number", true},
      // Case folding reaches nested fields, Unicode's own folds included.
      {"kelvin sign for k", "{\"hoo\u212As\":{\"prestart\":[{\"path\":1}]}}",
       "hooks.prestart[0].path: want a string, got number", true},
      {"long s for s", "{\"linux\":{\"\u017Feccomp\":{\"defaultErrnoRet\":-1}}}",
       "linux.seccomp.defaultErrnoRet: want an unsigned 64-bit integer, got -1", true},
      // What is accepted everywhere.
      {"null anywhere counts as absent",
       R"({"process":null,"linux":{"resources":null,"sysctl":{"a":null}},"mounts":[null],"hooks":{"prestart":[null,{"path":null}]},"root":{"path":"r"}})",
       "r"},
      {"credentialSpec takes any value",
       R"({"windows":{"credentialSpec":[1,"x",{"a":null}]},"windows":{"credentialSpec":5}})", ""},
      {"map member names are free", R"({"annotations":{"ROOT":"x","":"y"},"root":{"path":"r"}})",
       "r"},
  });
}

// Configurations as runtimes write them.
TEST(ParseConfig, RuntimeGeneratedConfigurations) {
  for (const char* file :
       {"runc-spec-config.json", "runc-rootless-spec-config.json", "crun-spec-config.json"}) {
    auto got = parseConfig(testsupport::readFile(std::string(MERVANE_TEST_DATA_DIR) + "/" + file));
    // Ends the test at the first file that fails to parse, because the next line reads a value
    // that would not be there.
    ASSERT_TRUE(got) << file << ": " << got.error().message();
    EXPECT_EQ(got->rootPath, "rootfs") << file;
  }
}

// The id mappings as "containerID:hostID:size" lists, uid then gid.
std::string mappingsText(const BundleConfig& c) {
  // An entry adds at least "0:0:0" to s, so s is empty only before the first one and commas fall
  // between entries alone. An empty list gives "[]". Comparing text rather than structs makes a
  // failure print both lists in full.
  auto list = [](const std::vector<IdMapping>& ms) {
    std::string s;
    for (const IdMapping& m : ms) {
      s.append(s.empty() ? "" : ",")
          .append(std::to_string(m.containerID) + ":" + std::to_string(m.hostID) + ":" +
                  std::to_string(m.size));
    }
    return "[" + s + "]";
  };
  return list(c.uidMappings) + " " + list(c.gidMappings);
}

// Repeated arrays merge by index, and the last one sets the length. In the element by element row
// the first array leaves 0:5:1 and 0:6:0; the repeat sets containerID 3 on the first, changes
// nothing in the second with {}, and appends 0:0:9. A shorter repeat cuts the list but still
// merges into what stays, so hostID 5 survives beside the new size 1.
TEST(ParseConfig, IdMappings) {
  struct MappingRow {
    std::string name, doc, want;
  };
  const std::vector<MappingRow> rows = {
      {"absent", R"({"linux":{}})", "[] []"},
      {"both",
       R"({"linux":{"uidMappings":[{"containerID":0,"hostID":1000,"size":1},)"
       R"({"containerID":1,"hostID":100000,"size":65536}],)"
       R"("gidMappings":[{"containerID":0,"hostID":4294967295,"size":4294967295}]}})",
       "[0:1000:1,1:100000:65536] [0:4294967295:4294967295]"},
      {"mount mappings are not the container's",
       R"({"mounts":[{"destination":"/m","uidMappings":[{"containerID":0,"hostID":7,"size":1}]}]})",
       "[] []"},
      {"keys in another case", R"({"LINUX":{"UIDMAPPINGS":[{"HOSTID":5,"Size":1}]}})",
       "[0:5:1] []"},
      {"empty and null elements count", R"({"linux":{"gidMappings":[{},null,{"size":2}]}})",
       "[] [0:0:0,0:0:0,0:0:2]"},
      {"null members leave the value", R"({"linux":{"uidMappings":[{"hostID":5,"hostID":null}]}})",
       "[0:5:0] []"},
      {"a repeat merges element by element",
       R"({"linux":{"uidMappings":[{"hostID":5,"size":1},{"hostID":6}]},)"
       R"("linux":{"uidMappings":[{"containerID":3},{},{"size":9}]}})",
       "[3:5:1,0:6:0,0:0:9] []"},
      {"a shorter repeat drops the rest",
       R"({"linux":{"uidMappings":[{"hostID":5},{"hostID":6}],"uidMappings":[{"size":1}]}})",
       "[0:5:1] []"},
      {"an empty repeat empties", R"({"linux":{"uidMappings":[{"hostID":5}],"uidMappings":[]}})",
       "[] []"},
      {"a null array empties", R"({"linux":{"gidMappings":[{"hostID":5}],"gidMappings":null}})",
       "[] []"},
      {"a null linux drops both",
       R"({"linux":{"uidMappings":[{"hostID":5}],"gidMappings":[{"hostID":6}]},"linux":null})",
       "[] []"},
  };
  for (const MappingRow& r : rows) {
    auto got = parseConfig(r.doc);
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(mappingsText(*got), r.want) << r.name;
  }
  // A type fault in a mapping fails as any other.
  auto bad = parseConfig(R"({"linux":{"uidMappings":[{"hostID":-1}]}})");
  // error() is read just below, so a document that parses has to end the test here.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "linux.uidMappings[0].hostID: want an unsigned 32-bit integer, got -1");
}

// Ids are unsigned, so a mapping covers container id 0 only if it starts at 0 and has a size above
// 0. {1, 100000, 65536} covers ids 1 to 65536 and is passed over. The list is taken in order, so
// of two mappings that fit, host id 7 wins over 8. Host id 4294967295 counts as no mapping; it is
// the value of (uid_t)-1, which chown reads as "leave unchanged".
TEST(HostIdOfRoot, FirstMappingThatCoversContainerIdZero) {
  struct HostRow {
    std::string name;
    std::vector<IdMapping> mappings;
    // Host id 0 is a real answer, so "no mapping" needs a value of its own; an optional holding 0
    // never equals nullopt.
    std::optional<std::uint32_t> want;
  };
  const std::vector<HostRow> rows = {
      {"none", {}, std::nullopt},
      {"id 0 mapped", {{0, 100000, 65536}}, 100000},
      {"id 0 mapped alone", {{0, 1000, 1}}, 1000},
      {"id 0 mapped to host 0", {{0, 0, 4294967295}}, 0},
      {"id 0 mapped after another range", {{1, 100000, 65536}, {0, 1000, 1}}, 1000},
      {"id 0 not mapped", {{1, 100000, 65536}}, std::nullopt},
      {"size 0 maps nothing", {{0, 100000, 0}}, std::nullopt},
      {"the first of two wins", {{0, 7, 1}, {0, 8, 1}}, 7},
      {"host id 4294967295", {{0, 4294967295, 1}}, std::nullopt},
  };
  for (const HostRow& r : rows) EXPECT_EQ(hostIdOfRoot(r.mappings), r.want) << r.name;
}

// Configurations as runtimes write them: the rootless one maps id 0.
TEST(ParseConfig, RuntimeGeneratedMappings) {
  auto got = parseConfig(testsupport::readFile(std::string(MERVANE_TEST_DATA_DIR) +
                                               "/runc-rootless-spec-config.json"));
  ASSERT_TRUE(got) << got.error().message();
  // One mapping in each list, for a single id: container id 0 to host id 0, size 1.
  EXPECT_EQ(mappingsText(*got), "[0:0:1] [0:0:1]");
}

// The cases below come from the committed type table itself, so that every
// key it defines is exercised.

std::string toString(__int128 v) {
  // The digit loop does not run for 0 and would leave an empty string.
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating the lowest __int128 would overflow, so the number is moved one towards zero, negated,
  // and the one is added back in unsigned arithmetic. For -5 that is -(-4) = 4, then 5.
  unsigned __int128 m = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : v;
  std::string s;
  // Digits come out lowest first, so each goes in at the front: 128 grows as "8", "28", "128".
  for (; m > 0; m /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
  return neg ? "-" + s : s;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold for bytes
  // above 127; the cast to unsigned char avoids them. s is a copy, so the caller's key is
  // unchanged.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives the words that follow "want " in a fault, article included, such as "an unsigned 32-bit
// integer" for a node with signed false and bits 32. A node of type any would come out as "an
// object", but the tests never expect a fault there, so its result is not used in a passing run.
std::string want(const boost::json::object& node) {
  std::string type = testsupport::nodeType(node);
  if (type == "int") {
    return std::string(node.at("signed").as_bool() ? "a signed " : "an unsigned ") +
           std::to_string(node.at("bits").as_int64()) + "-bit integer";
  }
  if (type == "string") return "a string";
  if (type == "bool") return "a boolean";
  if (type == "array") return "an array";
  return "an object";  // object, map
}

// Puts numbers at both ends of the range, and one step beyond, into every integer place that the
// table yields, with the limits worked out from the bits and signed members of the node.
TEST(ParseConfig, EveryIntegerAtItsRangeEnds) {
  auto table = testsupport::loadTypeTable("oci-config-1.3.0-types.json");
  int tested = 0;
  for (const Place& p : testsupport::tablePlaces(table, false)) {
    if (testsupport::nodeType(*p.node) != "int") continue;
    ++tested;
    const int bits = static_cast<int>(p.node->at("bits").as_int64());
    const bool isSigned = p.node->at("signed").as_bool();
    // The shifts and the steps past the limits need more than 64 bits. For an unsigned 64-bit
    // field, one << 64 is undefined in a 64-bit type, and max + 1 would not fit; for a signed one,
    // neither min - 1 nor max + 1 would.
    const __int128 one = 1;
    const __int128 min = isSigned ? -(one << (bits - 1)) : 0;
    const __int128 max = isSigned ? (one << (bits - 1)) - 1 : (one << bits) - 1;
    struct Value {
      std::string text;
      bool ok;
    };
    // The last three rows are about how a number is written, not its size. -0 is accepted by
    // signed fields only, and 1.0 and 1e0 are refused although both equal 1.
    const std::vector<Value> values = {
        {toString(min), true},
        {toString(max), true},
        {toString(min - 1), false},
        {toString(max + 1), false},
        {"-0", isSigned},
        {"1.0", false},
        {"1e0", false},
    };
    for (const Value& v : values) {
      std::string doc = p.document(v.text);
      auto got = parseConfig(doc);
      if (v.ok) {
        EXPECT_TRUE(got) << doc << ": " << got.error().message();
      } else {
        ASSERT_FALSE(got) << doc;
        // The fault repeats the number exactly as the document wrote it, so v.text serves as the
        // expected text: 1e0 is reported as 1e0, not as 1.
        EXPECT_EQ(got.error().message(), p.name() + ": want " + want(*p.node) + ", got " + v.text)
            << doc;
      }
    }
  }
  // Guards against a loop that tests too little: a table that yields no integer places would
  // otherwise pass. The number has to follow whenever the table gains or loses such a place.
  EXPECT_EQ(tested, 101);
}

TEST(ParseConfig, EveryKeyHasItsType) {
  auto table = testsupport::loadTypeTable("oci-config-1.3.0-types.json");
  int tested = 0;
  for (const Place& p : testsupport::tablePlaces(table, true)) {
    ++tested;
    const std::string type = testsupport::nodeType(*p.node);
    // One sample of every JSON type, with true standing for both booleans. 0 lies in the range of
    // signed and unsigned fields alike, so only the type can make it fail.
    for (const char* value : {"null", "{}", "[]", "\"x\"", "true", "0"}) {
      // Which JSON type the value is, and whether the key takes it.
      const std::string v = value;
      // null also falls through to "number" here. That does no harm, because ok is true for null
      // and got is used only in expected faults.
      std::string got = v == "{}"      ? "object"
                        : v == "[]"    ? "array"
                        : v == "\"x\"" ? "string"
                        : v == "true"  ? "boolean"
                                       : "number";
      // null and places of type any are settled first; after that a value passes only if its JSON
      // type matches. Objects and maps both take a JSON object, and an empty one does not run into
      // the type of any member.
      bool ok = v == "null" || type == "any" || (type == "object" && got == "object") ||
                (type == "map" && got == "object") || (type == "array" && got == "array") ||
                (type == "string" && got == "string") || (type == "bool" && got == "boolean") ||
                (type == "int" && got == "number");
      // The key as the table writes it, and upper-cased: both reach the field.
      for (auto fold : {static_cast<std::string (*)(std::string)>(nullptr), &upper}) {
        std::string doc = p.document(v, fold);
        auto r = parseConfig(doc);
        if (ok) {
          EXPECT_TRUE(r) << doc << ": " << r.error().message();
        } else {
          ASSERT_FALSE(r) << doc;
          // p.name() is not folded, so both spellings expect the same message: an upper-cased key
          // is still reported as the table writes it.
          EXPECT_EQ(r.error().message(), p.name() + ": want " + want(*p.node) + ", got " + got)
              << doc;
        }
      }
    }
  }
  // Counts places, not documents; each place is parsed twelve times, with six values in two
  // spellings.
  EXPECT_EQ(tested, 319);
}

}  // namespace
}  // namespace mervane
