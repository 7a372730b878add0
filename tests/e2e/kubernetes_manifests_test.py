#!/usr/bin/python3
# The files a Kubernetes node's operator gets agree with each other: the
# RuntimeClass's handler is a runtime handler of the containerd drop-ins (the
# version-3 one has that handler alone, as the version-2 one has it), that
# handler runs runc with the base runtime spec that make-base-spec writes by
# default, and the sample pod selects the RuntimeClass. Needs no privilege;
# Debian's python3-yaml (tomllib is in Python 3.11's standard library).
# Usage: kubernetes_manifests_test.py SOURCE-DIR
import re
import sys
import tomllib

import yaml

# A Kubernetes object name and a RuntimeClass handler: an RFC 1123 DNS label.
DNS_LABEL = re.compile(r"[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?")

fails = 0


def expect(what, want, got):
    global fails
    if want == got:
        print(f"ok   {what}")
    else:
        print(f"FAIL {what}:\n       want: {want!r}\n       got:  {got!r}")
        fails += 1


def documents(path):
    with open(path, encoding="utf-8") as f:
        return list(yaml.safe_load_all(f))


src = sys.argv[1]
# The drop-ins: for configuration version 2 (containerd 1.6 and 1.7, and a
# version-2 config.toml under containerd 2) and for version 3 (containerd 2),
# each with the CRI runtime settings where its version has them.
with open(f"{src}/packaging/containerd/mervane.toml", "rb") as f:
    drop_in = tomllib.load(f)
cri = drop_in["plugins"]["io.containerd.grpc.v1.cri"]
with open(f"{src}/packaging/containerd/mervane-v3.toml", "rb") as f:
    drop_in_v3 = tomllib.load(f)
with open(f"{src}/packaging/containerd/make-base-spec.in", encoding="utf-8") as f:
    default_out = re.search(r"^out=\$\{1:-(.*)\}$", f.read(), re.M).group(1)
runtimes = cri["containerd"]["runtimes"]
[rc] = documents(f"{src}/packaging/kubernetes/runtimeclass.yaml")
[pod] = documents(f"{src}/packaging/kubernetes/pod.yaml")

expect("RuntimeClass: apiVersion and kind", ("node.k8s.io/v1", "RuntimeClass"), (rc.get("apiVersion"), rc.get("kind")))
handler = rc.get("handler")
name = rc.get("metadata", {}).get("name")
expect("RuntimeClass: name and handler are DNS labels", (True, True),
       (bool(DNS_LABEL.fullmatch(str(name))), bool(DNS_LABEL.fullmatch(str(handler)))))
expect("RuntimeClass: the handler is the drop-in's", "mervane", handler)
expect("drop-in: the handler's runtime and base spec",
       {"runtime_type": "io.containerd.runc.v2", "base_runtime_spec": default_out}, runtimes.get(handler))
expect("drop-in: the default handler is listed and has no base spec",
       {"runtime_type": "io.containerd.runc.v2"}, runtimes.get(cri["containerd"].get("default_runtime_name")))
expect("drop-ins: the versions they declare", (2, 3), (drop_in.get("version"), drop_in_v3.get("version")))
expect("version-3 drop-in: the version-2 drop-in's handler, and nothing else", {"version": 3, "plugins": {
       "io.containerd.cri.v1.runtime": {"containerd": {"runtimes": {handler: runtimes.get(handler)}}}}}, drop_in_v3)
expect("pod: apiVersion and kind", ("v1", "Pod"), (pod.get("apiVersion"), pod.get("kind")))
expect("pod: selects the RuntimeClass", name, pod.get("spec", {}).get("runtimeClassName"))
expect("pod: has a container with an image", True,
       bool(pod["spec"].get("containers")) and all("image" in c for c in pod["spec"]["containers"]))

if fails:
    print(f"FAIL: {fails} checks failed")
    sys.exit(1)
print("PASS")
