// resolveBinds: the host's driver bundle turned into the ordered bind plan.
#pragma once

#include "base/error.h"
#include "bundle/bind.h"

namespace mervane {

// Lists /run/nvidia-bundle/lib and resolves every entry, then
// /run/nvidia-bundle/nvidia-smi, into the plan. Returns the whole plan or
// one error, never a partial plan.
Result<bindPlan> resolveBinds();

}  // namespace mervane
