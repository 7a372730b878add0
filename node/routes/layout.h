// Which containerd serves the node's kubelet, and the way a route reaches
// its configuration.
//
// Three kinds of node are known:
//
//   debian  containerd.service, started with /etc/containerd/config.toml,
//           listening on /run/containerd/containerd.sock. The route goes
//           into config.toml (Main), or, for containerd 2.2 and later,
//           which always imports /etc/containerd/conf.d/*.toml, into
//           conf.d/mervane.toml with config.toml untouched (ConfD).
//   k3s     k3s.service or k3s-agent.service, data directory DATA
//           (/var/lib/rancher/k3s, or the unit's --data-dir); containerd
//           is a child of k3s, started with DATA/agent/etc/containerd/
//           config.toml, which k3s renders anew at every start, on
//           /run/k3s/containerd/containerd.sock, its programs in
//           DATA/data/current/bin/.
//   rke2    rke2-server.service or rke2-agent.service: as k3s, DATA
//           /var/lib/rancher/rke2, its programs in DATA/bin/.
//
// On k3s and RKE2 the rendered file is never edited. Where it imports its
// drop-in directory (DATA/agent/etc/containerd/config.toml.d/*.toml for
// version 2, config-v3.toml.d/*.toml for version 3) the route is one file
// there, in the rendered file's version (DropIn); where it imports nothing
// the route goes into the template (config.toml.tmpl for version 2,
// config-v3.toml.tmpl for 3) after its base line (Template). A containerd
// that merges imports by plugin section (1.x) would take a drop-in's CRI
// section for the whole of it, so there the template is the way in too.
//
// What is on the node comes through NodeProbe, so that the finding runs
// against a table of cases with no systemd (layout_test.cc); systemProbe()
// asks the node itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "node/routes/containerd.h"

namespace mervane::node {

// containerd imports /etc/containerd/conf.d/*.toml whatever its files say.
inline constexpr Gate kContainerdConfD{2, 2};

enum class LayoutKind { Debian, K3s, Rke2 };
enum class WayIn { Main, ConfD, DropIn, Template };

// "debian", "k3s", "rke2"; "main", "conf.d", "drop-in", "template".
const char* kindName(LayoutKind kind);
const char* wayName(WayIn way);

struct Layout {
  LayoutKind kind = LayoutKind::Debian;
  std::string unit;     // the service whose restart restarts containerd; "" when none runs it
  std::string config;   // the file containerd is started with
  std::string socket;   // containerd's socket
  std::string binary;   // containerd's program
  std::string ctr;      // the ctr of that containerd
  std::string dataDir;  // k3s, RKE2: the data directory; "" on Debian's
  WayIn way = WayIn::Main;
  // Where the route is written: config (Main), the conf.d file (ConfD), the
  // drop-in file (DropIn), the template (Template).
  std::string routeFile;
  // DropIn, Template: the rendered file's version; ConfD: config.toml's
  // (0 where it has none), or the release's own where there is no
  // config.toml.
  int version = 0;
  bool templateExists = false;  // Template: the operator already has one
  bool templateOwn = false;     // Template: the one there is mervane-node's own, its route alone
  Version release;              // the containerd's --version, where it was read

  // One line for the command's first line of output:
  // "containerd of k3s (k3s.service): /run/k3s/...: drop-in <file>".
  std::string describe() const;
};

// What the command fills from --containerd-config, --containerd-socket and
// --containerd-unit; an empty member is not given.
struct LayoutOverrides {
  std::string config;
  std::string socket;
  std::string unit;
};

// A unit as systemd shows it (`systemctl show --property=...`).
struct UnitState {
  std::string load;       // LoadState: "loaded", "not-found", ...
  std::string active;     // ActiveState: "active", "inactive", "activating", ...
  std::string execStart;  // ExecStart, as systemctl shows it ("" when none)
};

// The node as the finding sees it.
struct NodeProbe {
  // The unit's state; an error when systemd cannot be asked (no systemctl,
  // systemd not running), which counts as no unit running.
  std::function<Result<UnitState>(const std::string& unit)> unit;
  // The file's content, nothing when it is not there.
  std::function<Result<std::optional<std::string>>(const std::string& path)> read;
  // The program's `--version` output.
  std::function<Result<std::string>(const std::string& program)> version;
  // The command lines of running processes whose program is containerd
  // (for the message about a containerd no known service runs).
  std::function<std::vector<std::string>()> containerds;
};

// The state in the output of `systemctl show
// --property=LoadState,ActiveState,ExecStart UNIT`.
UnitState unitStateFrom(std::string_view show);

// systemctl, the node's files, the programs, /proc.
NodeProbe systemProbe();

// The units looked for, in the order they are asked about.
extern const std::vector<std::string> kKnownUnits;

// The containerd that serves the kubelet, from the running units (or,
// where none runs, the one unit loaded), the data directory and the
// rendered file; each override replaces what would be found. Errors:
//   "containerd services are active at once: <a> and <b>: ...";
//   "containerd of <unit> is k0s's: ..." / microk8s's, with what to do;
//   "no known service runs containerd: ..." for a containerd run by hand;
//   "no containerd found on the node: ..." when there is none at all;
//   "<kind>: <rendered file>: ..." when the rendered file is missing or not
//   what the layout needs; a template's TOML errors as parseToml words them.
Result<Layout> findLayout(const NodeProbe& probe, const LayoutOverrides& overrides = {});

// The layout every containerd route and check of this run works on: the
// command sets it once it has found it. Until then it is Debian's
// containerd on PATH with /etc/containerd/config.toml (Main), as
// mervane-node has always found it.
void useLayout(const Layout& layout);
const Layout& nodeLayout();

// What Outcome::restart names for the layout's restart: its unit without
// ".service" (the command restarts "<name>.service"), "containerd" where
// no unit runs it.
std::string restartName(const Layout& layout);

}  // namespace mervane::node
