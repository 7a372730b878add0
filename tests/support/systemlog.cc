/*
 * Gives tests a datagram socket to receive log messages and a private /dev made of a tmpfs with a
 * few device nodes. LogReceiver owns its socket and the path it is bound to, PrivateDev its mount,
 * and each destructor undoes what the constructor set up.
 */
#include "tests/support/systemlog.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mervane::testsupport {
namespace {

// Reads errno when called, so callers that clean up first save it and put it back.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, since the terminating NUL needs the last byte.
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// One non-blocking datagram from a fresh socket: errno of the send, 0 when sent.
int sendFresh(const std::string& path, const std::string& data) {
  // Non-blocking, so that a full receiver gives EAGAIN, which fill() waits for, instead of hanging
  // the test.
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) fail("socket");
  sockaddr_un addr = addressOf(path);
  ssize_t n =
      sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = n < 0 ? errno : 0;
  close(s);
  return err;
}

}  // namespace

LogReceiver::LogReceiver(std::string path) : path_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  sockaddr_un addr = addressOf(path_);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd_);
    errno = err;
    fail("bind " + path_);
  }
}

// Closing the socket leaves its name in the file system, and a later bind to the same path would
// fail.
LogReceiver::~LogReceiver() {
  close(fd_);
  unlink(path_.c_str());
}

std::vector<std::string> LogReceiver::take() {
  std::vector<std::string> out;
  char buf[65536];
  for (;;) {
    // The socket itself blocks, so MSG_DONTWAIT is what ends the loop once the queue is empty. An
    // empty datagram gives 0 and is kept as an empty string.
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

int LogReceiver::fill() {
  // Each sender's own buffer limits it too, so every filler datagram comes
  // from a socket of its own: what is left full is the receiver's queue.
  for (int queued = 0; queued < 100000; ++queued) {
    int err = sendFresh(path_, "filler");
    // The refused datagram isn't counted: if the twelfth send gets EAGAIN, the result is 11. Those
    // queued stay until take() returns them.
    if (err == EAGAIN) return queued;
    if (err != 0) {
      errno = err;
      fail("fill " + path_);
    }
  }
  throw std::runtime_error("the receive queue of " + path_ + " never filled");
}

PrivateDev::PrivateDev() {
  // Hides the previous /dev for the whole mount namespace of the caller. MS_NODEV is left out
  // because the nodes made below must open.
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
    fail("tmpfs over /dev");
  }
  struct Node {
    const char* path;
    unsigned minor;
  };
  for (const Node& n : {Node{"/dev/null", 3}, Node{"/dev/zero", 5}, Node{"/dev/urandom", 9}}) {
    // The umask cuts mknod's mode (022 would leave 0644), so chmod sets it again.
    if (mknod(n.path, S_IFCHR | 0666, makedev(1, n.minor)) != 0 || chmod(n.path, 0666) != 0) {
      int err = errno;
      // The destructor doesn't run when the constructor throws, so the mount is undone here.
      umount2("/dev", MNT_DETACH);
      errno = err;
      fail(std::string("mknod ") + n.path);
    }
  }
}

PrivateDev::~PrivateDev() { umount2("/dev", MNT_DETACH); }

}  // namespace mervane::testsupport
