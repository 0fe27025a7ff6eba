#!/usr/bin/env bash
# Runs the SecretService* cases of sync_test against a throwaway GNOME keyring on a private session
# bus, so that the user's own keyring is never touched. Usage: sync_keyring.sh <tests bin dir>
set -euo pipefail
. "$(dirname "$0")/../helpers/private_keyring.sh"
with_private_keyring "$1" sync_test "SecretService*" "the SecretService cases of sync_test"
