#include "cmd/config.h"

#include <charconv>
#include <limits>

#include "json/ocitypes.h"
#include "json/typedjson.h"

namespace mervane {
namespace {

// Picks root.path and the id mappings out of the values the configuration's
// type tree lets through. A null root or linux is Go's nil pointer: it drops
// what an earlier one gave; a null path, element or member is a plain value
// left as it was; a null array is an empty one.
class ConfigSink : public typedjson::ValueSink {
 public:
  explicit ConfigSink(BundleConfig& c) : c_(c) {}

  void onNull(typedjson::Path path) override {
    if (path.size() == 1 && path[0] == "root") c_.rootPath.clear();
    if (path.size() == 1 && path[0] == "linux") {
      c_.uidMappings.clear();
      c_.gidMappings.clear();
    }
    if (auto* m = mappings(path); m != nullptr && path.size() == 2) m->clear();
  }

  void onString(typedjson::Path path, std::string_view value) override {
    if (path.size() == 2 && path[0] == "root" && path[1] == "path") c_.rootPath = value;
  }

  void onSigned(typedjson::Path, std::int64_t) override {}

  // linux.<uid|gid>Mappings[i].<member>: the type tree lets only 32-bit
  // values through here.
  void onUnsigned(typedjson::Path path, std::uint64_t value) override {
    auto* m = mappings(path);
    if (m == nullptr || path.size() != 4) return;
    size_t i = 0;
    const std::string& index = path[2];
    if (std::from_chars(index.data(), index.data() + index.size(), i).ec != std::errc()) return;
    if (i >= m->size()) m->resize(i + 1);
    const auto v = static_cast<std::uint32_t>(value);
    if (path[3] == "containerID") (*m)[i].containerID = v;
    if (path[3] == "hostID") (*m)[i].hostID = v;
    if (path[3] == "size") (*m)[i].size = v;
  }

  // The array ends with its own length: elements beyond it, left from an
  // earlier occurrence, go; elements that reported nothing ({} or null) are
  // zero.
  void onArrayEnd(typedjson::Path path, std::size_t length) override {
    if (auto* m = mappings(path); m != nullptr && path.size() == 2) m->resize(length);
  }

 private:
  // The mapping list that path lies in, or nullptr.
  std::vector<IdMapping>* mappings(typedjson::Path path) {
    if (path.size() < 2 || path[0] != "linux") return nullptr;
    if (path[1] == "uidMappings") return &c_.uidMappings;
    if (path[1] == "gidMappings") return &c_.gidMappings;
    return nullptr;
  }

  BundleConfig& c_;
};

}  // namespace

std::optional<std::uint32_t> hostIdOfRoot(const std::vector<IdMapping>& mappings) {
  for (const IdMapping& m : mappings) {
    if (m.containerID != 0 || m.size == 0) continue;
    if (m.hostID == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return m.hostID;
  }
  return std::nullopt;
}

Result<BundleConfig> parseConfig(std::string_view text) {
  BundleConfig config;
  ConfigSink sink(config);
  if (auto r = typedjson::parseDocument(text, ocitypes::config(), sink); !r) return r.error();
  return config;
}

}  // namespace mervane
