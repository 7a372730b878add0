#include "cmd/systemlog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/sys.h"

namespace mervane {

std::string systemLogMessage(std::string_view line, LogSeverity severity, int pid,
                             const std::tm& local) {
  // The C locale's month names, as syslog(3) writes them whatever the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr int kDaemon = 3;
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  char head[96];
  int n = std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d mervane[%d]: ",
                        kDaemon * 8 + static_cast<int>(severity), kMonths[month], local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec, pid);
  std::string message(head, n > 0 ? static_cast<size_t>(n) : 0);
  message.append(line);
  return message;
}

Result<void> sendToSystemLog(std::string_view line, LogSeverity severity, const char* socketPath) {
  // The time zone is the host's, not whatever TZ the runtime passed on:
  // without TZ, glibc reads /etc/localtime (once; tzset makes sure of it).
  ::unsetenv("TZ");
  ::tzset();
  std::tm local = {};
  const std::time_t now = std::time(nullptr);
  if (::localtime_r(&now, &local) == nullptr) local = {};
  const std::string message = systemLogMessage(line, severity, static_cast<int>(::getpid()), local);

  // Non-blocking: a logger that does not read must not hold the container's
  // start. MSG_NOSIGNAL, as syslog(3) sends: no signal from the log, ever.
  auto sock = sys::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK);
  if (!sock) return sock.error();
  auto sent = sys::sendToUnix(sock->get(), socketPath, message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (!sent) return sent.error();
  return {};
}

}  // namespace mervane
