#!/usr/bin/env bash
# Saves a key checked with the loopback fake (the Keyring cases of key_api_test) under a throwaway GNOME
# keyring on a private session bus, so that the user's own keyring is never touched.
# Usage: key_save_keyring.sh <tests bin dir>
set -euo pipefail
. "$(dirname "$0")/../helpers/private_keyring.sh"
with_private_keyring "$1" key_api_test "Keys.Keyring*" "the Keyring cases"
