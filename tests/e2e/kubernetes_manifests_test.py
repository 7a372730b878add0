#!/usr/bin/python3
# The files a Kubernetes node's operator gets agree with each other: the
# RuntimeClass's handler is a runtime handler of the containerd drop-ins (the
# version-3 one has that handler alone, as the version-2 one has it), that
# handler runs runc with the base runtime spec that make-base-spec writes by
# default, and the sample pod selects the RuntimeClass. The installer's
# manifests: both DaemonSets run one image, tagged with the project's
# version, in the Namespace the installer's file makes; its RuntimeClass has
# runtimeclass.yaml's handler and schedules onto the label mervane-node
# install writes (node/cli/install.h, node/cli/install.cc); no pod mounts a service
# account token, and neither file holds a ServiceAccount or an RBAC object.
# Needs no privilege; Debian's python3-yaml (tomllib is in Python 3.11's
# standard library).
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
installer = documents(f"{src}/packaging/kubernetes/mervane-installer.yaml")
cleanup = documents(f"{src}/packaging/kubernetes/mervane-cleanup.yaml")
with open(f"{src}/CMakeLists.txt", encoding="utf-8") as f:
    version = re.search(r"^project\(mervane VERSION ([^ )]+)", f.read(), re.M).group(1)
# The ready label as mervane-node install writes it: the name's constant and
# the value of the line it writes.
with open(f"{src}/node/cli/install.h", encoding="utf-8") as f:
    ready_name = re.search(r'kReadyLabel = "([^"]+)";', f.read()).group(1)
with open(f"{src}/node/cli/install.cc", encoding="utf-8") as f:
    ready_value = re.search(r'std::string\(kReadyLabel\) \+ "=([^"\\]+)\\n"', f.read()).group(1)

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



def kinds(docs):
    return sorted(f"{d.get('apiVersion')} {d.get('kind')}" for d in docs)


expect("the installer's file: a Namespace, a DaemonSet, a RuntimeClass",
       ["apps/v1 DaemonSet", "node.k8s.io/v1 RuntimeClass", "v1 Namespace"], kinds(installer))
expect("the clean-up's file: a DaemonSet", ["apps/v1 DaemonSet"], kinds(cleanup))
[namespace] = [d for d in installer if d["kind"] == "Namespace"]
[install_ds] = [d for d in installer if d["kind"] == "DaemonSet"]
[cleanup_ds] = cleanup
[ready_rc] = [d for d in installer if d["kind"] == "RuntimeClass"]
daemonsets = {"mervane-installer": install_ds, "mervane-cleanup": cleanup_ds}
expect("the DaemonSets' names and namespace: the installer's Namespace",
       {n: namespace["metadata"]["name"] for n in daemonsets},
       {d["metadata"]["name"]: d["metadata"].get("namespace") for d in daemonsets.values()})
images = {n: [c.get("image") for c in d["spec"]["template"]["spec"]["containers"]] for n, d in daemonsets.items()}
expect("each DaemonSet: one container", {n: 1 for n in images}, {n: len(i) for n, i in images.items()})
expect("both DaemonSets run the same image", images["mervane-installer"], images["mervane-cleanup"])
expect("the image's tag is the project's version", version, str(images["mervane-installer"][0]).rpartition(":")[2])
expect("the installer's RuntimeClass: runtimeclass.yaml's name and handler", (name, handler),
       (ready_rc["metadata"].get("name"), ready_rc.get("handler")))
expect("the installer's RuntimeClass schedules onto the label mervane-node install writes",
       {ready_name: ready_value}, ready_rc.get("scheduling", {}).get("nodeSelector"))
for n, d in daemonsets.items():
    spec = d["spec"]["template"]["spec"]
    expect(f"{n}: no service account token, no service account named", (False, None, None),
           (spec.get("automountServiceAccountToken"), spec.get("serviceAccountName"), spec.get("serviceAccount")))
expect("no ServiceAccount or RBAC object in either file", [],
       [k for k in kinds(installer + cleanup) if k.startswith("rbac.authorization.k8s.io/") or k.endswith(" ServiceAccount")])

# The options the DaemonSets' commands give: mervane-node's, with values it takes.
with open(f"{src}/node/cli/command.cc", encoding="utf-8") as f:
    usage = re.search(r'kUsage =\n((?:\s*".*"\n)+)', f.read()).group(1)


def command_options(ds):
    [c] = ds["spec"]["template"]["spec"]["containers"]
    words = c.get("command", []) + c.get("args", [])
    return {w: (words[i + 1] if i + 1 < len(words) and not words[i + 1].startswith("-") else None)
            for i, w in enumerate(words) if w.startswith("--")}


install_opts = command_options(install_ds)
cleanup_opts = command_options(cleanup_ds)
expect("every option of the DaemonSets' commands is in mervane-node's usage", [],
       sorted(o for o in {**install_opts, **cleanup_opts} if o not in usage))
expect("the installer looks at its node again: --recheck-interval, 1 to 3600 s", True,
       str(install_opts.get("--recheck-interval")).isdigit() and 1 <= int(install_opts["--recheck-interval"]) <= 3600)
expect("the clean-up drains: --drain-timeout in seconds, --on-drain-timeout fail or continue", (True, True),
       (str(cleanup_opts.get("--drain-timeout")).isdigit(), cleanup_opts.get("--on-drain-timeout") in ("fail", "continue")))

if fails:
    print(f"FAIL: {fails} checks failed")
    sys.exit(1)
print("PASS")
