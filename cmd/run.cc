#include "cmd/run.h"

namespace mervane {

Result<std::string> run(int) { return Error("hook: not implemented yet"); }

}  // namespace mervane
