#include "tests/support/listener.h"

#include <linux/filter.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace mervane::testsupport {

CallListener::CallListener(Handler handle)
    : handle_(std::move(handle)), thread_([this] { serve(); }) {
  // The thread ends with the process (the tests make it in a child).
  thread_.detach();
}

bool CallListener::watch(std::initializer_list<long> nrs) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
  for (long nr : nrs) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  int fd = static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
  if (fd < 0) return false;
  listener_.set_value(fd);
  return true;
}

void CallListener::serve() {
  const int fd = listener_.get_future().get();
  for (;;) {
    struct seccomp_notif req = {};
    if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) return;
    struct seccomp_notif_resp resp = handle_(req);
    resp.id = req.id;
    if (ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0) return;
  }
}

}  // namespace mervane::testsupport
