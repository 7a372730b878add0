#include "node/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/sys.h"

namespace mervane::node {

namespace {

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
  for (int attempt = 0;; ++attempt) {
    *name = dirName(path) + "/.mervane-node." + std::to_string(::getpid()) + "." +
            std::to_string(attempt);
    int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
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
  if (::fstat(fd->get(), &st) != 0) return Error::path("stat", path, errno);
  text.stamp = stampFrom(st);
  auto content = sys::readToEnd(fd->get(), path);
  if (!content) return std::move(content.error());
  text.content = std::move(*content);
  return text;
}

Result<void> replaceFile(const std::string& path, const std::string& content, mode_t mode,
                         const FileStamp* expect) {
  auto fail = [&](std::string_view op, int e) { return Error::path(op, path, e); };
  struct stat old;
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return fail("write", errno);
  std::string tmp;
  auto fd = createBeside(path, 0600, &tmp);
  if (!fd) return fail("write", fd.error().rootErrno());
  auto drop = [&](int e) {
    ::unlink(tmp.c_str());
    return fail("write", e);
  };
  if (auto w = writeAll(fd->get(), content); !w) return drop(w.error().rootErrno());
  if (exists && ::fchown(fd->get(), old.st_uid, old.st_gid) != 0) return drop(errno);
  if (::fchmod(fd->get(), exists ? old.st_mode & 07777 : mode) != 0) return drop(errno);
  if (::fsync(fd->get()) != 0) return drop(errno);
  if (auto c = fd->close(); !c) return drop(c.error().rootErrno());
  if (expect) {
    // Another program's edit since the read would be lost by the rename.
    auto now = stampOf(path);
    if (!now || *now != *expect) {
      ::unlink(tmp.c_str());
      return Error(path +
                   " changed since mervane-node read it (another program wrote it): nothing was "
                   "replaced; run the command again");
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return drop(errno);
  return syncDir(dirName(path));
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
  TempFile tmp(name);
  if (auto w = writeAll(fd->get(), content); !w)
    return Error::path("write", name, w.error().rootErrno());
  return tmp;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::path("remove", path, errno);
  return {};
}

}  // namespace mervane::node
