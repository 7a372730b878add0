#include "tests/support/tree.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace mervane::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

void mkdirs(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return;
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash));
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + path);
}

}  // namespace

void buildTree(const std::string& root, const std::vector<Entry>& entries) {
  mkdirs(root);
  for (const Entry& e : entries) {
    std::string p = root + "/" + e.path;
    auto slash = p.rfind('/');
    mkdirs(p.substr(0, slash));
    switch (e.kind) {
      case Kind::Dir:
        mkdirs(p);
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
        if (mkfifo(p.c_str(), e.mode ? e.mode : 0644) != 0) fail("mkfifo " + p);
        break;
      case Kind::CharDev: {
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
        if (p.size() >= sizeof addr.sun_path) {
          close(s);
          throw std::runtime_error("socket path too long: " + p);
        }
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        close(s);
        if (rc != 0) fail("bind " + p);
        break;
      }
    }
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mervane-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // best effort; mounts beneath may keep some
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

}  // namespace mervane::testing
