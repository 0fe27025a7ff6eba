#!/usr/bin/env bash
# Runs the SecretService* cases of computer_lock_test against a throwaway GNOME keyring on a private
# session bus, so that the user's own keyring is never touched. Usage: secret_service_lock.sh <tests bin dir>
set -euo pipefail
. "$(dirname "$0")/../helpers/private_keyring.sh"
with_private_keyring "$1" computer_lock_test "SecretService*" "the SecretService cases"
