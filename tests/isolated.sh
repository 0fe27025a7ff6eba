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
exit "$status"
