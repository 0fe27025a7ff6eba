#!/usr/bin/env bash
# The suite's own hygiene: each test's private home, temporary and runtime folders (tests/isolated.sh),
# and the test command's check for what the suite leaves running or lying in /tmp and HOME
# (tests/suite_check.py). The check is run inside a mount namespace with a /tmp of its own, so that the
# tests running beside this one do not show in it. Usage: left_behind.sh <tests bin dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "left_behind: $*" >&2; exit 1; }

# This test itself runs through the launcher: nothing of the user's own folders is in reach.
user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
for v in HOME TMPDIR XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME; do
  [ -n "${!v:-}" ] || fail "$v is not set"
done
[ -d "$HOME" ] && [ -d "$TMPDIR" ] && [ -d "$XDG_RUNTIME_DIR" ] || fail "the test's own folders are missing"
case "$HOME" in "$user_home" | "$user_home"/*) fail "HOME is the user's own: $HOME" ;; esac
root=${HOME%/home}
for v in TMPDIR XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME; do
  case "${!v}" in "$root"/*) ;; *) fail "$v=${!v} is not in the test's own folder $root" ;; esac
done
[ "$(stat -c %a "$XDG_RUNTIME_DIR")" = 700 ] || fail "the runtime folder is open to others"

# The launcher keeps the test's status and takes its folders away, with whatever was left in them.
status=0
"$here/isolated.sh" bash -c 'mkdir -p "$XDG_CACHE_HOME/mesa_shader_cache" "$TMPDIR/org.chromium.Chromium.x"
  echo "${HOME%/home}" >"$0"; exit 7' "$TMPDIR/where" || status=$?
[ "$status" = 7 ] || fail "the launcher gave status $status for a test that exited 7"
inner=$(cat "$TMPDIR/where")
case "$inner" in "$TMPDIR"/corvella-test.*) ;; *) fail "the inner test's folder $inner is not a fresh one" ;; esac
[ ! -e "$inner" ] || fail "the launcher left $inner behind"

# The check, in a mount namespace with a private /tmp, its HOME a scratch folder outside /tmp, removed
# at the end. The build folder and the sources may themselves lie under /tmp, which the private one
# hides: the check's own script is copied into the scratch folder, in /var/tmp.
command -v unshare >/dev/null || fail "unshare is missing"
own_ns=(-m); [ "$(id -u)" = 0 ] || own_ns=(-r -m)
scratch=$(mktemp -d /var/tmp/corvella-left-behind.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cp "$here/suite_check.py" "$scratch/suite_check.py"
check() {  # expected status, expected text (an extended grep pattern, or empty for none), script
  local want=$1 text=$2 script=$3 got=0 out
  mkdir -p "$scratch/home/.config"
  out=$(unshare "${own_ns[@]}" --propagation private -- bash -c 'mount -t tmpfs check-tmp /tmp &&
    HOME="$0" TMPDIR=/tmp /usr/bin/python3 "$1" bash -c "$2" 2>&1' "$scratch/home" "$scratch/suite_check.py" "$script") ||
    got=$?
  rm -rf "$scratch/home"
  [ "$got" = "$want" ] || fail "the check gave $got, not $want, for: $script"$'\n'"$out"
  if [ -n "$text" ]; then
    grep -Eq "$text" <<<"$out" || fail "the check did not say /$text/ for: $script"$'\n'"$out"
  elif [ -n "$out" ]; then
    fail "the check complained of a clean run: $out"
  fi
}
check 0 '' 'sleep 0.1 & wait; mkdir /tmp/gone; rmdir /tmp/gone; exit 0'
check 3 '' 'exit 3'
# A detached process (its own session, its parent gone) and one in the group are both named, and ended.
check 1 'Still running after the tests: [0-9]+ sleep 301' '(setsid sleep 301 &); sleep 302 & exit 0'
check 1 'Still running after the tests: [0-9]+ sleep 302' '(setsid sleep 301 &); sleep 302 & exit 0'
pgrep -f '^sleep 30[12]$' >/dev/null && fail "the check left the sleeps running"
# New things at the top of /tmp and deeper in HOME are named by their topmost new folder; a test's own
# failure stays the run's status.
check 1 'Left behind by the tests: /tmp/dbus-x' 'touch /tmp/dbus-x'
check 1 'Left behind by the tests: .*/home/\.config/pulse$' 'mkdir -p "$HOME/.config/pulse/cookie.d"'
check 4 'Left behind by the tests: .*/home/\.cache$' 'mkdir -p "$HOME/.cache/openbox"; exit 4'
echo "left_behind: all held"
