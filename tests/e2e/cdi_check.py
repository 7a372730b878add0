#!/usr/bin/python3
"""Checks a CDI file against the rules of the CDI format, version 1.1.0.

Usage: cdi_check.py [--hook PATH] [--max-version V] [--schema DIR] FILE

Prints "valid", or one line per fault ("<place>: <fault>"), and exits 0 or 1
(2 when FILE cannot be read as JSON). The checks:
- every field is known and has its type, and required fields are present
  (fields are required unless the CDI format marks them optional; a
  loader refuses unknown fields);
- `kind` is "<prefix>/<name>": the prefix a DNS subdomain, the name at most
  63 characters of letters, digits, "-", "_" and "." (dots from 0.6.0),
  beginning and ending with a letter or digit;
- there is at least one device; device names have the form of the kind's
  class name (a leading digit from 0.5.0) and are unique;
- `cdiVersion` is a released version no later than --max-version (the
  latest the runtimes here accept; default 0.5.0, podman 4.3.1 in Debian 12)
  and no earlier than the fields in use need;
- every device has edits of its own (podman 4.3.1 refuses one without);
- env entries are NAME=VALUE; hooks are named after an OCI hook, their
  path is absolute and, with --hook, that path; a timeout is above zero.
With --schema DIR (holding the CDI project's schema.json and defs.json), the
file is validated against that schema as well, by python3-jsonschema.
"""

import argparse
import json
import os
import re
import sys

RELEASED = ["0.3.0", "0.4.0", "0.5.0", "0.6.0", "0.7.0", "0.8.0", "1.0.0", "1.1.0"]
OCI_HOOKS = ["createRuntime", "createContainer", "startContainer", "poststart", "poststop"]
SEMVER = re.compile(
    r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?"
)
DNS_LABEL = re.compile(r"[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?")
# The kind's class name and a device name share one form.
NAME = re.compile(r"[A-Za-z0-9]([A-Za-z0-9_.-]*[A-Za-z0-9])?")


def version_key(v):
    return tuple(int(n) for n in v.split("-")[0].split("+")[0].split("."))


# Value types: each is (description, test).
def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


STRING = ("a string", lambda v: isinstance(v, str))
INT64 = ("an integer", lambda v: is_int(v) and -(2**63) <= v < 2**63)
UINT32 = ("an unsigned 32-bit integer", lambda v: is_int(v) and 0 <= v < 2**32)
BOOL = ("true or false", lambda v: isinstance(v, bool))
STRINGS = (
    "an array of strings",
    lambda v: isinstance(v, list) and all(isinstance(s, str) for s in v),
)
STRING_MAP = (
    "an object of strings",
    lambda v: isinstance(v, dict) and all(isinstance(s, str) for s in v.values()),
)
UINT32S = (
    "an array of unsigned 32-bit integers",
    lambda v: isinstance(v, list) and all(UINT32[1](n) for n in v),
)

# Object tables: field -> (value type, a nested table or None, required, the
# version that added it). A nested table stands for an object, or for an
# array of objects when the value type is "array".
ARRAY = ("an array", lambda v: isinstance(v, list))
OBJECT = ("an object", lambda v: isinstance(v, dict))

DEVICE_NODE = {
    "path": (STRING, None, True, None),
    "hostPath": (STRING, None, False, "0.5.0"),
    "type": (STRING, None, False, None),
    "major": (INT64, None, False, None),
    "minor": (INT64, None, False, None),
    "fileMode": (UINT32, None, False, None),
    "permissions": (STRING, None, False, None),
    "uid": (UINT32, None, False, None),
    "gid": (UINT32, None, False, None),
}
MOUNT = {
    "hostPath": (STRING, None, True, None),
    "containerPath": (STRING, None, True, None),
    "type": (STRING, None, False, "0.4.0"),
    "options": (STRINGS, None, False, None),
}
HOOK = {
    "hookName": (STRING, None, True, None),
    "path": (STRING, None, True, None),
    "args": (STRINGS, None, False, None),
    "env": (STRINGS, None, False, None),
    "timeout": (INT64, None, False, None),
}
INTEL_RDT = {
    "closID": (STRING, None, False, None),
    "l3CacheSchema": (STRING, None, False, None),
    "memBwSchema": (STRING, None, False, None),
    "schemata": (STRINGS, None, False, "1.1.0"),
    "enableMonitoring": (BOOL, None, False, "1.1.0"),
}
NET_DEVICE = {
    "hostInterfaceName": (STRING, None, True, None),
    "name": (STRING, None, True, None),
}
EDITS = {
    "env": (STRINGS, None, False, None),
    "deviceNodes": (ARRAY, DEVICE_NODE, False, None),
    "mounts": (ARRAY, MOUNT, False, None),
    "hooks": (ARRAY, HOOK, False, None),
    "intelRdt": (OBJECT, INTEL_RDT, False, "0.7.0"),
    "additionalGids": (UINT32S, None, False, "0.7.0"),
    "netDevices": (ARRAY, NET_DEVICE, False, "1.1.0"),
}
DEVICE = {
    "name": (STRING, None, True, None),
    "annotations": (STRING_MAP, None, False, "0.6.0"),
    "containerEdits": (OBJECT, EDITS, False, None),
}
SPEC = {
    "cdiVersion": (STRING, None, True, None),
    "kind": (STRING, None, True, None),
    "annotations": (STRING_MAP, None, False, "0.6.0"),
    "devices": (ARRAY, DEVICE, True, None),
    "containerEdits": (OBJECT, EDITS, False, None),
}


class Check:
    def __init__(self):
        self.faults = []
        self.needs = []  # (version, what needs it)

    def fault(self, place, text):
        self.faults.append(f"{place}: {text}")

    def need(self, version, what):
        self.needs.append((version, what))

    def fields(self, obj, table, place):
        """Checks OBJ at PLACE against TABLE; returns whether it is an object."""
        if not isinstance(obj, dict):
            self.fault(place, "want an object")
            return False
        for key in obj:
            if key not in table:
                self.fault(place, f"unknown field {json.dumps(key)}")
        for key, (vtype, nested, required, since) in table.items():
            at = f"{place}.{key}" if place != "top level" else key
            if key not in obj:
                if required:
                    self.fault(at, "required")
                continue
            value = obj[key]
            if not vtype[1](value):
                self.fault(at, f"want {vtype[0]}")
                continue
            if since:
                self.need(since, at)
            if nested is None:
                continue
            for i, item in enumerate(value) if isinstance(value, list) else [(None, value)]:
                self.fields(item, nested, at if i is None else f"{at}[{i}]")
        return True


def edits_of(doc):
    """Every containerEdits object with its place."""
    if isinstance(doc.get("containerEdits"), dict):
        yield "containerEdits", doc["containerEdits"]
    for i, dev in enumerate(doc.get("devices") if isinstance(doc.get("devices"), list) else []):
        if isinstance(dev, dict) and isinstance(dev.get("containerEdits"), dict):
            yield f"devices[{i}].containerEdits", dev["containerEdits"]


# The rules on values, each a function of (check, document, options).
def rule_kind(c, doc, opts):
    kind = doc.get("kind")
    if not isinstance(kind, str):
        return
    prefix, slash, name = kind.partition("/")
    if not slash or "/" in name:
        c.fault("kind", f"{json.dumps(kind)}: want <vendor prefix>/<class name>, with one slash")
        return
    if len(prefix) > 253 or not all(DNS_LABEL.fullmatch(label) for label in prefix.split(".")):
        c.fault(
            "kind",
            f"vendor prefix {json.dumps(prefix)}: "
            "want a DNS subdomain (dot-separated labels of a-z, 0-9 and '-')",
        )
    if len(name) > 63 or not NAME.fullmatch(name):
        c.fault(
            "kind",
            f"class name {json.dumps(name)}: want at most 63 letters, digits, '-', '_' or '.', "
            "beginning and ending with a letter or digit",
        )
    elif "." in name:
        c.need("0.6.0", "kind: a dot in the class name")


def rule_devices(c, doc, opts):
    devices = doc.get("devices")
    if not isinstance(devices, list):
        return
    if not devices:
        c.fault("devices", "want at least one device")
    seen = set()
    for i, dev in enumerate(devices):
        name = dev.get("name") if isinstance(dev, dict) else None
        if not isinstance(name, str):
            continue
        if not NAME.fullmatch(name):
            c.fault(
                f"devices[{i}].name",
                f"{json.dumps(name)}: want letters, digits, '-', '_' or '.', "
                "beginning and ending with a letter or digit",
            )
        elif name[0].isdigit():
            c.need("0.5.0", f"devices[{i}].name: a leading digit")
        if name in seen:
            c.fault(f"devices[{i}].name", f"{json.dumps(name)}: given twice")
        seen.add(name)
        if not dev.get("containerEdits"):
            c.fault(
                f"devices[{i}].containerEdits",
                "want edits of the device's own (podman 4.3.1 refuses a device without)",
            )


def rule_edits(c, doc, opts):
    for place, edits in edits_of(doc):
        envs = [(f"{place}.env[{i}]", e) for i, e in enumerate(edits.get("env") or [])]
        hooks = edits.get("hooks") if isinstance(edits.get("hooks"), list) else []
        for h, hook in enumerate(hooks):
            if not isinstance(hook, dict):
                continue
            at = f"{place}.hooks[{h}]"
            envs += [(f"{at}.env[{i}]", e) for i, e in enumerate(hook.get("env") or [])]
            name = hook.get("hookName")
            if isinstance(name, str) and name not in OCI_HOOKS:
                c.fault(f"{at}.hookName", f"{json.dumps(name)}: want one of {', '.join(OCI_HOOKS)}")
            path = hook.get("path")
            if isinstance(path, str):
                if not path.startswith("/"):
                    c.fault(f"{at}.path", f"{json.dumps(path)}: want an absolute path")
                elif opts.hook is not None and path != opts.hook:
                    c.fault(
                        f"{at}.path", f"{json.dumps(path)}: want the installed hook {opts.hook}"
                    )
            timeout = hook.get("timeout")
            if is_int(timeout) and timeout <= 0:
                c.fault(f"{at}.timeout", f"{timeout}: want more than zero seconds")
        for at, env in envs:
            if isinstance(env, str) and not re.fullmatch(r"[^=]+=.*", env, re.S):
                c.fault(at, f"{json.dumps(env)}: want NAME=VALUE")


def rule_version(c, doc, opts):
    version = doc.get("cdiVersion")
    if not isinstance(version, str):
        return
    if not SEMVER.fullmatch(version):
        c.fault("cdiVersion", f"{json.dumps(version)}: want a semantic version such as 0.5.0")
        return
    if version not in RELEASED:
        c.fault(
            "cdiVersion",
            f"{json.dumps(version)}: not a released version ({', '.join(RELEASED)})",
        )
        return
    if version_key(version) > version_key(opts.max_version):
        c.fault(
            "cdiVersion",
            f"{json.dumps(version)}: later than {opts.max_version}, "
            "the latest the runtimes here accept",
        )
    for since, what in c.needs:
        if version_key(version) < version_key(since):
            c.fault("cdiVersion", f"{json.dumps(version)}: {what} needs {since}")


RULES = [rule_kind, rule_devices, rule_edits, rule_version]


def schema_faults(doc, folder):
    """The schema's complaints, as '<place>: <message>' lines."""
    import jsonschema

    # A real path: a base URI with ".." in it would not match the URI the
    # references resolve to, which has the dot segments removed.
    base = "file://" + os.path.realpath(folder) + "/"
    with open(folder + "/schema.json") as f:
        schema = json.load(f)
    with open(folder + "/defs.json") as f:
        defs = json.load(f)
    schema = dict(schema, **{"$id": base + "schema.json"})
    try:
        # jsonschema 4.18 and later resolve references through a registry
        # (and deprecate RefResolver).
        from referencing import Registry, Resource
        from referencing.jsonschema import DRAFT7

        defs_resource = Resource.from_contents(defs, default_specification=DRAFT7)
        registry = Registry().with_resource(base + "defs.json", defs_resource)
        validator = jsonschema.Draft7Validator(schema, registry=registry)
    except ImportError:
        resolver = jsonschema.RefResolver(
            base + "schema.json", schema, store={base + "defs.json": defs}
        )
        validator = jsonschema.Draft7Validator(schema, resolver=resolver)
    faults = []
    for err in sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path)):
        place = "".join(
            f"[{p}]" if isinstance(p, int) else f".{p}" for p in err.absolute_path
        ).lstrip(".")
        faults.append(f"schema: {place or 'top level'}: {err.message}")
    return faults


def main():
    ap = argparse.ArgumentParser(
        description="Checks a CDI file against the rules of the CDI format."
    )
    ap.add_argument("--hook", help="the absolute path every hook entry must name")
    ap.add_argument(
        "--max-version", default="0.5.0", help="the latest cdiVersion the runtimes accept"
    )
    ap.add_argument("--schema", help="a folder with the CDI schema.json and defs.json")
    ap.add_argument("file")
    opts = ap.parse_args()
    try:
        with open(opts.file) as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        print(f"{opts.file}: {e}")
        return 2
    c = Check()
    if c.fields(doc, SPEC, "top level"):
        for rule in RULES:
            rule(c, doc, opts)
    faults = c.faults + (schema_faults(doc, opts.schema) if opts.schema else [])
    print("\n".join(faults) if faults else "valid")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
