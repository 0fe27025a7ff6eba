#!/usr/bin/env bash
# Runs one test in a home, temporary folder and runtime folder of its own, removed when the test ends:
# what the test and its children write for themselves (a browser's profile, a sound server's socket and
# settings, a window manager's cache, shader caches) goes there, never into the user's.
# Usage: isolated.sh program [arguments]
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/corvella-test.XXXXXX") || exit 1
export HOME="$root/home" TMPDIR="$root/tmp" XDG_RUNTIME_DIR="$root/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR"
# A test may hand its temporary folder to an unprivileged user, as /tmp would be.
chmod 755 "$root"; chmod 1777 "$TMPDIR"; chmod 700 "$XDG_RUNTIME_DIR"
status=0
"$@" || status=$?
rm -rf "$root"
# An X server that was killed leaves its socket in /tmp/.X11-unix, which only the X servers share: a
# socket whose server's lock is gone or names a process that no longer runs is the dead server's.
for socket in /tmp/.X11-unix/X*; do
  [ -S "$socket" ] || continue
  display=${socket##*/X}
  lock="/tmp/.X$display-lock"
  if [ -f "$lock" ]; then
    pid=$(tr -dc '0-9' <"$lock" 2>/dev/null)
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && continue
    [ -z "$pid" ] && continue  # a lock being written: its server is starting
  fi
  # Only a socket nobody listens on any more.
  if ! ss -xl 2>/dev/null | grep -qF " $socket "; then rm -f "$socket" "$lock"; fi
done
exit "$status"
