#!/usr/bin/env bash
# Two refusals that only a user without rights over every file meets: a key file it cannot read is never
# written over, and a damaged file in a folder it cannot write is not written over. Root may do both, so
# as root the two cases run as nobody, from a copy of their programs in a folder that user can reach.
# A case that is skipped, or that does not run at all, fails this test.
# Usage: unprivileged_refusals.sh <tests bin dir>
set -euo pipefail
bin="$1"
cases=(
  "store_test Store.AFileWithoutReadAccessIsNeverOverwrittenByAChange"
  "sync_test Start.ADamagedFileThatCannotBeKeptIsNotWrittenOver"
)
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
as=()
programs="$bin"
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$root"
  programs="$root/bin"
  mkdir -m 755 "$programs"
  cp "$bin/store_test" "$bin/sync_test" "$programs/"
  # The shared core they link: the library path is searched before the path the build wrote into them.
  core="$(ldd "$bin/store_test" | awk '$1 ~ /^libcorvella_core_shared/ {print $3}')"
  [ -f "$core" ] || { echo "unprivileged_refusals: store_test's shared core was not found" >&2; exit 1; }
  cp "$core" "$programs/"
  # A sanitized build's suppression files may lie where nobody cannot read them.
  for var in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    value="${!var:-}"
    [[ "$value" =~ suppressions=([^:]*) ]] || continue
    cp "${BASH_REMATCH[1]}" "$programs/$var.supp"
    export "$var=${value/"suppressions=${BASH_REMATCH[1]}"/suppressions=$programs/$var.supp}"
  done
  install -d -m 700 -o nobody "$root/tmp"
  as=(runuser -u nobody -- env HOME="$root/tmp" TMPDIR="$root/tmp" LD_LIBRARY_PATH="$programs")
fi

failed=0
for c in "${cases[@]}"; do
  read -r program name <<<"$c"
  status=0
  out="$(cd "$root" && "${as[@]}" "$programs/$program" --gtest_filter="$name" 2>&1)" || status=$?
  if [ "$status" != 0 ] || ! grep -qF "[       OK ] $name" <<<"$out"; then
    printf '%s\n' "$out"
    echo "unprivileged_refusals: $name did not run and pass as $(${as[@]+"${as[@]}"} id -un) (exit $status)" >&2
    failed=1
  fi
done
exit "$failed"
