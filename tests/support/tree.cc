/*
 * Builds directory trees from lists of entries and turns a tree on disk back into sorted text
 * lines, so that a test can state both its input and its expected result as data. TempDir supplies
 * the root, buildTree fills it through mkdirs and writeFile, and listTree walks it with lstat and
 * readFile. System calls that fail here mostly end in fail, which throws with the errno text;
 * readOrError and tryWrite hand back the error as a string instead.
 */
#include "tests/support/tree.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/errtext.h"

namespace mervane::testsupport {
namespace {

// Takes its reason from errno, so it suits only calls that set errno; the check for a too long
// socket path throws by itself for that reason.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// Works upwards until something exists, then creates on the way back: with only /a present, /a/b/c
// recurses to /a, then makes /a/b and /a/b/c. Whatever lstat finds counts as existing, even a
// dangling link or a plain file.
void mkdirs(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return;
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash));
  // EEXIST is normal for a path with a trailing slash: for "a/b/" the recursion has already made
  // "a/b".
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + path);
}

}  // namespace

// Entries are made in the order given, and the kernel follows links made earlier: after a link
// usr/lib to /usr/lib64, an entry usr/lib/x lands in /usr/lib64, outside root.
void buildTree(const std::string& root, const std::vector<Entry>& entries) {
  mkdirs(root);
  for (const Entry& e : entries) {
    std::string p = root + "/" + e.path;
    auto slash = p.rfind('/');
    mkdirs(p.substr(0, slash));
    switch (e.kind) {
      case Kind::Dir:
        mkdirs(p);
        // chmod ignores the umask, so an explicit mode is exact; mode 0 leaves what creation gave.
        if (e.mode != 0 && chmod(p.c_str(), e.mode) != 0) fail("chmod " + p);
        break;
      case Kind::File:
        writeFile(p, e.data);
        if (e.mode != 0 && chmod(p.c_str(), e.mode) != 0) fail("chmod " + p);
        break;
      case Kind::Link:
        if (symlink(e.data.c_str(), p.c_str()) != 0) fail("symlink " + p);
        break;
      case Kind::Fifo:
        // Here the umask does apply: 0666 under umask 022 gives 0644.
        if (mkfifo(p.c_str(), e.mode ? e.mode : 0644) != 0) fail("mkfifo " + p);
        break;
      case Kind::CharDev: {
        // These defaults stand for whatever the text leaves out: "7" gives 7:3.
        unsigned maj = 1, min = 3;
        if (!e.data.empty()) std::sscanf(e.data.c_str(), "%u:%u", &maj, &min);
        if (mknod(p.c_str(), S_IFCHR | (e.mode ? e.mode : 0644), makedev(maj, min)) != 0) {
          fail("mknod " + p);
        }
        break;
      }
      case Kind::Socket: {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) fail("socket");
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // The terminating NUL must fit as well, so with Linux's 108-byte sun_path the longest path
        // is 107 bytes.
        if (p.size() >= sizeof addr.sun_path) {
          close(s);
          throw std::runtime_error("socket path too long: " + p);
        }
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Closing leaves the socket's node in the file system, with nobody bound to it.
        close(s);
        if (rc != 0) fail("bind " + p);
        break;
      }
    }
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the X's in place, hence a mutable string that afterwards holds the real
  // path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mervane-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures without throwing, which in a destructor would end the
  // process.
  std::filesystem::remove_all(path_, ec);  // best effort; mounts beneath may keep some
}

std::string readOrError(const std::string& path) {
  try {
    return readFile(path);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string tryWrite(const std::string& path, bool create) {
  // O_EXCL refuses an existing file or link, so the unlink below removes only what this call made.
  // Without create, the missing O_TRUNC leaves the content untouched.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0644);
  if (fd < 0) return errnoText(errno);
  close(fd);
  if (create) unlink(path.c_str());
  return "ok";
}

std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      fail("read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

void writeFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + path);
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    close(fd);
    fail("write " + path);
  }
  close(fd);
}

std::vector<std::string> listTree(const std::string& dir, const std::string& skip) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  // The iterator does not descend through links to directories by default, so a link yields one
  // line and cycles cannot trap the walk.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // Lexically: fs::relative would resolve a link in the last element.
    std::string rel = it->path().lexically_relative(dir).string();
    if (!skip.empty() && rel == skip) {
      // Without this the ++it after continue would still enter the directory.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) {
      out.push_back("? " + rel);
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string line;
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        line = std::string("d ") + mode + " " + rel;
        break;
      case S_IFREG:
        // A file that cannot be read ends the whole listing with readFile's exception.
        line = std::string("f ") + mode + " " + rel + " \"" + readFile(it->path()) + "\"";
        break;
      case S_IFLNK:
        line = "l " + rel + " -> " + fs::read_symlink(it->path()).string();
        break;
      case S_IFIFO:
        line = std::string("p ") + mode + " " + rel;
        break;
      case S_IFSOCK:
        line = std::string("s ") + mode + " " + rel;
        break;
      case S_IFCHR:
        line = std::string("c ") + mode + " " + rel;
        break;
      default:
        line = "? " + rel;
        break;
    }
    out.push_back(line);
  }
  // Directory order is unspecified; sorting whole lines makes results comparable and groups them
  // by their leading letter.
  std::sort(out.begin(), out.end());
  return out;
}

Entry dir(std::string path) { return {std::move(path), Kind::Dir, "", 0}; }

Entry file(std::string path, std::string data, mode_t mode) {
  return {std::move(path), Kind::File, std::move(data), mode};
}

Entry link(std::string path, std::string target) {
  return {std::move(path), Kind::Link, std::move(target), 0};
}

Entry special(std::string path, Kind kind) {
  return {std::move(path), kind, kind == Kind::CharDev ? "1:3" : "", 0};
}

// canonical throws if the directory no longer exists.
std::string realRoot(const TempDir& dir) { return std::filesystem::canonical(dir.path()).string(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  // After a failed open this inserts nothing, so the result is "".
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

}  // namespace mervane::testsupport
