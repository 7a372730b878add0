#!/usr/bin/python3
# A stand-in for one node's kubelet, for the end-to-end tests: it runs a pod
# of the manifests it is given (the shipped files themselves, read as
# `kubectl apply -f` would send them) through containerd's CRI service, with
# the calls the kubelet makes and the fields it fills in, over
# tests/e2e/cri.py's client.
#
#   kubelet.py [options] labels
#       the node's labels, as node-feature-discovery's local source reads
#       them from the feature files: NAME=VALUE, one a line, sorted
#   kubelet.py [options] run KIND/NAME --uid UID [--image CONTAINER=IMAGE]...
#                        [--flag CONTAINER:FLAG=VALUE]...
#       admits the pod of the Pod NAME, or of the DaemonSet NAME's template
#       (its name then NAME-UID), and starts it: RunPodSandbox,
#       CreateContainer and StartContainer for each container; prints the
#       pod's status (below). --image sets a container's image, as `kubectl
#       set image` does; --flag gives the command-line flag FLAG of a
#       container's command the value VALUE (the flag must be there).
#   kubelet.py [options] restart KIND/NAME --uid UID [--image ...] [--flag ...]
#       the kubelet's new attempt for each ended container of the running
#       pod UID (of KIND/NAME, as run made it): CreateContainer in its
#       sandbox, with the next attempt number, and StartContainer
#   kubelet.py [options] stop UID
#       stops the pod as a deletion does: StopContainer with the pod's
#       terminationGracePeriodSeconds, then StopPodSandbox and
#       RemovePodSandbox
#   kubelet.py [options] status UID
#       the pod as JSON: {"uid", "name", "namespace", "sandbox", "state",
#       "containers": [{"name", "id", "state", "pid", "exit_code", "image"}]}
#
# Options: --address SOCK (containerd's socket), -f FILE (a manifest; each
# may hold several documents; repeat for more), --features-dir DIR (default
# /etc/kubernetes/node-feature-discovery/features.d), --log-root DIR (the
# pods' logs, default /var/log/pods), --cgroup-parent PATH (each pod's
# cgroup is PATH/pod<UID>), --cache FILE (cri.py's schema cache).
#
# How a pod template becomes CRI calls:
#   metadata.name/namespace, UID    PodSandboxMetadata; the sandbox's labels
#                                   are the pod's labels and
#                                   io.kubernetes.pod.{name,namespace,uid},
#                                   each container's its name and those
#   hostNetwork, hostPID, hostIPC   NamespaceOption network, pid, ipc: NODE;
#                                   else POD (ipc, network) and CONTAINER (pid)
#   securityContext.privileged      the container's security context, and
#                                   the sandbox's when any container has it
#   runtimeClassName                the RuntimeClass's handler as
#                                   runtime_handler; admitted only where the
#                                   node's labels match its
#                                   scheduling.nodeSelector (and the pod's own
#                                   nodeSelector likewise)
#   image, imagePullPolicy          ImageSpec; the image must be present (the
#                                   stand-in pulls nothing: Always is refused)
#   command, args, env (values)     command, args, envs
#   resources                       cpu_shares from requests.cpu, cpu_quota
#                                   and cpu_period from limits.cpu,
#                                   memory_limit_in_bytes from limits.memory
#   volumeMounts of hostPath        Mount host_path, container_path, readonly,
#   volumes                         propagation (mountPropagation: None,
#                                   HostToContainer, Bidirectional); the
#                                   hostPath's type checked on the node first
#   terminationGracePeriodSeconds   the StopContainer timeout (default 30), kept
#                                   in the container's annotation
#                                   io.kubernetes.pod.terminationGracePeriod
#   log directory                   LOG-ROOT/NAMESPACE_NAME_UID, the container's
#                                   log CONTAINER/0.log in it
# Fields that mean nothing on one node without an API server are read and
# checked, and change nothing: tolerations (this node has no taints),
# priorityClassName (the order of evictions), enableServiceLinks (there are no
# services), restartPolicy (the stand-in restarts no container), a
# DaemonSet's updateStrategy (the test itself stops the old pod and starts
# the new one), its selector (it must match the template's labels).
# automountServiceAccountToken must be false: there is no token to mount.
# Every other field, anywhere in the object, is refused: a manifest cannot
# carry what the tests do not run.
#
# Exit status: 0 done; 1 a CRI call failed, or the node cannot run the pod
# (an image missing, a hostPath of the wrong type); 2 a usage error, or a
# field refused; 3 the pod is not admitted on this node (its message says
# why). Runs with Debian's python3-yaml, python3-grpcio and python3-protobuf.

import argparse
import json
import os
import re
import sys
import time

import grpc
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cri  # noqa: E402 - beside this file

FEATURES_DIR = "/etc/kubernetes/node-feature-discovery/features.d"
# node-feature-discovery's namespace for a feature named without one.
FEATURE_PREFIX = "feature.node.kubernetes.io/"
LABEL_NAME = re.compile(r"([a-z0-9]([-a-z0-9.]*[a-z0-9])?/)?[A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?")
LABEL_VALUE = re.compile(r"([A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?)?")
GRACE = "io.kubernetes.pod.terminationGracePeriod"
POD_UID = "io.kubernetes.pod.uid"
# Quantities: a number with a binary or decimal suffix, as resources take them.
QUANTITY = re.compile(r"([0-9]+)(m|Ki|Mi|Gi|Ti|k|M|G|T)?")
SCALE = {None: 1, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40,
         "k": 10**3, "M": 10**6, "G": 10**9, "T": 10**12}
PROPAGATION = {None: "PROPAGATION_PRIVATE", "None": "PROPAGATION_PRIVATE",
               "HostToContainer": "PROPAGATION_HOST_TO_CONTAINER",
               "Bidirectional": "PROPAGATION_BIDIRECTIONAL"}
HOST_PATH_TYPES = ("", "Directory", "DirectoryOrCreate")


class Refused(Exception):
    """A field, or a value, the stand-in does not run."""


class NotAdmitted(Exception):
    """The pod may not run on this node."""


class NodeFault(Exception):
    """The node lacks what the pod needs."""


def fields(obj, where, allowed, required=()):
    """obj, a mapping whose keys are all among allowed and hold required."""
    if not isinstance(obj, dict):
        raise Refused(f"{where}: not a mapping")
    for key in obj:
        if key not in allowed:
            raise Refused(f"{where}.{key}: a field the stand-in does not run")
    for key in required:
        if key not in obj:
            raise Refused(f"{where}.{key}: missing")
    return obj


def string_map(obj, where):
    obj = obj or {}
    if not isinstance(obj, dict) or not all(isinstance(v, str) for v in obj.values()):
        raise Refused(f"{where}: not a map of strings")
    return obj


def strings(obj, where):
    obj = obj or []
    if not isinstance(obj, list) or not all(isinstance(v, str) for v in obj):
        raise Refused(f"{where}: not a list of strings")
    return obj


def quantity(text, where, milli=False):
    """A resource quantity as a number: of bytes, or of thousandths (milli)."""
    m = QUANTITY.fullmatch(str(text))
    suffix = m.group(2) if m else None
    if not m or suffix not in ((None, "m") if milli else SCALE):
        raise Refused(f"{where}: the quantity {text!r} is not one the stand-in reads")
    n = int(m.group(1))
    if milli:
        return n if suffix == "m" else n * 1000
    return n * SCALE[suffix]


# --- The manifests ----------------------------------------------------------

def load_objects(paths):
    objects = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            objects += [(path, d) for d in yaml.safe_load_all(f) if d is not None]
    return objects


def find(objects, kind, name):
    found = [(p, d) for p, d in objects
             if d.get("kind") == kind and (d.get("metadata") or {}).get("name") == name]
    if not found:
        raise Refused(f"no {kind} named {name} in the manifests given")
    if any(d != found[0][1] for _, d in found[1:]):
        raise Refused(f"{kind}/{name}: defined differently in {' and '.join(p for p, _ in found)}")
    return found[0]


def runtime_class(objects, name):
    path, rc = find(objects, "RuntimeClass", name)
    where = f"{path}: RuntimeClass/{name}"
    fields(rc, where, {"apiVersion", "kind", "metadata", "handler", "scheduling"}, ("handler",))
    if rc["apiVersion"] != "node.k8s.io/v1":
        raise Refused(f"{where}.apiVersion: {rc['apiVersion']}")
    fields(rc["metadata"], f"{where}.metadata", {"name", "labels", "annotations"})
    sched = fields(rc.get("scheduling") or {}, f"{where}.scheduling", {"nodeSelector", "tolerations"})
    return rc["handler"], string_map(sched.get("nodeSelector"), f"{where}.scheduling.nodeSelector")


def pod_of(objects, kind, name, uid):
    """The pod that the kubelet would be given: (where, metadata, spec)."""
    path, obj = find(objects, kind, name)
    where = f"{path}: {kind}/{name}"
    top = {"apiVersion", "kind", "metadata", "spec"}
    meta_fields = {"name", "namespace", "labels", "annotations"}
    fields(obj, where, top, top)
    meta = fields(obj["metadata"], f"{where}.metadata", meta_fields)
    namespace = meta.get("namespace", "default")
    if kind == "Pod":
        if obj["apiVersion"] != "v1":
            raise Refused(f"{where}.apiVersion: {obj['apiVersion']}")
        return where, {"name": name, "namespace": namespace, "labels": meta.get("labels"),
                       "annotations": meta.get("annotations")}, obj["spec"]
    if kind != "DaemonSet" or obj["apiVersion"] != "apps/v1":
        raise Refused(f"{where}: the stand-in runs Pods and apps/v1 DaemonSets")
    spec = fields(obj["spec"], f"{where}.spec", {"selector", "updateStrategy", "template"},
                  ("selector", "template"))
    strategy = fields(spec.get("updateStrategy") or {}, f"{where}.spec.updateStrategy", {"type", "rollingUpdate"})
    fields(strategy.get("rollingUpdate") or {}, f"{where}.spec.updateStrategy.rollingUpdate",
           {"maxUnavailable", "maxSurge"})
    template = fields(spec["template"], f"{where}.spec.template", {"metadata", "spec"}, ("metadata", "spec"))
    tmeta = fields(template["metadata"], f"{where}.spec.template.metadata", {"labels", "annotations"})
    labels = string_map(tmeta.get("labels"), f"{where}.spec.template.metadata.labels")
    selector = fields(spec["selector"], f"{where}.spec.selector", {"matchLabels"}, ("matchLabels",))
    if any(labels.get(k) != v for k, v in string_map(selector["matchLabels"], where).items()):
        raise Refused(f"{where}.spec.selector: does not match the template's labels")
    return f"{where}.spec.template", {"name": f"{name}-{uid}", "namespace": namespace, "labels": labels,
                                      "annotations": tmeta.get("annotations")}, template["spec"]


# --- The node ---------------------------------------------------------------

def node_labels(features_dir):
    """The labels of node-feature-discovery's local source: each line of each
    file in features_dir is NAME[=VALUE] (VALUE "true" when left out), a NAME
    without a namespace gets feature.node.kubernetes.io/; lines beginning
    with # are comments; hidden files (a name beginning with .) are not
    read, so that a file being written beside its final name counts only
    once it is renamed."""
    labels = {}
    try:
        names = sorted(os.listdir(features_dir))
    except FileNotFoundError:
        return labels
    for name in names:
        path = os.path.join(features_dir, name)
        if name.startswith(".") or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                key, _, value = line.partition("=")
                if "/" not in key:
                    key = FEATURE_PREFIX + key
                value = value if "=" in line else "true"
                if not LABEL_NAME.fullmatch(key) or not LABEL_VALUE.fullmatch(value):
                    raise NodeFault(f"{path}:{n}: not a label: {line!r}")
                labels[key] = value
    return labels


def admit(objects, spec, where, labels):
    """The runtime handler of an admitted pod, or NotAdmitted."""
    handler = ""
    selector = dict(string_map(spec.get("nodeSelector"), f"{where}.spec.nodeSelector"))
    if "runtimeClassName" in spec:
        handler, rc_selector = runtime_class(objects, spec["runtimeClassName"])
        selector.update(rc_selector)
    missing = {k: v for k, v in selector.items() if labels.get(k) != v}
    if missing:
        want = ", ".join(f"{k}={v}" for k, v in sorted(missing.items()))
        raise NotAdmitted(f"the node's labels lack {want}")
    return handler


def check_host_path(path, kind, where):
    if kind == "DirectoryOrCreate":
        os.makedirs(path, mode=0o755, exist_ok=True)
    elif kind == "Directory" and not os.path.isdir(path):
        raise NodeFault(f"{where}: hostPath {path} is not a directory on this node")


# --- The pod as CRI requests --------------------------------------------------

def pod_requests(where, meta, spec, uid, opts):
    """The PodSandboxConfig, each container's ContainerConfig (without the
    sandbox id) and the hostPath volumes to check on the node, as
    (path, type, where); every field read or refused."""
    fields(spec, f"{where}.spec", {
        "containers", "volumes", "hostNetwork", "hostPID", "hostIPC", "automountServiceAccountToken",
        "enableServiceLinks", "priorityClassName", "tolerations", "terminationGracePeriodSeconds",
        "runtimeClassName", "restartPolicy", "nodeSelector"}, ("containers",))
    if spec.get("automountServiceAccountToken") is not False:
        raise Refused(f"{where}.spec.automountServiceAccountToken: must be false (there is no token to mount)")
    for i, t in enumerate(spec.get("tolerations") or []):
        fields(t, f"{where}.spec.tolerations[{i}]", {"key", "operator", "value", "effect", "tolerationSeconds"})
    if spec.get("restartPolicy", "Always") not in ("Always", "OnFailure", "Never"):
        raise Refused(f"{where}.spec.restartPolicy: {spec['restartPolicy']}")
    grace = spec.get("terminationGracePeriodSeconds", 30)
    if not isinstance(grace, int) or isinstance(grace, bool) or grace < 0:
        raise Refused(f"{where}.spec.terminationGracePeriodSeconds: {grace!r}")
    volumes = {}
    host_paths = []
    for i, v in enumerate(spec.get("volumes") or []):
        v = fields(v, f"{where}.spec.volumes[{i}]", {"name", "hostPath"}, ("name", "hostPath"))
        hp = fields(v["hostPath"], f"{where}.spec.volumes[{i}].hostPath", {"path", "type"}, ("path",))
        if hp.get("type", "") not in HOST_PATH_TYPES:
            raise Refused(f"{where}.spec.volumes[{i}].hostPath.type: {hp['type']}")
        host_paths.append((hp["path"], hp.get("type", ""), f"{where}.spec.volumes[{i}]"))
        volumes[v["name"]] = hp["path"]

    def mode(host):
        return "NODE" if spec.get(host) else None
    namespaces = {"network": mode("hostNetwork") or "POD", "pid": mode("hostPID") or "CONTAINER",
                  "ipc": mode("hostIPC") or "POD"}
    pod_labels = {"io.kubernetes.pod.name": meta["name"], "io.kubernetes.pod.namespace": meta["namespace"],
                  POD_UID: uid}
    containers = []
    privileged = False
    for i, c in enumerate(spec["containers"]):
        at = f"{where}.spec.containers[{i}]"
        fields(c, at, {"name", "image", "imagePullPolicy", "command", "args", "env", "securityContext",
                       "resources", "volumeMounts"}, ("name", "image"))
        image = opts.images.pop(c["name"], c["image"])
        if c.get("imagePullPolicy", "IfNotPresent") not in ("IfNotPresent", "Never"):
            raise Refused(f"{at}.imagePullPolicy: {c['imagePullPolicy']} (the stand-in pulls nothing)")
        sc = fields(c.get("securityContext") or {}, f"{at}.securityContext", {"privileged"})
        privileged |= bool(sc.get("privileged"))
        envs = []
        for j, e in enumerate(c.get("env") or []):
            fields(e, f"{at}.env[{j}]", {"name", "value"}, ("name",))
            envs.append({"key": e["name"], "value": str(e.get("value", ""))})
        mounts = []
        for j, m in enumerate(c.get("volumeMounts") or []):
            m = fields(m, f"{at}.volumeMounts[{j}]", {"name", "mountPath", "mountPropagation", "readOnly"},
                       ("name", "mountPath"))
            if m["name"] not in volumes:
                raise Refused(f"{at}.volumeMounts[{j}]: no volume {m['name']}")
            if m.get("mountPropagation") not in PROPAGATION:
                raise Refused(f"{at}.volumeMounts[{j}].mountPropagation: {m['mountPropagation']}")
            if m.get("mountPropagation") == "Bidirectional" and not sc.get("privileged"):
                raise Refused(f"{at}.volumeMounts[{j}]: Bidirectional needs a privileged container")
            mounts.append({"container_path": m["mountPath"], "host_path": volumes[m["name"]],
                           "readonly": bool(m.get("readOnly")),
                           "propagation": PROPAGATION[m.get("mountPropagation")]})
        command = list(strings(c.get("command"), f"{at}.command"))
        args = list(strings(c.get("args"), f"{at}.args"))
        for flag, value in opts.flags.pop(c["name"], {}).items():
            words = next((w for w in (command, args) if flag in w[:-1]), None)
            if words is None:
                raise Refused(f"{at}: --flag {flag}: not in the container's command")
            words[words.index(flag) + 1] = value
        containers.append({
            "metadata": {"name": c["name"], "attempt": 0},
            "image": {"image": image}, "command": command, "args": args, "envs": envs, "mounts": mounts,
            "labels": {**pod_labels, "io.kubernetes.container.name": c["name"]},
            "annotations": {GRACE: str(grace), "io.kubernetes.container.restartCount": "0"},
            "log_path": f"{c['name']}/0.log",
            "linux": {"resources": resources(c.get("resources"), f"{at}.resources"),
                      "security_context": {"privileged": bool(sc.get("privileged")),
                                           "namespace_options": namespaces}},
        })
    for what, left in (("--image", opts.images), ("--flag", opts.flags)):
        if left:
            raise Refused(f"{what}: no container named {', '.join(left)} in {where}")
    sandbox = {
        "metadata": {"name": meta["name"], "namespace": meta["namespace"], "uid": uid, "attempt": 0},
        "log_directory": os.path.join(opts.log_root, f"{meta['namespace']}_{meta['name']}_{uid}"),
        "labels": {**string_map(meta["labels"], f"{where}.metadata.labels"), **pod_labels},
        "annotations": string_map(meta["annotations"], f"{where}.metadata.annotations"),
        "linux": {"cgroup_parent": f"{opts.cgroup_parent}/pod{uid}",
                  "security_context": {"privileged": privileged, "namespace_options": namespaces}},
    }
    return sandbox, containers, host_paths


def resources(res, where):
    """The kubelet's mapping: CPU shares from the request (1024 a CPU, at
    least 2), a CFS quota from the CPU limit, the memory limit."""
    res = fields(res or {}, where, {"requests", "limits"})
    requests = fields(res.get("requests") or {}, f"{where}.requests", {"cpu", "memory"})
    limits = fields(res.get("limits") or {}, f"{where}.limits", {"cpu", "memory"})
    cpu = quantity(requests.get("cpu", limits.get("cpu", 0)), f"{where}.requests.cpu", milli=True)
    out = {"cpu_shares": max(2, cpu * 1024 // 1000)}
    if "memory" in requests:
        quantity(requests["memory"], f"{where}.requests.memory")
    if "cpu" in limits:
        out["cpu_period"] = 100000
        out["cpu_quota"] = quantity(limits["cpu"], f"{where}.limits.cpu", milli=True) * 100
    if "memory" in limits:
        out["memory_limit_in_bytes"] = quantity(limits["memory"], f"{where}.limits.memory")
    return out


# --- The commands -------------------------------------------------------------

class Cri:
    """CRI calls; one that finds no containerd to connect to (UNAVAILABLE: a
    restart of containerd), or a CRI service still starting after the
    restart (containerd's "server is not initialized yet", code UNKNOWN), is
    tried again, for up to RETRY seconds, as the kubelet keeps trying."""
    RETRY = 30

    @staticmethod
    def _restarting(e):
        return e.code() == grpc.StatusCode.UNAVAILABLE or (
            e.code() == grpc.StatusCode.UNKNOWN and "server is not initialized yet" in (e.details() or ""))

    def __init__(self, opts):
        self.pool = cri.load(cri.schema(opts.cache, None))
        self.address = opts.address

    def __call__(self, method, request, timeout=10.0):
        deadline = time.monotonic() + self.RETRY
        while True:
            try:
                return json.loads(cri.call(self.pool, self.address, timeout, method, json.dumps(request)))
            except grpc.RpcError as e:
                if not self._restarting(e) or time.monotonic() > deadline:
                    raise
            time.sleep(0.1)


def pod_status(call, uid):
    sandboxes = call("ListPodSandbox", {"filter": {"label_selector": {POD_UID: uid}}})["items"]
    if len(sandboxes) != 1:
        raise NodeFault(f"{len(sandboxes)} pods with the uid {uid}")
    sb = sandboxes[0]
    out = {"uid": uid, "name": sb["metadata"]["name"], "namespace": sb["metadata"]["namespace"],
           "sandbox": sb["id"], "state": sb["state"], "containers": []}
    for c in call("ListContainers", {"filter": {"pod_sandbox_id": sb["id"]}})["containers"]:
        st = call("ContainerStatus", {"container_id": c["id"], "verbose": True})
        info = json.loads(st.get("info", {}).get("info", "{}"))
        out["containers"].append({
            "name": c["metadata"]["name"], "id": c["id"], "state": st["status"]["state"],
            "pid": info.get("pid", 0), "exit_code": st["status"]["exit_code"], "image": st["status"]["image_ref"],
            "annotations": c["annotations"]})
    return out


def run(opts, call):
    kind, _, name = opts.pod.partition("/")
    objects = load_objects(opts.files)
    where, meta, spec = pod_of(objects, kind, name, opts.uid)
    sandbox, containers, host_paths = pod_requests(where, meta, spec, opts.uid, opts)
    handler = admit(objects, spec, where, node_labels(opts.features_dir))
    for path, kind, at in host_paths:
        check_host_path(path, kind, at)
    for c in containers:
        if not call("ImageStatus", {"image": c["image"]}).get("image"):
            raise NodeFault(f"{where}: the image {c['image']['image']} is not on this node")
    os.makedirs(sandbox["log_directory"], exist_ok=True)
    pod = call("RunPodSandbox", {"config": sandbox, "runtime_handler": handler}, timeout=60)["pod_sandbox_id"]
    for c in containers:
        cid = call("CreateContainer", {"pod_sandbox_id": pod, "config": c, "sandbox_config": sandbox},
                   timeout=60)["container_id"]
        call("StartContainer", {"container_id": cid}, timeout=60)
    return pod_status(call, opts.uid)


def restart(opts, call):
    kind, _, name = opts.pod.partition("/")
    objects = load_objects(opts.files)
    where, meta, spec = pod_of(objects, kind, name, opts.uid)
    sandbox, containers, _ = pod_requests(where, meta, spec, opts.uid, opts)
    status = pod_status(call, opts.uid)
    for c in containers:
        attempts = [x for x in status["containers"] if x["name"] == c["metadata"]["name"]]
        if any(x["state"] != "CONTAINER_EXITED" for x in attempts):
            continue
        n = len(attempts)
        c["metadata"]["attempt"] = n
        c["annotations"]["io.kubernetes.container.restartCount"] = str(n)
        c["log_path"] = f"{c['metadata']['name']}/{n}.log"
        cid = call("CreateContainer", {"pod_sandbox_id": status["sandbox"], "config": c, "sandbox_config": sandbox},
                   timeout=60)["container_id"]
        call("StartContainer", {"container_id": cid}, timeout=60)
    return pod_status(call, opts.uid)


def stop(opts, call):
    status = pod_status(call, opts.uid)
    for c in status["containers"]:
        grace = int(c["annotations"].get(GRACE, "30"))
        call("StopContainer", {"container_id": c["id"], "timeout": grace}, timeout=grace + 30)
    call("StopPodSandbox", {"pod_sandbox_id": status["sandbox"]}, timeout=60)
    call("RemovePodSandbox", {"pod_sandbox_id": status["sandbox"]}, timeout=60)
    return status


def image_arg(text):
    name, sep, image = text.partition("=")
    if not sep or not name or not image:
        raise argparse.ArgumentTypeError(f"not CONTAINER=IMAGE: {text}")
    return name, image


def flag_arg(text):
    name, sep, rest = text.partition(":")
    flag, eq, value = rest.partition("=")
    if not sep or not eq or not flag.startswith("-"):
        raise argparse.ArgumentTypeError(f"not CONTAINER:FLAG=VALUE: {text}")
    return name, flag, value


def main(argv):
    ap = argparse.ArgumentParser(description="a stand-in for one node's kubelet, over containerd's CRI")
    ap.add_argument("--address", default="/run/containerd/containerd.sock")
    ap.add_argument("-f", dest="files", action="append", default=[], metavar="FILE")
    ap.add_argument("--features-dir", default=FEATURES_DIR)
    ap.add_argument("--log-root", default="/var/log/pods")
    ap.add_argument("--cgroup-parent", default="/kubepods")
    ap.add_argument("--cache", help="cri.py's schema cache")
    sub = ap.add_subparsers(dest="command", required=True)
    sub.add_parser("labels")
    for command in ("run", "restart"):
        r = sub.add_parser(command)
        r.add_argument("pod", metavar="KIND/NAME")
        r.add_argument("--uid", required=True)
        r.add_argument("--image", type=image_arg, action="append", default=[])
        r.add_argument("--flag", type=flag_arg, action="append", default=[])
    for command in ("stop", "status"):
        sub.add_parser(command).add_argument("uid")
    opts = ap.parse_args(argv)
    try:
        if opts.command == "labels":
            for k, v in sorted(node_labels(opts.features_dir).items()):
                print(f"{k}={v}")
            return 0
        call = Cri(opts)
        if opts.command in ("run", "restart"):
            opts.images = dict(opts.image)
            opts.flags = {}
            for name, flag, value in opts.flag:
                opts.flags.setdefault(name, {})[flag] = value
            out = (run if opts.command == "run" else restart)(opts, call)
        else:
            out = {"stop": stop, "status": lambda o, c: pod_status(c, o.uid)}[opts.command](opts, call)
        print(json.dumps(out, indent=1, sort_keys=True))
        return 0
    except Refused as e:
        print(f"kubelet.py: refused: {e}", file=sys.stderr)
        return 2
    except NotAdmitted as e:
        print(f"kubelet.py: not admitted: {e}", file=sys.stderr)
        return 3
    except NodeFault as e:
        print(f"kubelet.py: {e}", file=sys.stderr)
        return 1
    except grpc.RpcError as e:
        print(f"kubelet.py: {e.code().name}: {e.details()}", file=sys.stderr)
        return 1
    except (LookupError, OSError, yaml.YAMLError) as e:
        print(f"kubelet.py: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
