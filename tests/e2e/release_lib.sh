# shellcheck shell=bash
# Shared by the release's tests (release_test.sh, repository_test.sh), after
# lib.sh: a tree to release, a throw-away signing key, a release made of
# packages already built, and a web server for it.

TOP=$(realpath "$E2E_DIR/../..")

# release_tree DIR [VERSION [DATE]]: a copy of the tree as it is (uncommitted edits
# too, without .git, build trees and dist/), committed in a repository of its
# own and tagged v<version>, as scripts/release.sh wants it. With VERSION,
# the copy is that version instead of the tree's (CMakeLists.txt and
# debian/changelog's entry), committed at DATE (a date git reads; default
# now): a release's dates are its commit's.
release_tree() {
  local dir=$1 version=${2:-} date=${3:-}
  mkdir -p "$dir"
  tar -C "$TOP" --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./dist \
    --exclude=./bench/results/tmp -cf - . | tar -C "$dir" -xf -
  if [[ -n $version ]]; then
    sed -i "s/^project(mervane VERSION [^ ]* /project(mervane VERSION $version /" "$dir/CMakeLists.txt"
    sed -i "1s/^mervane ([^)]*)/mervane ($version)/" "$dir/debian/changelog"
  fi
  release_commit "$dir" "$date"
}

# release_commit DIR [DATE]: commits everything in DIR (at DATE) and tags it
# v<version>.
release_commit() {
  local dir=$1 date=${2:-} version
  version=$(sed -n 's/^project(mervane VERSION \([^ ]*\) .*/\1/p' "$dir/CMakeLists.txt")
  [[ -d $dir/.git ]] || git -C "$dir" init --quiet
  git -C "$dir" add -A
  [[ -n $date ]] || date=@$(date +%s)
  GIT_COMMITTER_DATE=$date GIT_AUTHOR_DATE=$date git -C "$dir" -c user.name=mervane-test -c user.email=test@mervane.invalid \
    commit --quiet --allow-empty -m "release $version"
  git -C "$dir" tag -f "v$version" >/dev/null
}

# release_key FILE NAME: a new secret signing key (ed25519, no passphrase) in
# FILE, made in a keyring of its own.
release_key() {
  local home
  home=$(mktemp -d "$W/gnupg.XXXXXX")
  GNUPGHOME=$home gpg --batch --quiet --passphrase '' --quick-gen-key "$2 <$2@mervane.invalid>" \
    ed25519 sign never 2>/dev/null
  GNUPGHOME=$home gpg --batch --export-secret-keys >"$1"
  GNUPGHOME=$home gpgconf --kill gpg-agent 2>/dev/null || true
}

# release_serve DIR: python3's web server for DIR on a free port of the
# loopback address; sets SERVER_PID and URL. Stopped by its pid at the end.
release_serve() {
  # The log is there before the server: the redirect of a job in the
  # background is made in its child, which a loaded machine may not have
  # run by the first read below.
  : >"$W/http.log"
  python3 -u -m http.server --bind 127.0.0.1 --directory "$1" 0 >>"$W/http.log" 2>&1 &
  SERVER_PID=$!
  E2E_CLEANUP+=("kill $SERVER_PID")
  local _ port=
  for _ in {1..100}; do
    port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$W/http.log" | head -n1)
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || { echo "FAIL: the web server did not start:" >&2; cat "$W/http.log" >&2; exit 1; }
  # shellcheck disable=SC2034  # the caller's
  URL=http://127.0.0.1:$port
}
