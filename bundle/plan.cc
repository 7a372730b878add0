#include "bundle/plan.h"

namespace mervane {

Result<bindPlan> resolveBinds() { return Error("bind plan: not implemented yet"); }

}  // namespace mervane
