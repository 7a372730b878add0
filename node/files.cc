/*
 * Reads, replaces, lists and removes files. A replacement does not write into the target:
 * createBeside makes a fresh file in the same directory, writeAll fills it, and replaceFile
 * settles its owner and mode, syncs it and renames it over the path. TempFile shares the first two
 * steps but keeps its file only for the lifetime of the object. For reading and removing, a
 * missing file is an ordinary outcome, not an error.
 */
#include "node/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "base/fd.h"
#include "base/sys.h"

namespace mervane::node {

namespace {

// write may take fewer bytes than asked, so the loop goes on from done until the whole content is
// out; an interrupted call is repeated.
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

// A new file beside path, opened for writing; its name in *name.
Result<Fd> createBeside(const std::string& path, mode_t mode, std::string* name) {
  // O_EXCL makes open fail on a name already in use instead of opening that file; only then is the
  // next number tried, up to a limit.
  for (int attempt = 0;; ++attempt) {
    *name = dirName(path) + "/.mervane-node." + std::to_string(::getpid()) + "." +
            std::to_string(attempt);
    int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EEXIST || attempt > 100) return Error::sys(errno);
  }
}

// Whole seconds only, as in 20240102T030405Z, so two calls can give the same stamp; replaceFile
// handles that.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

// "a/b/c" gives "a/b", "/a" gives "/" and "a" gives ".", so a file name can be appended after a
// slash in each case.
std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::vector<std::string> listJsonFiles(const std::string& dir) {
  std::vector<std::string> files;
  // opendir opens close-on-exec; the stream is closed when d goes.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return files;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    // The size test leaves out a file named just ".json".
    if (name.size() > 5 && name.ends_with(".json")) files.push_back(dir + "/" + name);
  }
  // readdir promises no order.
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  auto fd = sys::open(path, O_RDONLY);
  if (!fd) {
    // Only ENOENT means absent; a refused permission, for one, stays an error. An existing empty
    // file gives an empty string, not nullopt.
    if (fd.error().rootErrno() == ENOENT) return std::optional<std::string>();
    return std::move(fd.error());
  }
  std::string content;
  char buf[65536];
  for (;;) {
    auto n = sys::read(fd->get(), path, buf, sizeof buf);
    if (!n) return std::move(n.error());
    if (*n == 0) break;
    content.append(buf, *n);
  }
  return std::optional<std::string>(std::move(content));
}

Result<Replaced> replaceFile(const std::string& path, const std::string& content, mode_t mode,
                             Backup backup) {
  auto fail = [&](std::string_view op, int e) { return Error::path(op, path, e); };
  struct stat old;
  bool exists = ::stat(path.c_str(), &old) == 0;
  // Any other stat failure leaves it unknown whether there is an old file whose owner and mode
  // must be kept.
  if (!exists && errno != ENOENT) return fail("write", errno);
  std::string tmp;
  // Created with 0600 so that others cannot read the content before the final owner and mode are
  // set.
  auto fd = createBeside(path, 0600, &tmp);
  if (!fd) return fail("write", fd.error().rootErrno());
  auto drop = [&](int e) {
    ::unlink(tmp.c_str());
    return fail("write", e);
  };
  if (auto w = writeAll(fd->get(), content); !w) return drop(w.error().rootErrno());
  // The owner goes before the mode, because changing the owner can clear the set-user-ID and
  // set-group-ID bits.
  if (exists && ::fchown(fd->get(), old.st_uid, old.st_gid) != 0) return drop(errno);
  // fchmod ignores the umask, so a new file gets exactly the mode asked for.
  if (::fchmod(fd->get(), exists ? old.st_mode & 07777 : mode) != 0) return drop(errno);
  // Synced before the rename, or a crash could leave path naming a file whose data never reached
  // the disk.
  if (::fsync(fd->get()) != 0) return drop(errno);
  if (auto c = fd->close(); !c) return drop(c.error().rootErrno());

  Replaced replaced;
  if (exists && backup == Backup::Keep) {
    replaced.backup = path + ".mervane-node-" + utcStamp();
    // link refuses an existing name, so an earlier backup is not overwritten; after the plain
    // stamp come ".1", ".2" and so on.
    for (int n = 1; ::link(path.c_str(), replaced.backup.c_str()) != 0; ++n) {
      if (errno != EEXIST || n > 100) {
        // Saved first, since unlink may change errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return Error::path("back up", path, e);
      }
      replaced.backup = path + ".mervane-node-" + utcStamp() + "." + std::to_string(n);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    // path still names the old file, so the extra link is not needed.
    if (!replaced.backup.empty()) ::unlink(replaced.backup.c_str());
    return drop(e);
  }
  // The rename itself made lasting.
  if (auto dir = sys::open(dirName(path), O_RDONLY | O_DIRECTORY)) (void)::fsync(dir->get());
  return replaced;
}

Result<TempFile> TempFile::beside(const std::string& path, const std::string& content) {
  std::string name;
  auto fd = createBeside(path, 0600, &name);
  if (!fd) return Error::path("write", dirName(path), fd.error().rootErrno());
  // Takes charge of the name before the write, so that a failed write removes the file through the
  // destructor.
  TempFile tmp(name);
  if (auto w = writeAll(fd->get(), content); !w)
    return Error::path("write", name, w.error().rootErrno());
  return tmp;
}

TempFile::~TempFile() {
  // The move constructor empties the source's path, so only the last holder unlinks the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::path("remove", path, errno);
  return {};
}

}  // namespace mervane::node
