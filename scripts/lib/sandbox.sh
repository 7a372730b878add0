# shellcheck shell=bash
# The private sandbox that the demo, the end-to-end tests and the benchmark
# run in. Sourced; defines functions only.
#
# A script calls sandbox_exec on the host: it re-runs the script as pid 1 of a
# new pid namespace inside its own private mount namespace, with its own
# /proc (unshare --kill-child: when the script dies, so does everything it
# started). Inside, sandbox_init puts a tmpfs over /run, so the fake driver
# bundle at /run/nvidia-bundle, bundles, root filesystems and runtime state
# live there and vanish with the namespace; the host's own /run, and its
# /run/nvidia-bundle, are never touched. The one thing shared with the host
# is cgroups: the runtimes create them beneath a parent named after the run,
# which sandbox_remove_cgroups removes at the end.

# sandbox_exec SCRIPT [ARG...]: replaces this process with SCRIPT run by bash
# in the sandbox's namespaces.
sandbox_exec() {
  exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    bash "$@"
}

# sandbox_init: inside the namespaces, the tmpfs over /run. The hook sends
# its line to the system log at /dev/log as well: /dev/null over it keeps the
# lines of the hooks run here out of the host's log (a /dev/log that is a
# link into /run dangles already).
sandbox_init() {
  mount -t tmpfs -o mode=0755 tmpfs /run
  if [[ -S /dev/log ]]; then mount --bind /dev/null /dev/log; fi
}

# sandbox_hide_cgroup2: crun 1.8.1 refuses a hybrid cgroup host whose cgroup2
# mount holds a controller. This hides that mount in this namespace only,
# under a private tmpfs: merely unmounting it would let a runtime write into
# the host's (shadowed) directory beneath it. runc then runs on the plain v1
# hierarchies, as crun does. Nothing changes on a cgroup2-only host.
sandbox_hide_cgroup2() {
  if [[ $(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]]; then
    umount /sys/fs/cgroup/unified
    mount -t tmpfs -o mode=0755 tmpfs /sys/fs/cgroup/unified
  fi
}

# sandbox_remove_cgroups NAME: removes every cgroup named NAME at the top of
# the unified hierarchy (/sys/fs/cgroup/NAME, a cgroup2-only host) or of a
# per-controller one (/sys/fs/cgroup/*/NAME, a v1 or hybrid host), deepest
# first. A hierarchy hidden by sandbox_hide_cgroup2 is a tmpfs and private to
# this namespace, so it is passed over. A cgroup stays busy until the last
# of its processes has been reaped, which on a loaded machine (tests side by
# side) can come a moment after the runtime returned: each one gets up to 10
# seconds. Names each cgroup left behind on stderr and then returns 1.
sandbox_remove_cgroups() {
  local name=${1:?usage: sandbox_remove_cgroups NAME} dir status=0 try
  for dir in /sys/fs/cgroup/"$name" /sys/fs/cgroup/*/"$name"; do
    [[ -d $dir && $(stat -f -c %T "$dir") == cgroup* ]] || continue
    for ((try = 0; try < 100; try++)); do
      find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [[ -d $dir ]] || break
      sleep 0.1
    done
    if [[ -d $dir ]]; then
      echo "cgroup left behind: $dir" >&2
      status=1
    fi
  done
  return "$status"
}
