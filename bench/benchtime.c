// benchtime: runs one command once and prints its cost.
//
// Usage: benchtime [-i STDIN-FILE] [-e STDERR-FILE] -- COMMAND [ARGS...]
// Prints "WALL_US CPU_US MAXRSS_KIB STATUS" on stdout, where WALL_US is the
// wall time from just before fork to the return of wait4 (microseconds, so
// the command's exec, start-up, exit and reaping are all in it), CPU_US the
// child's user plus system time as wait4 reports it (the time it ran, not the
// time it waited for a CPU on a loaded machine), MAXRSS_KIB its ru_maxrss
// and STATUS its exit status (128 + the signal number when a signal ended
// it). Its own exit status is 0 whenever the command could be run.
//
// ru_maxrss of a child also covers the pages it had before exec, copied from
// this process by fork; this program is static and allocates nothing, so that
// share stays far below what any measured command uses (the floor program's
// figure shows it).
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int usage(void) {
  fputs("usage: benchtime [-i STDIN-FILE] [-e STDERR-FILE] -- COMMAND [ARGS...]\n", stderr);
  return 2;
}

int main(int argc, char** argv) {
  const char* in = "/dev/null";
  const char* err = "/dev/null";
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (strcmp(argv[i], "-i") == 0) {
      in = argv[++i];
    } else if (strcmp(argv[i], "-e") == 0) {
      err = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();

  // Opened before the clock starts: the command finds them as fd 0 and 2.
  int inFd = open(in, O_RDONLY | O_CLOEXEC);
  int errFd = open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (inFd < 0 || errFd < 0) {
    perror("benchtime: open");
    return 2;
  }

  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    perror("benchtime: fork");
    return 2;
  }
  if (pid == 0) {
    dup2(inFd, 0);
    dup2(errFd, 2);
    execv(argv[i], argv + i);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) {
    perror("benchtime: wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);

  long long us = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
  long long cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
                  ru.ru_stime.tv_usec;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %lld %ld %d\n", us, cpu, ru.ru_maxrss, code);
  return 0;
}
