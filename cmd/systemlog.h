// systemlog: the hook's one line, also sent to the local system log.
//
// Runtimes often lose the hook's stderr (runc keeps it only when the hook
// fails, crun never), so the entry point also hands its line to the system
// log, the way syslog(3) does after openlog("mervane", LOG_PID, LOG_DAEMON):
// one datagram to the socket /dev/log, where journald, rsyslog and the like
// receive it ("journalctl -t mervane", /var/log/syslog).
//
// It is best effort and changes nothing else: the socket is non-blocking, so
// a logger that is absent, refuses, or has a full receive buffer costs one
// failed call and no wait; the one descriptor it opens is closed before it
// returns; nothing is written anywhere else.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervane {

// Where local loggers listen.
inline constexpr const char* kSystemLogSocket = "/dev/log";

// The syslog severity of a run's line: info for the summary, err for a failure.
enum class LogSeverity { Err = 3, Info = 6 };

// The datagram for line, byte for byte what glibc's syslog(3) sends for it
// after openlog("mervane", LOG_PID, LOG_DAEMON):
//   "<PRI>Mmm dd hh:mm:ss mervane[PID]: LINE"
// PRI is facility daemon (3) * 8 + severity ("<30>" info, "<27>" err); the
// time is `stamp` as strftime's "%h %e %T" writes it in the C locale (the
// day padded with a blank: "Dec  7"); line follows unchanged, with nothing
// (no newline, no NUL) after it.
std::string systemLogMessage(std::string_view line, LogSeverity severity, int pid,
                             const std::tm& stamp);

// Sends systemLogMessage(line, severity, getpid(), <UTC now>) as one
// datagram to the datagram socket bound at socketPath. The stamp is UTC
// whatever the host's time zone or TZ: reading the zone would cost more than
// the rest of the send, and journald and rsyslog stamp a message from
// /dev/log with the time they receive it. The socket is
// AF_UNIX/SOCK_DGRAM, close-on-exec and non-blocking, and is closed before
// the return. Returns the socket's or the send's bare system error (e.g.
// ENOENT with no socket there, ECONNREFUSED with nobody bound to it, EAGAIN
// when its receive buffer is full); the entry point ignores it.
Result<void> sendToSystemLog(std::string_view line, LogSeverity severity,
                             const char* socketPath = kSystemLogSocket);

}  // namespace mervane
