/*
 * Reads configuration files and replaces them so that a reader finds either the old content or the
 * new, never a part. replaceFile fills a new file in the target's own directory, because a rename
 * works only within one file system, then compares the caller's stamp, renames and syncs the
 * directory. The stamp comes from an earlier readFileStamped or stampOf. stagingName builds the
 * names that isStagingName parses and removeStaleStaging cleans up, so a change to the format must
 * cover both. For the readers a missing file is an empty result, not an error.
 */
#include "node/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>

#include "base/fd.h"
#include "base/sys.h"

namespace mervane::node {

namespace {

// write may take only part of the data, so each pass goes on from done. An interrupted call is
// repeated and loses nothing.
Result<void> writeAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// For pid 4321, attempt 0 and dir /etc/docker this gives /etc/docker/.mervane-node.4321.0.tmp. The
// pid later tells removeStaleStaging whether the run still lives.
std::string stagingName(const std::string& dir, int attempt) {
  return dir + "/.mervane-node." + std::to_string(::getpid()) + "." + std::to_string(attempt) +
         ".tmp";
}

// A new file beside path, opened for writing; its name in *name.
Result<Fd> createBeside(const std::string& path, mode_t mode, std::string* name) {
  for (int attempt = 0;; ++attempt) {
    *name = stagingName(dirName(path), attempt);
    // O_EXCL refuses a name that exists, even as a symlink, so another run's file is never opened;
    // the next number is tried instead.
    int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    // Numbers 0 to 101 are tried before EEXIST itself becomes the error.
    if (errno != EEXIST || attempt > 100) return Error::sys(errno);
  }
}

// Gives the unnamed file fd a staging name in dir; the name in *name.
Result<void> linkStaged(int fd, const std::string& dir, std::string* name) {
  // An unnamed file can be linked through its /proc entry without extra privileges;
  // AT_SYMLINK_FOLLOW makes linkat take the file and not the /proc link.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0;; ++attempt) {
    *name = stagingName(dir, attempt);
    // linkat cannot replace an existing file, which is why the target is reached by a staging name
    // and a rename.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0)
      return {};
    if (errno != EEXIST || attempt > 100) return Error::sys(errno);
  }
}

}  // namespace

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::vector<std::string>> listJsonFiles(const std::string& dir) {
  std::vector<std::string> files;
  // opendir opens close-on-exec; the stream is closed when d goes.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return files;
    return Error::path("open", dir, errno);
  }
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    // The size test leaves out a file called just ".json".
    if (name.size() > 5 && name.ends_with(".json")) files.push_back(dir + "/" + name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  auto fd = sys::open(path, O_RDONLY);
  if (!fd) {
    if (fd.error().rootErrno() == ENOENT) return std::optional<std::string>();
    return std::move(fd.error());
  }
  auto content = sys::readToEnd(fd->get(), path);
  if (!content) return std::move(content.error());
  return std::optional<std::string>(std::move(*content));
}

namespace {

FileStamp stampFrom(const struct stat& st) {
  return FileStamp{true,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   static_cast<long>(st.st_mtim.tv_sec),
                   static_cast<long>(st.st_mtim.tv_nsec)};
}

}  // namespace

Result<FileStamp> stampOf(const std::string& path) {
  struct stat st;
  // A missing file gives the default stamp, and two of those are equal. So a caller that found no
  // file can also have replaceFile refuse when one has appeared since.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return Error::path("stat", path, errno);
  }
  return stampFrom(st);
}

Result<FileText> readFileStamped(const std::string& path) {
  FileText text;
  auto fd = sys::open(path, O_RDONLY);
  if (!fd) {
    if (fd.error().rootErrno() == ENOENT) return text;
    return std::move(fd.error());
  }
  struct stat st;
  // The stamp is taken before the content. An edit in place during the read then differs from it
  // later, while a stamp taken afterwards could hide that edit.
  if (::fstat(fd->get(), &st) != 0) return Error::path("stat", path, errno);
  text.stamp = stampFrom(st);
  auto content = sys::readToEnd(fd->get(), path);
  if (!content) return std::move(content.error());
  text.content = std::move(*content);
  return text;
}

Result<void> replaceFile(const std::string& path, const std::string& content, mode_t mode,
                         const FileStamp* expect, const FileOwner* like) {
  auto fail = [&](std::string_view op, int e) { return Error::path(op, path, e); };
  struct stat old;
  bool exists = ::stat(path.c_str(), &old) == 0;
  // A missing target is fine, it will be created. Any other failure stops here, before something
  // is written.
  if (!exists && errno != ENOENT) return fail("write", errno);
  const std::string dir = dirName(path);
  // Unnamed while it is written, where the file system allows it: nothing
  // to find, nothing to leave, whatever ends the run.
  std::string tmp;
  bool named = false;
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // These errors are taken to mean that O_TMPFILE is not supported here, and a named file is
    // used instead. Others, such as a missing directory, would stop the named file too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail("write", errno);
    auto made = createBeside(path, 0600, &tmp);
    if (!made) return fail("write", made.error().rootErrno());
    fd = std::move(*made);
    named = true;
  }
  // tmp is empty while the file has no name; there is nothing to unlink then.
  auto drop = [&](int e) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return fail("write", e);
  };
  // The content, owner (before the mode: a chown clears the set-id bits)
  // and mode, synced.
  auto fill = [&](int into) -> Result<void> {
    if (auto w = writeAll(into, content); !w) return w;
    if (like) {
      if (::fchown(into, like->uid, like->gid) != 0) return Error::sys(errno);
    } else if (exists && ::fchown(into, old.st_uid, old.st_gid) != 0) {
      return Error::sys(errno);
    }
    // like comes first, then the old file, then mode. The mask removes the file type: 0100640
    // becomes 0640.
    mode_t give = like ? like->mode & 07777 : exists ? old.st_mode & 07777 : mode;
    if (::fchmod(into, give) != 0) return Error::sys(errno);
    // The data must be on disk before the rename, or a power loss could leave the path naming an
    // incomplete file.
    if (::fsync(into) != 0) return Error::sys(errno);
    return {};
  };
  if (auto f = fill(fd.get()); !f) return drop(f.error().rootErrno());
  if (!named) {
    if (auto l = linkStaged(fd.get(), dir, &tmp); !l) {
      // linkStaged leaves the last name it tried in tmp, which may be another run's file. Clearing
      // it keeps drop from unlinking that file.
      tmp.clear();
      int e = l.error().rootErrno();
      // No /proc to name the file by (a bare chroot): written again, named.
      if (e != ENOENT) return drop(e);
      auto made = createBeside(path, 0600, &tmp);
      if (!made) return fail("write", made.error().rootErrno());
      fd = std::move(*made);
      if (auto f = fill(fd.get()); !f) return drop(f.error().rootErrno());
    }
  }
  // Closed by hand because close can still report a write error, and it has to be known before the
  // rename.
  if (auto c = fd.close(); !c) return drop(c.error().rootErrno());
  if (expect) {
    // Another program's edit since the read would be lost by the rename.
    auto now = stampOf(path);
    // A stamp that cannot be taken counts as a change.
    if (!now || *now != *expect) {
      ::unlink(tmp.c_str());
      return Error(path +
                   " changed since mervane-node read it (another program wrote it): nothing was "
                   "replaced; run the command again");
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return drop(errno);
  if (auto s = syncDir(dir); !s) {
    return Error::wrap("write " + path +
                           ": the new content is in place, but it may not last a power loss "
                           "(the directory's sync failed)",
                       s.error());
  }
  return {};
}

// ".mervane-node.4321.0.tmp" leaves "4321.0": the dot is at 4 and the pid is 4321. Both parts must
// be non-empty and all digits.
bool isStagingName(const std::string& name, pid_t* pid) {
  constexpr std::string_view head = ".mervane-node.";
  if (!name.starts_with(head)) return false;
  std::string_view rest = std::string_view(name).substr(head.size());
  if (rest.ends_with(".tmp")) rest.remove_suffix(4);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
  }
  // At most nine digits, so the number fits pid_t and stol cannot overflow.
  if (dot > 9) return false;
  if (pid) *pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dot))));
  return true;
}

Result<void> removeStaleStaging(const std::string& dir, std::vector<std::string>* lines) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::path("open", dir, errno);
  }
  // Paths are collected first and removed after the walk, since removing entries during readdir
  // makes what it returns less certain.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d.get())) {
    // Signal 0 only asks whether the process exists; EPERM means it does, under another user. A
    // pid of 0 would address the caller's own process group, so it is not asked about and counts
    // as stale.
    pid_t pid = 0;
    if (!isStagingName(e->d_name, &pid)) continue;
    // A run still alive (a check, which stages without the lock) keeps its own.
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links, so a symlink with a staging name is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    stale.push_back(path);
  }
  for (const auto& path : stale) {
    if (auto r = removeFile(path); !r) return r;
    if (lines) lines->push_back("removed " + path + ", left by a run that was cut short");
  }
  if (!stale.empty()) return syncDir(dir);
  return {};
}

Result<void> syncDir(const std::string& dir) {
  auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::move(fd.error());
  if (::fsync(fd->get()) != 0) return Error::path("fsync", dir, errno);
  return {};
}

Result<TempFile> TempFile::beside(const std::string& path, const std::string& content) {
  std::string name;
  auto fd = createBeside(path, 0600, &name);
  if (!fd) return Error::path("write", dirName(path), fd.error().rootErrno());
  // The object owns the name before the write starts, so a failed write removes the file too.
  TempFile tmp(name);
  if (auto w = writeAll(fd->get(), content); !w)
    return Error::path("write", name, w.error().rootErrno());
  return tmp;
}

TempFile::~TempFile() {
  // A moved-from object has an empty path and removes nothing.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::path("remove", path, errno);
  return {};
}

}  // namespace mervane::node
