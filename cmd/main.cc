// The mervane executable: a container runtime hook.
#include <unistd.h>

#include <string>

#include "cmd/run.h"

int main() {
  auto result = mervane::run(STDIN_FILENO);
  std::string line = "mervane: " + (result ? *result : result.error().message()) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return result ? 0 : 1;
}
