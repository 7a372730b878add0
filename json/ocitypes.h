// ocitypes: the JSON types that version 1.3.0 of the OCI Runtime
// Specification gives the bundle configuration and the container state.
//
// The trees are generated data held without pointers, in read-only memory
// with no relocation at start (json/ocitypes.cc, written by
// tools/gen_oci_types.py from the tables in json/, whose format
// json/oci-types.md describes). They follow the Go types of the OCI
// Runtime Specification: Go int and uint are 64 bits wide, os.FileMode is an
// unsigned 32-bit integer, windows.credentialSpec takes any value, and the
// embedded block device pair major/minor sits directly in the device objects.
#pragma once

#include "json/typedjson.h"

namespace mervane::ocitypes {

// config.json: the OCI runtime-spec's Spec type and everything it reaches.
typedjson::Tree config();

// The container state: the State type.
typedjson::Tree state();

}  // namespace mervane::ocitypes
