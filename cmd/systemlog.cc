#include "cmd/systemlog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/sys.h"

namespace mervane {

std::string systemLogMessage(std::string_view line, LogSeverity severity, int pid,
                             const std::tm& stamp) {
  // The C locale's month names, as syslog(3) writes them whatever the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr int kDaemon = 3;
  const int month = stamp.tm_mon >= 0 && stamp.tm_mon < 12 ? stamp.tm_mon : 0;
  char head[96];
  int n = std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d mervane[%d]: ",
                        kDaemon * 8 + static_cast<int>(severity), kMonths[month], stamp.tm_mday,
                        stamp.tm_hour, stamp.tm_min, stamp.tm_sec, pid);
  std::string message(head, n > 0 ? static_cast<size_t>(n) : 0);
  message.append(line);
  return message;
}

Result<void> sendToSystemLog(std::string_view line, LogSeverity severity, const char* socketPath) {
  // UTC, worked out by calendar arithmetic: glibc's local time would read
  // TZ and /etc/localtime (seven system calls, its time-zone parser linked
  // in, some 0.15 ms and 0.3 MiB on every run), and the loggers that read
  // /dev/log stamp what they receive themselves.
  const auto now = std::chrono::system_clock::now();
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{today};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(now - today)};
  std::tm utc = {};
  utc.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  utc.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  utc.tm_hour = static_cast<int>(time.hours().count());
  utc.tm_min = static_cast<int>(time.minutes().count());
  utc.tm_sec = static_cast<int>(time.seconds().count());
  const std::string message = systemLogMessage(line, severity, static_cast<int>(::getpid()), utc);

  // Non-blocking: a logger that does not read must not hold the container's
  // start. MSG_NOSIGNAL, as syslog(3) sends: no signal from the log, ever.
  auto sock = sys::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK);
  if (!sock) return sock.error();
  auto sent = sys::sendToUnix(sock->get(), socketPath, message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (!sent) return sent.error();
  return {};
}

}  // namespace mervane
