#!/usr/bin/env bash
# The operators' documents and the manual page agree, and hold together:
#  - the manual page, as the build makes it from packaging/mervane.8.md and
#    docs/, renders with `man --warnings` and no warning;
#  - every failure line of docs/troubleshooting.md (each code span in the
#    first column of its "Failure lines" table) is in the rendered page, and
#    so are the system log's socket, facility, tag and severities;
#  - the manual page mervane-node(8) renders with no warning, and names
#    every command and route of mervane-node's usage (node/cli/main.cc);
#  - every link between the documents (README.md, CONTRIBUTING.md, docs/)
#    names a file of the tree and, after "#", a heading of that file.
# Needs no privilege.
# Usage: docs_test.sh BUILD-DIR
# shellcheck source=tests/e2e/lib.sh  # the path from the top of the tree
source "$(dirname "$0")/../e2e/lib.sh"
BUILD=${1:?usage: $0 BUILD-DIR}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

PAGE=$BUILD/packaging/mervane.8.in
case="man"
# A wide page, so that no line is broken or hyphenated inside a failure line.
MANWIDTH=2000 man --warnings -l "$PAGE" >"$TMP/page.txt" 2>"$TMP/page.err" && RC=0 || RC=$?
e2e_expect $case "man exit status" 0 "$RC"
e2e_expect $case "man warnings" "" "$(cat "$TMP/page.err")"
# The rendered text with every run of blanks made one space.
tr -s ' \n' ' ' <"$TMP/page.txt" >"$TMP/page.flat"

# lines_of_failures: the code spans of the first column of the "Failure
# lines" table, one per line.
# shellcheck disable=SC2016 # the backquotes are Markdown's, not the shell's
lines_of_failures() {
  awk '/^## /{ on = ($0 == "## Failure lines") } on && /^\| `/' "$ROOT/docs/troubleshooting.md" |
    awk -F'|' '{ print $2 }' | grep -o '`[^`]*`' | tr -d '`'
}
missing=
count=0
while IFS= read -r line; do
  count=$((count + 1))
  [[ $(<"$TMP/page.flat") == *"$line"* ]] || missing+="$line"$'\n'
done < <(lines_of_failures)
e2e_expect $case "failure lines read from docs/troubleshooting.md" "more than 30" \
  "$( ((count > 30)) && echo "more than 30" || echo "$count")"
e2e_expect $case "failure lines of docs/troubleshooting.md missing from the page" "" "$missing"

# The system log as cmd/systemlog.h sends it.
for fact in "/dev/log" "facility daemon" "severity info (<30>)" "err (<27>)" \
  'openlog("mervane", LOG_PID, LOG_DAEMON)' "journalctl -t mervane"; do
  e2e_expect_contains $case "the system log section names $fact" "$fact" \
    "$(sed -n '/^SYSTEM LOG/,/^[A-Z]/p' "$TMP/page.txt" | tr -s ' \n' ' ')"
done

case="node-man"
NODE_PAGE=$BUILD/packaging/mervane-node.8
MANWIDTH=2000 man --warnings -l "$NODE_PAGE" >"$TMP/node.txt" 2>"$TMP/node.err" && RC=0 || RC=$?
e2e_expect $case "man exit status" 0 "$RC"
e2e_expect $case "man warnings" "" "$(cat "$TMP/node.err")"
# The usage text of node/cli/command.cc: its commands and options, and the
# routes it names, those of the route table (node/routes/routes.cc).
usage=$(sed -n '/kUsage =/,/;$/p' "$ROOT/node/cli/command.cc"
  sed -n '/kRouteTable\[\] = {/,/^};/p' "$ROOT/node/routes/routes.cc")
words=$(grep -oE 'mervane-node [a-z]+|--[a-z]+|[a-z]+-(handler|cdi|runtime)' <<<"$usage" | sort -u)
count=$(grep -c . <<<"$words")
e2e_expect $case "words read from mervane-node's usage" "more than 8" \
  "$( ((count > 8)) && echo "more than 8" || echo "$count")"
missing=
while IFS= read -r word; do
  grep -qF -- "$word" "$TMP/node.txt" || missing+="$word"$'\n'
done <<<"$words"
e2e_expect $case "usage words missing from mervane-node(8)" "" "$missing"

# slug HEADING: the anchor a link to that heading uses (lower case, no
# punctuation but "-" and "_", blanks as "-").
slug() {
  tr '[:upper:]' '[:lower:]' <<<"$1" | sed 's/[^a-z0-9_ -]//g; s/ /-/g'
}
# anchors FILE: the anchor of every heading of FILE outside code blocks.
anchors() {
  local heading
  awk '/^```/{ fence = !fence } !fence && /^#+ /{ sub(/^#+ /, ""); print }' "$1" |
    while IFS= read -r heading; do slug "$heading"; done
}

case=links
broken=
count=0
cd "$ROOT" || exit 1
for doc in README.md CONTRIBUTING.md docs/*.md; do
  # Links outside code blocks: ](target)
  while IFS= read -r target; do
    count=$((count + 1))
    [[ $target == http* ]] && continue
    file=${target%%#*}
    anchor=
    [[ $target == *#* ]] && anchor=${target#*#}
    if [[ -z $file ]]; then
      path=$doc
    else
      path=$(realpath -m --relative-to=. "$(dirname "$doc")/$file")
    fi
    if [[ ! -e $path ]]; then
      broken+="$doc: $target (no $path)"$'\n'
    elif [[ -n $anchor && $path == *.md ]] && ! anchors "$path" | grep -xF -- "$anchor" >/dev/null; then
      broken+="$doc: $target (no heading #$anchor in $path)"$'\n'
    fi
  done < <(awk '/^```/{ fence = !fence; next } !fence' "$doc" | { grep -oE '\]\([^) ]+\)' || true; } | sed 's/^](//; s/)$//')
done
e2e_expect $case "links read" "more than 50" "$( ((count > 50)) && echo "more than 50" || echo "$count")"
e2e_expect $case "broken links" "" "$broken"

e2e_report
