#include "node/system/transaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "base/sys.h"
#include "node/documents/formats.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<void> makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::path("mkdir", dir, ENOTDIR);
  }
  if (auto up = makeDirs(dirName(dir), mode); !up) return up;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error::path("mkdir", dir, errno);
  return {};
}

}  // namespace

Result<std::string> Transaction::target(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return Error::path("resolve", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return at;
    auto link = sys::readlink(at);
    if (!link) return Error::wrap("resolve " + path, std::move(link.error()));
    std::filesystem::path next =
        (!link->empty() && (*link)[0] == '/') ? *link : dirName(at) + "/" + *link;
    at = next.lexically_normal().string();
  }
  return Error::path("resolve", path, ELOOP);
}

Result<Transaction> Transaction::begin(const std::string& stateDir,
                                       std::vector<std::string>* lines) {
  if (auto d = makeDirs(stateDir, 0755); !d) return d.error();
  std::string lockPath = stateDir + "/node.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::path("lock", lockPath, errno);
  Fd lock(fd);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Error::path("lock", lockPath, errno);
  }
  Transaction tx(stateDir, std::move(lock));
  // A journal left behind: a run was killed between its first change and
  // its end. Its files go back to what they were before it.
  auto journal = readFileIfExists(tx.journalPath());
  if (!journal) return journal.error();
  if (*journal) {
    auto doc = parseJsonObject(**journal, tx.journalPath());
    if (!doc)
      return Error::wrap("a run of mervane-node was cut short, and its journal", doc.error());
    std::vector<Entry> entries;
    const json::value* list = doc->if_contains("files");
    if (!list || !list->is_array()) return Error(tx.journalPath() + ": no files");
    for (const auto& e : list->as_array()) {
      const json::object* o = e.if_object();
      const json::value* path = o ? o->if_contains("path") : nullptr;
      const json::value* backup = o ? o->if_contains("backup") : nullptr;
      const json::value* keep = o ? o->if_contains("keep") : nullptr;
      if (!path || !path->is_string() || !backup || !backup->is_string() || !keep ||
          !keep->is_bool()) {
        return Error(tx.journalPath() + ": an entry without path, backup and keep");
      }
      entries.push_back(
          {std::string(path->as_string()), std::string(backup->as_string()), keep->as_bool()});
    }
    lines->push_back("a run of mervane-node was cut short: putting back the files it changed");
    if (auto r = putBack(entries, lines); !r) return r.error();
    if (auto r = removeFile(tx.journalPath()); !r) return r.error();
    if (auto r = syncDir(stateDir); !r) return r.error();
  }
  return tx;
}

Transaction::~Transaction() {
  if (!done_ && lock_.valid() && !entries_.empty()) (void)rollback();
}

Result<std::optional<std::string>> Transaction::read(const std::string& path) {
  auto t = target(path);
  if (!t) return t.error();
  auto text = readFileStamped(*t);
  if (!text) return text.error();
  seen_[*t] = text->stamp;
  return std::move(text->content);
}

Result<void> Transaction::writeJournal() const {
  json::array files;
  for (const auto& e : entries_) {
    files.push_back(json::object{{"path", e.path}, {"backup", e.backup}, {"keep", e.keep}});
  }
  return replaceFile(journalPath(), writeJson(json::object{{"files", std::move(files)}}), 0600);
}

// Saves the file's old content and records the intent, the first time this
// run changes it. Returns the target path.
Result<std::string> Transaction::prepare(const std::string& path, bool keep) {
  auto t = target(path);
  if (!t) return t.error();
  auto seen = seen_.find(*t);
  if (seen == seen_.end()) {
    // A file this run has not read could hold anything: read it now.
    auto text = readFileStamped(*t);
    if (!text) return text.error();
    seen = seen_.emplace(*t, text->stamp).first;
  }
  for (const auto& e : entries_) {
    if (e.path == *t) return *t;
  }
  auto now = readFileStamped(*t);
  if (!now) return now.error();
  if (now->stamp != seen->second) {
    return Error(*t +
                 " changed since mervane-node read it (another program wrote it): nothing was "
                 "replaced; run the command again");
  }
  Entry entry{*t, "", keep};
  if (now->content) {
    std::string base = backupDir(stateDir_) + *t + "." + utcStamp();
    entry.backup = base;
    for (int n = 1;; ++n) {
      auto exists = stampOf(entry.backup);
      if (!exists) return exists.error();
      if (!exists->exists) break;
      entry.backup = base + "." + std::to_string(n);
    }
    if (auto d = makeDirs(dirName(entry.backup), 0700); !d) return d.error();
    if (auto w = replaceFile(entry.backup, *now->content, 0600); !w)
      return Error::wrap("back up " + *t, w.error());
  }
  entries_.push_back(entry);
  if (auto j = writeJournal(); !j) {
    entries_.pop_back();
    if (!entry.backup.empty()) (void)removeFile(entry.backup);
    return Error::wrap("record the change to " + *t + " before making it", j.error());
  }
  return *t;
}

Result<std::string> Transaction::write(const std::string& path, const std::string& content,
                                       mode_t mode, bool keep) {
  auto t = prepare(path, keep);
  if (!t) return t.error();
  const FileStamp& expect = seen_[*t];
  Result<void> w = expect.exists ? replaceFile(*t, content, mode, &expect)
                                 : Result<void>(replaceFile(*t, content, mode));
  if (!w) return w.error();
  auto after = stampOf(*t);
  if (!after) return after.error();
  seen_[*t] = *after;
  for (const auto& e : entries_) {
    if (e.path == *t) return e.backup;
  }
  return std::string();
}

Result<std::string> Transaction::remove(const std::string& path) {
  auto t = prepare(path, true);
  if (!t) return t.error();
  auto now = stampOf(*t);
  if (!now) return now.error();
  if (*now != seen_[*t]) {
    return Error(*t +
                 " changed since mervane-node read it (another program wrote it): nothing "
                 "was removed; run the command again");
  }
  if (auto r = removeFile(*t); !r) return r.error();
  if (auto r = syncDir(dirName(*t)); !r) return r.error();
  seen_[*t] = FileStamp{};
  for (const auto& e : entries_) {
    if (e.path == *t) return e.backup;
  }
  return std::string();
}

Result<void> Transaction::putBack(const std::vector<Entry>& entries,
                                  std::vector<std::string>* lines) {
  Result<void> first;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    Result<void> r;
    if (it->backup.empty()) {
      // There was no file: there is none to take away where it never came.
      auto now = stampOf(it->path);
      if (now && now->exists) {
        r = removeFile(it->path);
        if (r) r = syncDir(dirName(it->path));
      } else if (!now && now.error().rootErrno() != ENOENT && now.error().rootErrno() != ENOTDIR) {
        r = now.error();
      }
    } else {
      auto old = readFileIfExists(it->backup);
      if (!old) {
        r = old.error();
      } else if (!*old) {
        r = Error("the backup " + it->backup + " of " + it->path + " is gone");
      } else {
        r = replaceFile(it->path, **old, 0644);
      }
    }
    if (!r) {
      if (first) first = Error::wrap("put back " + it->path, r.error());
      continue;
    }
    if (lines && it->keep) lines->push_back("put back " + it->path);
  }
  if (!first) return first;
  // The files are as they were: their copies are of no further use.
  for (const auto& e : entries) {
    if (!e.backup.empty()) (void)removeFile(e.backup);
  }
  return {};
}

Result<void> Transaction::rollback(std::vector<std::string>* lines) {
  done_ = true;
  if (entries_.empty()) return {};
  if (auto r = putBack(entries_, lines); !r) return r;
  entries_.clear();
  if (auto r = removeFile(journalPath()); !r) return r;
  return syncDir(stateDir_);
}

Result<void> Transaction::commit() {
  if (entries_.empty()) {
    done_ = true;
    return {};
  }
  if (auto r = removeFile(journalPath()); !r) return r;
  if (auto r = syncDir(stateDir_); !r) return r;
  done_ = true;
  for (const auto& e : entries_) {
    if (!e.keep && !e.backup.empty()) (void)removeFile(e.backup);
  }
  return {};
}

}  // namespace mervane::node
