// Stand-ins for the system log socket in tests.
//
// A LogReceiver is a datagram socket bound at a path of the test's choosing
// (a temporary directory, or /dev/log beneath a PrivateDev) that the test
// reads, or on purpose never reads. A PrivateDev puts a tmpfs over /dev in
// the test process's own mount namespace, so that /dev/log there is the
// test's alone; the host's /dev and its log are never touched.
#pragma once

#include <string>
#include <vector>

namespace mervane::testsupport {

class LogReceiver {
 public:
  // Binds a datagram socket at path, which must not exist yet. Throws
  // std::runtime_error when it cannot.
  explicit LogReceiver(std::string path);
  ~LogReceiver();  // closes the socket and removes path
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;

  // Every datagram queued now, in arrival order; never waits.
  std::vector<std::string> take();

  // Queues datagrams from sockets of its own until the receive queue is full:
  // a send from a fresh non-blocking socket (as the hook makes) fails with
  // EAGAIN. Returns how many were queued; throws when it cannot get there.
  int fill();

 private:
  std::string path_;
  int fd_ = -1;
};

// A tmpfs over /dev for the life of the object, holding only the device
// nodes null, zero and urandom. Only inside a private mount namespace (see
// privileged.h). Throws std::runtime_error when it cannot be set up.
class PrivateDev {
 public:
  PrivateDev();
  ~PrivateDev();  // detaches the tmpfs: the namespace's /dev is back
  PrivateDev(const PrivateDev&) = delete;
  PrivateDev& operator=(const PrivateDev&) = delete;
};

}  // namespace mervane::testsupport
