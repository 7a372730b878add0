#!/usr/bin/env python3
"""Generates json/ocitypes.cc, the OCI 1.3.0 type trees as C++ data.

Reads the committed type tables json/oci-config-1.3.0-types.json and
json/oci-state-1.3.0-types.json (their format: json/oci-types.md)
and writes each as a typedjson::Tree: one array of its nodes, one of its
objects' fields and the text of their keys, linked by 16-bit indices and
offsets, not pointers, so that the trees need no relocation when the hook
starts and stay in read-only data. Each node is named (an enumerator, its
index) after its key path:

    config_process_user_uid        the key process.user.uid of config.json
    config_process_rlimits_elem    an element of the array process.rlimits
    config_annotations_elem        a member value of the map annotations
    configRoot                     the whole document

Usage (from anywhere; paths are relative to the repository root):

    gen_oci_types.py            rewrite json/ocitypes.cc
    gen_oci_types.py --check    exit 1, showing the difference, when the
                                committed json/ocitypes.cc is not what the
                                tables make

The build has a target for the first (`cmake --build build --target
oci_types`) and a test for the second (ctest: oci_types_current).
json/ocitypes_test.cc walks the compiled trees against the same tables.
"""

import difflib
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLES = [
    ("config", "json/oci-config-1.3.0-types.json"),
    ("state", "json/oci-state-1.3.0-types.json"),
]
OUT = "json/ocitypes.cc"
REGENERATE = "cmake --build build --target oci_types"


class Emitter:
    def __init__(self, tree):
        self.tree = tree
        self.nodes = []    # (name, initializer), children before parents
        self.fields = []   # (key, child name), each object's run together
        self.comments = {}  # index into fields -> the object's path
        self.keys = 0      # length of the key text so far
        self.names = set()

    def name(self, steps):
        """The C++ name of the node at steps (keys, or "elem" for an array
        element or map member). Keys are plain ASCII words, so joining them
        with "_" cannot make two paths one name; the root has a name no path
        gives."""
        name = "_".join([self.tree] + steps) if steps else self.tree + "Root"
        if name in self.names:
            sys.exit("%s: two nodes named %s" % (self.tree, name))
        self.names.add(name)
        return name

    def node(self, node, steps, path):
        """Emits node (children first) and returns its C++ name."""
        kind = node["type"]
        name = self.name(steps)
        if kind == "string":
            init = "{.kind = Kind::String}"
        elif kind == "bool":
            init = "{.kind = Kind::Bool}"
        elif kind == "any":
            init = "{.kind = Kind::Any}"
        elif kind == "int":
            bits, signed = node["bits"], node["signed"]
            if bits not in (8, 16, 32, 64) or not isinstance(signed, bool):
                sys.exit("%s: bad int node %r" % (path, node))
            init = ("{.kind = Kind::Int, .bits = %d, .isSigned = %s}"
                    % (bits, "true" if signed else "false"))
        elif kind in ("array", "map"):
            child_key = "items" if kind == "array" else "values"
            child = self.node(node[child_key], steps + ["elem"],
                              path + ("[]" if kind == "array" else "{}"))
            init = "{.kind = Kind::%s, .elem = %s}" % (kind.capitalize(), child)
        elif kind == "object":
            fields = []
            for key, sub in node["fields"].items():
                if not (key.isascii() and key.isalnum()):
                    sys.exit("%s.%s: key is not an ASCII word" % (path, key))
                fields.append((key, self.node(sub, steps + [key],
                                              path + "." + key if path else key)))
            begin = len(self.fields)
            self.comments[begin] = path or "(top level)"
            self.fields.extend(fields)
            init = ("{.kind = Kind::Object, .fieldsBegin = %d, .fieldsEnd = %d}"
                    % (begin, len(self.fields)))
        else:
            sys.exit("%s: unknown node type %r" % (path, kind))
        self.nodes.append((name, init))
        return name

    def lines(self, source):
        """The tree's three arrays and the function that hands them out."""
        t = self.tree
        out = ["// %s" % source, "enum : std::uint16_t {"]
        out += ["    %s," % name for name, _ in self.nodes]
        out += ["};", "constexpr Node %sNodes[] = {" % t]
        out += ["    %s,  // %s" % (init, name) for name, init in self.nodes]
        out += ["};", "constexpr Field %sFields[] = {" % t]
        at = 0
        text = []
        for i, (key, child) in enumerate(self.fields):
            if i in self.comments:
                out.append("    // %s" % self.comments[i])
                text.append("    // %s" % self.comments[i])
            out.append("    {%d, %d, %s},  // %s" % (at, len(key), child, key))
            text.append("    %s" % json.dumps(key))
            at += len(key)
        if at > 0xFFFF or len(self.fields) > 0xFFFF or len(self.nodes) >= 0xFFFF:
            sys.exit("%s: too large for 16-bit indices" % t)
        out += ["};", "constexpr char %sKeys[] =" % t]
        out += text or ['    ""']
        out[-1] += ";"
        return out


def generate():
    out = [
        "// Generated by tools/gen_oci_types.py from",
        "// " + ", ".join(path for _, path in TABLES) + ".",
        "// Do not edit; run the generator instead (" + REGENERATE + ").",
        "// clang-format off",
        '#include "json/ocitypes.h"',
        "",
        "#include <cstdint>",
        "",
        "namespace mervane::ocitypes {",
        "namespace {",
        "",
        "using typedjson::Field;",
        "using typedjson::Kind;",
        "using typedjson::Node;",
        "using typedjson::Tree;",
        "",
    ]
    roots = []
    for tree, path in TABLES:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            table = json.load(f)
        em = Emitter(tree)
        root = em.node(table["root"], [], "")
        out.extend(em.lines(table["source"]))
        out.append("")
        roots.append((tree, root))
    out.append("}  // namespace")
    out.append("")
    for tree, root in roots:
        out.append("Tree %s() { return {%sNodes, %sFields, %sKeys, %s}; }"
                   % (tree, tree, tree, tree, root))
    out.append("")
    out.append("}  // namespace mervane::ocitypes")
    out.append("// clang-format on")
    return "\n".join(out) + "\n"


def main(argv):
    if argv not in ([], ["--check"]):
        sys.exit("usage: gen_oci_types.py [--check]")
    want = generate()
    out = os.path.join(ROOT, OUT)
    if argv == ["--check"]:
        try:
            with open(out, encoding="utf-8") as f:
                have = f.read()
        except FileNotFoundError:
            have = ""
        if have == want:
            return 0
        sys.stdout.writelines(difflib.unified_diff(
            have.splitlines(keepends=True), want.splitlines(keepends=True),
            OUT + " (committed)", OUT + " (from the tables)"))
        print("%s differs from what tools/gen_oci_types.py makes of the tables; "
              "regenerate it with: %s" % (OUT, REGENERATE))
        return 1
    with open(out, "w", encoding="utf-8") as f:
        f.write(want)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
