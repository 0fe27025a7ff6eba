#!/bin/bash
# Stands in for the `tailscale` program: put on PATH as "tailscale". Reads its answers and knobs from the
# folder in TAILSCALE_STAND_IN, which the test may change while the program under test runs:
#   calls.log      every call's arguments, one line per call, separated by tabs (appended)
#   status.json    printed for `status --json`
#   serve.json     printed for `serve status --json` (an empty object when missing)
#   exit           exit code of every call (0 when missing); with it, stderr's text goes to standard error
#   stderr         text for standard error
#   delay          seconds to sleep before answering
#   bg.exit        exit code of `serve --bg ...` alone, with stderr's text as above
dir="${TAILSCALE_STAND_IN:?}"
(IFS=$'\t'; printf '%s\n' "$*") >>"$dir/calls.log"
[ -f "$dir/delay" ] && sleep "$(cat "$dir/delay")"
if [ -f "$dir/exit" ]; then
  code="$(cat "$dir/exit")"
  if [ "$code" != 0 ]; then
    [ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
    exit "$code"
  fi
fi
if [ "$1 $2" = "serve --bg" ] && [ -f "$dir/bg.exit" ] && [ "$(cat "$dir/bg.exit")" != 0 ]; then
  [ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
  exit "$(cat "$dir/bg.exit")"
fi
case "$*" in
  "status --json") cat "$dir/status.json" 2>/dev/null || { echo "Tailscale is stopped." >&2; exit 1; } ;;
  "serve status --json") if [ -f "$dir/serve.json" ]; then cat "$dir/serve.json"; else echo '{}'; fi ;;
esac
exit 0
