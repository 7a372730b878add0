// nullhook: a hook that does nothing. It reads the container state that the
// runtime writes to its stdin, to the end, and exits 0. Registered in place of
// mervane it shows what a runtime spends on running any hook at all.
#include <unistd.h>

int main(void) {
  char buf[4096];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
