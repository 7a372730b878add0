// The texts of a route on a node whose containerd configuration a
// distribution renders (k3s, RKE2; node/routes/layout.h finds which): the
// drop-in file, the template with the route's lines, the template rendered
// for the daemon's trial. Pure functions of text: the engine reads the
// files, writes them, records them and restarts the unit.
//
// The wants are those node/routes/containerd.h computes (handlerWants,
// cdiWants), with keys in the layout of the rendered file's version.
//
// A template is a Go template of the distribution. Its line
// `{{ template "base" . }}` renders the distribution's own configuration
// (the base) there; what follows is appended. The route's lines go right
// after that action, between two marker comments, so that the take-down
// finds them and gives the rest back byte for byte:
//
//   {{ template "base" . }}
//   # mervane-node: begin of its route
//   [plugins."io.containerd.cri.v1.runtime".containerd.runtimes.mervane]
//   ...
//   # mervane-node: end of its route
//   <the operator's lines, as they were>
//
// A template that mervane-node made itself (there was none) says so in its
// begin marker, and goes as a whole at the take-down.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "node/documents/document.h"
#include "node/routes/containerd.h"

namespace mervane::node {

using Wants = std::vector<std::pair<Key, boost::json::value>>;

inline constexpr std::string_view kBaseLine = "{{ template \"base\" . }}";

// The drop-in file holding wants (in k3s' and RKE2's drop-in directory, or
// containerd's conf.d), under a comment naming its writer, in version: the
// main file's (a drop-in of a higher version than the main file's is not
// loaded, and a version 2 one under containerd 2 is refused or ignored).
// Errors: "a drop-in under containerd <v> replaces the CRI plugin's
// section whole: ..." where release merges imports by section (1.x).
Result<std::string> dropInText(const Wants& wants, int version, const ContainerdRelease& release);

// The template with the route: existing is the operator's template (nothing
// when there is none), base the document of the distribution's current
// rendered file's base (baseOfRendered, parsed). Each want that the
// template already renders with that value is left out (skipped); one that
// would define again a table or key the base (or the operator's lines)
// already has is refused, since containerd then refuses the file ("table
// runc already exists"). A route already in the template is replaced.
// The result is proven: the template rendered on the base parses to the
// current rendering with every want set. Errors: "<what>: no base line
// ...", "<key>: the base already has it ...", "<key>: a key of the base's
// table <parent> ...", the parser's for a result that does not parse.
struct TemplateEdit {
  std::string text;  // "": no template is needed (there was none, and the base has every want)
  std::vector<Key> skipped;
};
Result<TemplateEdit> templateWithRoute(const std::optional<std::string>& existing,
                                       const Wants& wants, const boost::json::object& base);

// The template without the route: the text as it was before
// templateWithRoute, byte for byte, or nothing when the template was
// mervane-node's own and holds nothing else (the file goes). Errors: "the
// template holds no route of mervane-node", "... end marker missing".
Result<std::optional<std::string>> templateWithoutRoute(std::string_view text);

// Whether text holds the route's markers.
bool templateHasRoute(std::string_view text);

// The base, as the distribution's rendered file shows it. The rendered
// file is the template with its base action replaced by the base (the
// distribution renders nothing else where the template holds no other
// action), so the base is the rendered text less the template's text
// before the action (at its start) and after it (at its end); without a
// template the rendered file is the base whole. Errors: "the template
// holds template actions other than the base line ...", "the rendered
// file is not what the template renders ...".
Result<std::string> baseOfRendered(std::string_view rendered,
                                   const std::optional<std::string>& previousTemplate);

// The configuration the distribution will render from tmpl: its base
// action replaced by renderedBase. What the daemon's trial runs. Errors:
// as baseOfRendered's for tmpl.
Result<std::string> renderForTrial(std::string_view tmpl, std::string_view renderedBase);

}  // namespace mervane::node
