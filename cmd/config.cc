#include "cmd/config.h"

#include "json/ocitypes.h"
#include "json/typedjson.h"

namespace mervane {
namespace {

// Picks root.path out of the values the configuration's type tree lets
// through. A null root is Go's nil pointer: it drops what an earlier root
// gave; a null path is a plain field left as it was.
class ConfigSink : public typedjson::ValueSink {
 public:
  explicit ConfigSink(BundleConfig& c) : c_(c) {}

  void onNull(typedjson::Path path) override {
    if (path.size() == 1 && path[0] == "root") c_.rootPath.clear();
  }

  void onString(typedjson::Path path, std::string_view value) override {
    if (path.size() == 2 && path[0] == "root" && path[1] == "path") c_.rootPath = value;
  }

  void onSigned(typedjson::Path, std::int64_t) override {}

 private:
  BundleConfig& c_;
};

}  // namespace

Result<BundleConfig> parseConfig(std::string_view text) {
  BundleConfig config;
  ConfigSink sink(config);
  if (auto r = typedjson::parseDocument(text, ocitypes::config(), sink); !r) return r.error();
  return config;
}

}  // namespace mervane
