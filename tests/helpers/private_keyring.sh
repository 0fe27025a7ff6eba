# Sourced by the wrapped tests that need a Secret Service: runs cases of a test program against a
# throwaway GNOME keyring on a private session bus, so that the user's own keyring is never touched.
# Usage: with_private_keyring <tests bin dir> <test program> <gtest filter> <what the cases are>

with_private_keyring() {
  local bin_dir="$1" program="$2" filter="$3" what="$4"
  home="$(mktemp -d)"
  trap 'rm -rf "$home"' EXIT

  # Everything the keyring daemon keeps (keyrings, control socket) goes under the throwaway HOME.
  export HOME="$home"
  export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
  export XDG_RUNTIME_DIR="$home/runtime"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS
  export CORVELLA_TEST_PRIVATE_KEYRING=1

  local log="$home/test.log"
  # The daemon's stdout is the line of variables it prints; its stderr must not hold ctest's pipe open
  # after the bus goes away, so it goes to the log too.
  dbus-run-session -- sh -c '
    echo pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>>"$2"
    exec "$1"/"$3" --gtest_filter="$4"' sh "$bin_dir" "$log" "$program" "$filter" >>"$log" 2>&1 ||
    { cat "$log"; exit 1; }
  cat "$log"

  # Skipped cases mean the private keyring was not in reach; that is a failure here, not a pass.
  if grep -q '^\[  SKIPPED \]' "$log" || ! grep -q '^\[  PASSED  \] [1-9]' "$log"; then
    echo "$(basename "$0" .sh): $what did not all run" >&2
    exit 1
  fi
}
