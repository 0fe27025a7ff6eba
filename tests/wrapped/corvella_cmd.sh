#!/usr/bin/env bash
# corvella-cmd drives the chat list and file mentions from a shell, on a fixture data folder.
# Usage: corvella_cmd.sh <tests bin dir>
set -euo pipefail
cmd="$1/../corvella-cmd"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export HOME="$root/home" CORVELLA_HOME="$root/data"
mkdir -p "$HOME" "$CORVELLA_HOME" "$root/proj/src"
echo 'int main() {}' > "$root/proj/src/main.cpp"
echo 'notes' > "$root/proj/README.md"
echo 'SECRET=1' > "$root/proj/.env"
printf '{"folders":["%s"]}' "$root/proj" > "$CORVELLA_HOME/settings.json"

fail() { echo "corvella_cmd: $*" >&2; exit 1; }

# A chat list larger than one command-line argument goes in on standard input.
big=$(head -c 200000 /dev/zero | tr '\0' 'x')
printf '{"chats":[{"id":"c1","title":"First","panes":[{"id":"p1","messages":[{"role":"user","text":"%s"}]}]}],"last":"c1","trio":null}' "$big" |
  "$cmd" save - >/dev/null || fail "save from stdin failed"
loaded=$("$cmd" load '{}') || fail "load failed"
grep -q '"id":"c1"' <<<"$loaded" || fail "load lost the chat"
grep -q '"last":"c1"' <<<"$loaded" || fail "load lost the settings"
# Message ids are given once and stay the same.
id1=$(grep -o '"id":"h[0-9a-f]\{32\}"' <<<"$loaded" | head -1)
id2=$("$cmd" load '{}' | grep -o '"id":"h[0-9a-f]\{32\}"' | head -1)
[ -n "$id1" ] && [ "$id1" = "$id2" ] || fail "message ids changed between loads ($id1, $id2)"

found=$("$cmd" mention "{\"folder\":\"$root/proj\",\"typed\":\"ma\"}") || fail "mention failed"
[ "$found" = '["src/main.cpp"]' ] || fail "mention gave $found"
"$cmd" mention "{\"folder\":\"$root/proj\",\"typed\":\"env\"}" | grep -q env && fail "mention listed a secret file"
if out=$("$cmd" mention "{\"folder\":\"$root\",\"typed\":\"ma\"}"); then fail "mention of a folder never chosen answered $out"; fi
[ "$out" = "Pick that folder again" ] || fail "mention refusal said: $out"

# A question answers null at once; with --events its news and its one end follow, one line each. A local
# model id without its server ends at once.
asked=$("$cmd" --events ask '{"pane":"p1","pick":{"kind":"local","model":"llama3.2"},"messages":[{"role":"user","text":"Hi"}],"useKey":false}') ||
  fail "ask failed: $asked"
[ "$(head -1 <<<"$asked")" = "null" ] || fail "ask answered $(head -1 <<<"$asked")"
grep -qx '{"event":"reply","payload":{"pane":"p1","end":{"error":"That local model is not there any more"}}}' <<<"$asked" ||
  fail "ask ended with: $asked"
[ "$(grep -c '"end":' <<<"$asked")" = 1 ] || fail "ask ended more than once: $asked"
if out=$("$cmd" ask '{"pane":"p1","pick":"claude","messages":[],"useKey":false}'); then fail "ask with a bad pick answered $out"; fi
grep -q 'pick' <<<"$out" || fail "the refusal of a bad pick did not name it: $out"
echo "corvella_cmd: 1 passed, 0 failed"
