#include "node/system/transaction.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>

#include "base/sys.h"
#include "node/documents/formats.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

std::string utcStamp(const char* format = "%Y%m%dT%H%M%SZ") {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The directory a path names as the kernel resolves it (links followed,
// ".." taken where each link leads, no /proc magic links), through the
// descriptor's own name in /proc/self/fd. ENOENT when it is not there.
Result<std::string> realDir(const std::string& dir) {
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::path("open", dir, errno);
  Fd held(fd);
  return sys::readlink("/proc/self/fd/" + std::to_string(held.get()));
}

std::string joinName(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Every directory under dir, dir first; none when it is not there.
std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> dirs;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return dirs;
  dirs.push_back(dir);
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path().string());
  }
  return dirs;
}

// What the lock file says of the run that holds it.
std::string holderText(int fd) {
  std::string text;
  char buf[256];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n > 0) text.assign(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "a run that has not said who it is" : text;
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
    // The directory as the kernel resolves it; one not there (yet) is
    // resolved as far up as there is one.
    std::string dir = dirName(at);
    std::string name = at.substr(at.rfind('/') == std::string::npos ? 0 : at.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") return Error::path("resolve", path, EISDIR);
    auto real = realDir(dir);
    if (!real) {
      int e = real.error().rootErrno();
      if (e != ENOENT) return Error::path("resolve", path, e);
      if (dir == at || dir == "/" || dir == ".") return at;
      auto up = target(dir);
      if (!up) return up.error();
      return joinName(*up, name);
    }
    std::string file = joinName(*real, name);
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return file;
      return Error::path("resolve", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return file;
    auto link = sys::readlink(file);
    if (!link) return Error::wrap("resolve " + path, std::move(link.error()));
    if (link->empty()) return Error::path("resolve", path, ENOENT);
    // Relative to the directory the link is in, as the kernel takes it:
    // its ".." are resolved from there by the next round, not cut as text.
    at = (*link)[0] == '/' ? *link : joinName(*real, *link);
  }
  return Error::path("resolve", path, ELOOP);
}

namespace {

void onAlarm(int) {}

// flock(LOCK_EX) that gives up after seconds (EINTR then): the wait stays
// the kernel's, a waiter the lock's holder and /proc/locks can see, and is
// cut by a timer's SIGALRM, delivered without SA_RESTART.
int flockWithin(int fd, int seconds) {
  struct sigaction quiet = {}, old = {};
  quiet.sa_handler = onAlarm;
  sigemptyset(&quiet.sa_mask);
  if (::sigaction(SIGALRM, &quiet, &old) != 0) return -1;
  struct itimerval timer = {}, before = {};
  timer.it_value.tv_sec = seconds;
  timer.it_interval.tv_sec = 1;  // again, should a signal come before the wait began
  ::setitimer(ITIMER_REAL, &timer, &before);
  int rc = ::flock(fd, LOCK_EX);
  int e = errno;
  ::setitimer(ITIMER_REAL, &before, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  errno = e;
  return rc;
}

}  // namespace

Result<Fd> Transaction::lock(const std::string& stateDir, const BeginOptions& options) {
  std::string lockPath = stateDir + "/node.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::path("lock", lockPath, errno);
  Fd lock(fd);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.lockTimeoutSeconds);
  bool told = false;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::path("lock", lockPath, errno);
    std::string who = holderText(lock.get());
    auto left =
        std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error("another run of mervane-node holds " + lockPath + " (" + who + "): waited " +
                   std::to_string(options.lockTimeoutSeconds) +
                   " s; run again once it has ended, or give --lock-timeout more seconds");
    }
    if (!told && options.waiting) {
      options.waiting("waiting for another run of mervane-node to end (" + who + ", holding " +
                      lockPath + "), at most " + std::to_string(options.lockTimeoutSeconds) + " s");
      told = true;
    }
    if (flockWithin(lock.get(), static_cast<int>(left.count())) == 0) break;
    if (errno != EINTR) return Error::path("lock", lockPath, errno);
  }
  // Who holds it now, for a run that waits. A lock file that cannot say so
  // still locks.
  std::string me = "pid " + std::to_string(::getpid()) + ", " + options.verb + ", since " +
                   utcStamp("%Y-%m-%dT%H:%M:%SZ") + "\n";
  if (::ftruncate(lock.get(), 0) == 0) {
    (void)!::pwrite(lock.get(), me.data(), me.size(), 0);
  }
  return lock;
}

Result<std::optional<std::string>> Transaction::holder(const std::string& stateDir) {
  std::string lockPath = stateDir + "/node.lock";
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::path("lock", lockPath, errno);
  }
  Fd lock(fd);
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return std::optional<std::string>();
  if (errno != EWOULDBLOCK) return Error::path("lock", lockPath, errno);
  std::string who = holderText(lock.get());
  // This process's own run (install's check of the node it set up).
  if (who.starts_with("pid " + std::to_string(::getpid()) + ","))
    return std::optional<std::string>();
  return std::optional<std::string>(who);
}

Result<void> Transaction::tidy(const std::string& stateDir, const std::vector<std::string>& places,
                               std::vector<std::string>* lines) {
  int fd = ::open((stateDir + "/node.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {};  // no run yet, or not the user who runs them
  Fd lock(fd);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {};  // a run is on
  std::vector<std::string> dirs = treeOf(stateDir);
  dirs.insert(dirs.end(), places.begin(), places.end());
  for (const auto& dir : dirs) {
    if (auto r = removeStaleStaging(dir, lines); !r) return r;
  }
  return {};
}

Result<Transaction> Transaction::begin(const std::string& stateDir, std::vector<std::string>* lines,
                                       const BeginOptions& options) {
  if (auto d = makeDirs(stateDir, 0700); !d) return d.error();
  auto lock = Transaction::lock(stateDir, options);
  if (!lock) return lock.error();
  Transaction tx(stateDir, std::move(*lock));
  std::vector<std::string> notes;
  // A journal left behind: a run was killed between its first change and
  // its end. Its files go back to what they were before it.
  auto journal = readFileIfExists(tx.journalPath());
  if (!journal) return journal.error();
  std::vector<Entry> entries;
  bool committedJournal = false;
  if (*journal) {
    auto doc = parseJsonObject(**journal, tx.journalPath());
    if (!doc)
      return Error::wrap("a run of mervane-node was cut short, and its journal", doc.error());
    const json::value* done = doc->if_contains("committed");
    committedJournal = done && done->is_bool() && done->as_bool();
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
      Entry entry{std::string(path->as_string()), std::string(backup->as_string()),
                  keep->as_bool()};
      const json::value* dir = o->if_contains("dir");
      if (dir && dir->is_string() && dir->as_string() == "made") {
        entry.kind = Kind::MadeDir;
      } else if (dir && dir->is_string() && dir->as_string() == "removed") {
        entry.kind = Kind::RemovedDir;
        auto number = [&](const char* key) {
          const json::value* v = o->if_contains(key);
          return v && v->is_int64() ? v->as_int64() : -1;
        };
        if (number("mode") < 0 || number("uid") < 0 || number("gid") < 0)
          return Error(tx.journalPath() + ": a removed directory without mode, uid and gid");
        entry.owner = {static_cast<uid_t>(number("uid")), static_cast<gid_t>(number("gid")),
                       static_cast<mode_t>(number("mode"))};
      } else if (dir) {
        return Error(tx.journalPath() + ": an entry whose dir is neither made nor removed");
      }
      entries.push_back(std::move(entry));
    }
  }
  // What a killed run was staging: only under the lock, where no other
  // run stages. The directories of the journal's files are among them.
  std::vector<std::string> places = treeOf(stateDir);
  places.insert(places.end(), options.places.begin(), options.places.end());
  for (const auto& e : entries) {
    places.push_back(dirName(e.path));
    if (e.kind != Kind::File) places.push_back(e.path);
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  for (const auto& dir : places) {
    if (auto r = removeStaleStaging(dir, &notes); !r) return r.error();
  }
  if (*journal && committedJournal) {
    // The run had made its change: what is left is its clean-up.
    if (auto r = removeBackups(entries, false); !r)
      return Error::wrap("finish the clean-up of a run of mervane-node", r.error());
    if (auto r = removeFile(tx.journalPath()); !r) return r.error();
    if (auto r = syncDir(stateDir); !r) return r.error();
  } else if (*journal) {
    notes.push_back("a run of mervane-node was cut short: putting back the files it changed");
    if (auto r = putBack(entries, &notes); !r) {
      if (lines) lines->insert(lines->end(), notes.begin(), notes.end());
      return Error::wrap(
          "a run of mervane-node was cut short, and putting its files back failed "
          "(its journal " +
              tx.journalPath() + " and backups are kept for the next run)",
          r.error());
    }
    // The backups before the journal: a kill in between leaves a journal
    // whose missing backups mean nothing to put back, never a backup no
    // journal names.
    if (auto r = removeBackups(entries, true); !r)
      return Error::wrap("finish the put-back of a run of mervane-node", r.error());
    if (auto r = removeFile(tx.journalPath()); !r) return r.error();
    if (auto r = syncDir(stateDir); !r) return r.error();
  }
  if (lines) lines->insert(lines->end(), notes.begin(), notes.end());
  return tx;
}

Transaction::~Transaction() {
  // A put-back that fails here leaves the journal: the next run finishes it.
  if (!done_ && lock_.valid() && journal_) (void)rollback();
  release();
}

void Transaction::release() {
  // The lock file says who holds it only while someone does (a file that
  // keeps its text, a run killed, says nothing to anyone: it is read only
  // while the lock is held).
  if (lock_.valid()) (void)!::ftruncate(lock_.get(), 0);
  lock_.reset();
}

Result<std::optional<std::string>> Transaction::read(const std::string& path) {
  auto t = target(path);
  if (!t) return t.error();
  auto text = readFileStamped(*t);
  if (!text) return text.error();
  seen_[*t] = text->stamp;
  return std::move(text->content);
}

Result<void> Transaction::writeJournal(bool committed) {
  json::array files;
  for (const auto& e : entries_) {
    json::object entry{{"path", e.path}, {"backup", e.backup}, {"keep", e.keep}};
    if (e.kind == Kind::MadeDir) entry["dir"] = "made";
    if (e.kind == Kind::RemovedDir) {
      entry["dir"] = "removed";
      entry["mode"] = e.owner.mode;
      entry["uid"] = e.owner.uid;
      entry["gid"] = e.owner.gid;
    }
    files.push_back(std::move(entry));
  }
  json::object doc{{"files", std::move(files)}};
  if (committed) doc["committed"] = true;
  journal_ = true;
  return replaceFile(journalPath(), writeJson(doc), 0600);
}

// Records the intent and then saves the file's old content, the first time
// this run changes it. Returns the target path.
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
  FileOwner like;
  if (now->content) {
    struct stat st;
    if (::stat(t->c_str(), &st) != 0) return Error::path("back up", *t, errno);
    like = {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    std::string base = backupDir(stateDir_) + *t + "." + utcStamp();
    entry.backup = base;
    for (int n = 1;; ++n) {
      auto exists = stampOf(entry.backup);
      if (!exists) return exists.error();
      if (!exists->exists) break;
      entry.backup = base + "." + std::to_string(n);
    }
  }
  // The journal first: a backup is made only once a journal names it.
  entries_.push_back(entry);
  if (auto j = writeJournal(); !j) {
    entries_.pop_back();
    return Error::wrap("record the change to " + *t + " before making it", j.error());
  }
  if (now->content) {
    Result<void> w = makeDirs(dirName(entry.backup), 0700);
    if (w) w = replaceFile(entry.backup, *now->content, like.mode, nullptr, &like);
    if (!w) {
      // Nothing changed yet. A backup that came all the same (its
      // directory's sync failed) goes; then the entry goes from the
      // journal. A backup that cannot go stays named by the journal: the
      // next run puts back what it holds, the file as it is.
      if (auto r = removeFile(entry.backup); !r) return Error::wrap("back up " + *t, w.error());
      entries_.pop_back();
      if (auto j = writeJournal(); !j) {
        return Error::wrap("back up " + *t,
                           Error(w.error().message() +
                                 "; and the journal could not drop it: " + j.error().message()));
      }
      return Error::wrap("back up " + *t, w.error());
    }
  }
  return *t;
}

Result<std::string> Transaction::write(const std::string& path, const std::string& content,
                                       mode_t mode, bool keep, const FileOwner* like) {
  auto t = prepare(path, keep);
  if (!t) return t.error();
  const FileStamp& expect = seen_[*t];
  Result<void> w = replaceFile(*t, content, mode, expect.exists ? &expect : nullptr, like);
  if (!w) return w.error();
  auto after = stampOf(*t);
  if (!after) return after.error();
  seen_[*t] = *after;
  for (const auto& e : entries_) {
    if (e.path == *t) return e.backup;
  }
  return std::string();
}

Result<std::string> Transaction::remove(const std::string& path, bool keep) {
  auto t = prepare(path, keep);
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

Result<std::vector<std::string>> Transaction::makeDir(const std::string& dir) {
  std::vector<std::string> made;
  if (dir.empty() || dir == "/" || dir == ".") return made;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return made;
    return Error::path("mkdir", dir, ENOTDIR);
  }
  auto up = makeDir(dirName(dir));
  if (!up) return up.error();
  made = std::move(*up);
  // Named before it is made: a kill in between leaves an entry whose
  // directory is not there, which the put-back passes over.
  entries_.push_back({dir, "", false, Kind::MadeDir});
  if (auto j = writeJournal(); !j) {
    entries_.pop_back();
    return Error::wrap("record the directory " + dir + " before making it", j.error());
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // An entry whose directory never came is passed over by the put-back;
    // but another program's, made in between, is not this run's.
    if (e != EEXIST) return Error::path("mkdir", dir, e);
    entries_.pop_back();
    if (auto j = writeJournal(); !j) return j.error();
    return made;
  }
  if (auto s = syncDir(dirName(dir)); !s) return s.error();
  made.push_back(dir);
  return made;
}

Result<bool> Transaction::removeDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Error::path("rmdir", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::path("rmdir", dir, ENOTDIR);
  entries_.push_back({dir,
                      "",
                      false,
                      Kind::RemovedDir,
                      {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)}});
  if (auto j = writeJournal(); !j) {
    entries_.pop_back();
    return Error::wrap("record the directory " + dir + " before removing it", j.error());
  }
  if (::rmdir(dir.c_str()) != 0) {
    int e = errno;
    // Not empty: it stays, and the entry goes (a put-back would find it there anyway).
    entries_.pop_back();
    if (e == ENOTEMPTY || e == EEXIST) return false;
    return Error::path("rmdir", dir, e);
  }
  if (auto s = syncDir(dirName(dir)); !s) return s.error();
  return true;
}

Result<void> Transaction::putBack(const std::vector<Entry>& entries,
                                  std::vector<std::string>* lines) {
  Result<void> first;
  std::vector<std::string> left;  // the made directories that stay
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    Result<void> r;
    if (it->kind == Kind::MadeDir) {
      // Its files went back before it (they came after it in the journal).
      if (::rmdir(it->path.c_str()) == 0) {
        r = syncDir(dirName(it->path));
      } else if (errno == ENOTEMPTY || errno == EEXIST) {
        // Said of the innermost: the one above it holds only that.
        bool above = std::any_of(left.begin(), left.end(), [&](const std::string& d) {
          return d.starts_with(it->path + "/");
        });
        left.push_back(it->path);
        if (lines && !above) {
          lines->push_back("left " + it->path +
                           "/: mervane-node made it in this run, but another program put files "
                           "in it meanwhile");
        }
      } else if (errno != ENOENT) {
        r = Error::path("rmdir", it->path, errno);
      }
    } else if (it->kind == Kind::RemovedDir) {
      // Made again before the files it held are put back (they came before
      // it in the journal).
      if (::mkdir(it->path.c_str(), it->owner.mode) == 0) {
        // Its mode as it was, whatever the umask took.
        if (::chmod(it->path.c_str(), it->owner.mode) != 0 ||
            ::lchown(it->path.c_str(), it->owner.uid, it->owner.gid) != 0) {
          r = Error::path("put back", it->path, errno);
        }
        if (r) r = syncDir(dirName(it->path));
        if (r && lines) lines->push_back("put back " + it->path + "/");
      } else if (errno != EEXIST) {
        r = Error::path("mkdir", it->path, errno);
      }
    } else if (it->backup.empty()) {
      // There was no file: there is none to take away where it never came.
      auto now = stampOf(it->path);
      if (now && now->exists) {
        r = removeFile(it->path);
        if (r) r = syncDir(dirName(it->path));
      } else if (!now && now.error().rootErrno() != ENOENT && now.error().rootErrno() != ENOTDIR) {
        r = now.error();
      }
    } else {
      auto old = readFileStamped(it->backup);
      if (!old) {
        r = old.error();
      } else if (!old->content) {
        // The backup is complete before its file changes: a backup the
        // journal names that never came, or that a put-back before this one
        // removed once its file was back, leaves the file as it was.
        continue;
      } else {
        struct stat st;
        if (::stat(it->backup.c_str(), &st) != 0) {
          r = Error::path("stat", it->backup, errno);
        } else {
          FileOwner like{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
          auto now = readFileIfExists(it->path);
          // A file that already has its old content (a put-back cut short
          // after it) is left as it is.
          if (now && *now && **now == *old->content) continue;
          r = replaceFile(it->path, *old->content, like.mode, nullptr, &like);
        }
      }
    }
    if (!r) {
      if (first) first = Error::wrap("put back " + it->path, r.error());
      continue;
    }
    if (lines && it->keep) lines->push_back("put back " + it->path);
  }
  return first;
}

// Removes the backups of entries (all, or those not kept). Errors: the
// first removal that failed (the others are still tried).
Result<void> Transaction::removeBackups(const std::vector<Entry>& entries, bool all) {
  Result<void> first;
  for (const auto& e : entries) {
    if (e.backup.empty() || (!all && e.keep)) continue;
    if (auto r = removeFile(e.backup); !r && first) first = r;
  }
  return first;
}

Result<void> Transaction::rollback(std::vector<std::string>* lines) {
  done_ = true;
  if (committed_ || !journal_) return {};
  // A failed put-back keeps the journal and every backup: the next run
  // finishes it.
  if (auto r = putBack(entries_, lines); !r) {
    return Error(r.error().message() + " (the journal " + journalPath() +
                 " and its backups are kept: the next run of mervane-node puts the files back "
                 "first)");
  }
  // A backup that stays keeps the journal: the next run removes it.
  if (auto r = removeBackups(entries_, true); !r) {
    if (lines) {
      lines->push_back("every file is back, but " + r.error().message() +
                       ": the next run of mervane-node removes the backups");
    }
    return {};
  }
  entries_.clear();
  if (auto r = removeFile(journalPath()); !r) return r;
  journal_ = false;
  return syncDir(stateDir_);
}

Result<void> Transaction::commit(std::vector<std::string>* lines) {
  if (!journal_) {
    done_ = true;
    return {};
  }
  // Marked committed first: a kill while the backups not kept go leaves a
  // journal the next run finishes, never a backup no journal names.
  bool dropping = false;
  for (const auto& e : entries_) dropping = dropping || (!e.keep && !e.backup.empty());
  if (dropping) {
    if (auto r = writeJournal(true); !r) return r;
    committed_ = true;
    done_ = true;
    // A backup that stays keeps the journal: the next run removes it.
    if (auto r = removeBackups(entries_, false); !r) {
      if (lines) {
        lines->push_back("the change is made, but " + r.error().message() +
                         ": the next run of mervane-node removes the backups it no longer needs");
      }
      return {};
    }
  }
  if (auto r = removeFile(journalPath()); !r) {
    if (!committed_) return r;
    return Error::wrap("the change is made, but its journal stays (the next run removes it)",
                       r.error());
  }
  committed_ = true;
  done_ = true;
  if (auto sync = syncDir(stateDir_); !sync) {
    return Error::wrap(
        "the change is made, but it may not last a power loss (after one, the "
        "next run may put the files back)",
        sync.error());
  }
  return {};
}

std::string leftBehind(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (line.starts_with("left ")) out += "; " + line;
  }
  return out;
}

}  // namespace mervane::node
