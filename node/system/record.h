// The record of what `mervane-node enable` changed, per route, so that
// `disable` undoes exactly that: kept as JSON in /var/lib/mervane/node.json.
//
// For each file a route changed: the keys it set and the values they had
// before and after (node/documents/document.h), and the file's text before
// the route's first change and after its last, so that a file nobody else
// has changed since is given back byte for byte.
//
// node.json is 0600 and holds the keys and values alone: each text is a
// private copy, <state>/texts/<sha-256 of the text>, named in node.json by
// its digest, with the owner of the file it came from and at most its
// mode (never more than 0600), in a directory of mode 0700. A copy no route
// names any more goes when the record is written. Records of earlier
// versions, with the texts inline, are read as they are and written anew
// in this form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "node/documents/document.h"

namespace mervane::node {

class Transaction;

struct FileChanges {
  std::string file;                   // the configuration file, as its path is named
  std::vector<Change> changes;        // in the order they were made
  std::optional<std::string> before;  // the text before (nothing: there was no file)
  std::optional<std::string> after;   // the text the route left (nothing: not known)
};

struct RouteRecord {
  std::vector<FileChanges> files;
  std::vector<std::string> created;  // files enable made that were not there before
  FileChanges& in(const std::string& file);
};

struct Record {
  std::map<std::string, RouteRecord> routes;  // by route name
};

// The record in text (read from path); an empty one for no text. Errors:
// "<path>: ..." for a record that cannot be read back.
Result<Record> parseRecord(const std::optional<std::string>& text, const std::string& path);

// The record at path, read without the lock: it is only ever replaced whole.
Result<Record> readRecord(const std::string& path);

// The record at path as this run sees it.
Result<Record> readRecord(Transaction& tx, const std::string& path);

// The directory of the record's private copies of the files' texts
// (<the record's directory>/texts, 0700).
std::string recordTextsDir(const std::string& recordPath);

// Writes the record within the run; an empty record removes the file.
Result<void> writeRecord(Transaction& tx, const std::string& path, const Record& record);

}  // namespace mervane::node
