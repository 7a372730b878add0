// The record of what `mervane-node enable` changed, per route, so that
// `disable` undoes exactly that: kept as JSON in /var/lib/mervane/node.json.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "node/document.h"

namespace mervane::node {

struct RouteRecord {
  std::string file;                  // the configuration file the changes were made in
  std::vector<Change> changes;       // in the order they were made
  std::vector<std::string> created;  // files enable made that were not there before
};

struct Record {
  std::map<std::string, RouteRecord> routes;  // by route name
};

// The record at path; an empty one when there is none. Errors: those of
// readFileIfExists, "<path>: ..." for a record that cannot be read back.
Result<Record> readRecord(const std::string& path);

// Writes the record atomically (its directory made when missing); an empty
// record removes the file.
Result<void> writeRecord(const std::string& path, const Record& record);

}  // namespace mervane::node
