// The sandbox ("pause") process of the end-to-end CRI test's pods: holds the
// pod's namespaces, reaps the children it inherits, and ends on SIGTERM or
// SIGINT. Built statically, it is the whole sandbox image.
#include <signal.h>
#include <stddef.h>
#include <sys/wait.h>

static volatile sig_atomic_t stopping;

static void onStop(int sig) {
  (void)sig;
  stopping = 1;
}

static void onChild(int sig) { (void)sig; }

int main(void) {
  sigset_t blocked;
  sigset_t waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGCHLD);
  // Blocked outside sigsuspend, so that no signal slips in between the check
  // of `stopping` and the wait.
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGCHLD);

  struct sigaction stop = {.sa_handler = onStop};
  struct sigaction child = {.sa_handler = onChild};
  sigaction(SIGTERM, &stop, NULL);
  sigaction(SIGINT, &stop, NULL);
  sigaction(SIGCHLD, &child, NULL);

  while (!stopping) {
    sigsuspend(&waiting);
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
  }
  return 0;
}
