#!/usr/bin/env bash
# Runs shellcheck over every shell script git tracks: by extension (.sh,
# .bash), Debian maintainer scripts by name, and any other file whose first
# line is a shell's #! (sh, bash, dash). A warning that is wrong is disabled
# on its own line, with the reason, in the script itself.
# Usage: scripts/shellcheck.sh (from anywhere; exit 1 on any finding)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts=()
while IFS= read -r -d '' f; do
  [[ -f $f && ! -L $f ]] || continue
  case $f in
    *.sh | *.bash) scripts+=("$f") ;;
    debian/*.preinst | debian/*.postinst | debian/*.prerm | debian/*.postrm | debian/*.config | \
      debian/preinst | debian/postinst | debian/prerm | debian/postrm | debian/config)
      scripts+=("$f")
      ;;
    *)
      if head -n 1 "$f" | grep -qE '^#![[:space:]]*(/usr)?/bin/(env[[:space:]]+)?(ba|da)?sh([[:space:]]|$)'; then
        scripts+=("$f")
      fi
      ;;
  esac
done < <(git ls-files -z)

if ((${#scripts[@]} == 0)); then
  echo "shellcheck.sh: no shell scripts found" >&2
  exit 1
fi
# -x follows `source` into the tracked libraries; each script's own
# directive names the path where it is not a literal one.
shellcheck -x "${scripts[@]}"
echo "shellcheck.sh: ${#scripts[@]} scripts clean"
