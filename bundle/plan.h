// resolveBinds: the host's driver bundle turned into the ordered bind plan.
#pragma once

#include <string_view>

#include "base/error.h"
#include "bundle/bind.h"

namespace mervane {

// The bundle's layout: the directory, its libraries' subdirectory and its
// tool.
inline constexpr std::string_view kBundleDirectory = "/run/nvidia-bundle";
inline constexpr std::string_view kBundleLibSubdir = "lib";
inline constexpr std::string_view kBundleTool = "nvidia-smi";

// Lists /run/nvidia-bundle/lib and resolves every entry, then
// /run/nvidia-bundle/nvidia-smi, into the plan. Returns the whole plan or
// one error, never a partial plan.
//
// The plan: one bind per library entry in ascending byte order of the names
// (nothing filtered: files, directories, links, devices, fifos, sockets and
// hidden names alike), src the entry's path with every link resolved
// (resolveSymlinks; every entry is examined by its own lstat before the plan
// is returned, so an entry gone since the listing fails here, before anything
// is mounted), dst "/usr/lib/<listed name>"; then the tool, dst
// "/usr/local/bin/nvidia-smi". Two binds may share a src.
//
// Errors, the cause kept inspectable:
//  - "read bundle lib dir /run/nvidia-bundle/lib (is the nvidia-bundle
//    mounted?): <listDir error>";
//  - "resolve bundle lib <listed name>: <resolveSymlinks error>", for the
//    first entry that fails; later entries and the tool are not looked at;
//  - "resolve bundle nvidia-smi: <resolveSymlinks error>".
Result<BindPlan> resolveBinds();

// resolveBinds over another bundle directory, which stands in for
// /run/nvidia-bundle in every path and message. A seam for tests.
Result<BindPlan> resolveBindsIn(std::string_view bundleDir);

}  // namespace mervane
