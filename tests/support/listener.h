// CallListener: some system calls of one thread, answered by another thread
// of the same process (a seccomp user-notification listener), so that a
// test can change a fixture in the window between two steps of the code
// under test, or make a call on its behalf.
#pragma once

#include <linux/seccomp.h>

#include <functional>
#include <future>
#include <initializer_list>
#include <thread>

namespace mervane::testsupport {

class CallListener {
 public:
  // handle answers each call sent to the listener: it may make the call
  // itself and return its result, or return SECCOMP_USER_NOTIF_FLAG_CONTINUE
  // in flags to let the call go on as it was. The id is filled in.
  using Handler = std::function<seccomp_notif_resp(const seccomp_notif&)>;

  explicit CallListener(Handler handle);

  // Sends the calling thread's calls of the numbers nrs to the handler from
  // now on (no_new_privs is set first). The filter holds for the calling
  // thread only: the listener's thread was made before it. False when the
  // kernel refuses the filter.
  bool watch(std::initializer_list<long> nrs);

 private:
  void serve();

  Handler handle_;
  std::promise<int> listener_;
  std::thread thread_;
};

}  // namespace mervane::testsupport
