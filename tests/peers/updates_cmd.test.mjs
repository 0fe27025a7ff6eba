// A copy of corvella-cmd updating itself through --session against the loopback update host: failures
// leave its file byte for byte, a good update swaps it and keeps the old one, and `newer` turns true
// once the new file has rested for 3 seconds.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { chmodSync, copyFileSync, existsSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import { publishUpdate, startUpdateHost, updateKey } from "../fakes/update_feed.mjs";
import { cmd, cmdDirs, cmdEnv, helpers, notBuilt, startSession } from "./session.mjs";

const digest = (file) => crypto.createHash("sha512").update(readFileSync(file)).digest("hex");
let host;
after(() => host?.close());

test("updates_look through a session: refused feeds and files change nothing, a good one is swapped in", { skip: notBuilt }, async () => {
  const dirs = cmdDirs("updates", { more: ["host", "bin"] });
  const program = path.join(dirs.bin, "corvella");
  copyFileSync(cmd, program);
  chmodSync(program, 0o755);
  const before = digest(program);
  // Any small program stands in for the next version.
  const next = readFileSync(path.join(helpers, "sleep_starter"));
  const key = updateKey();
  host = await startUpdateHost(dirs.host);
  const session = startSession({
    env: cmdEnv(dirs, { CORVELLA_TEST: "1", CORVELLA_TEST_UPDATE_FEED: host.feed, CORVELLA_TEST_UPDATE_KEY: key.base64 }),
    program: [program, "--session"],
  });

  publishUpdate(dirs.host, next, updateKey(), { notes: ["Faster"] });
  assert.equal((await session.call("updates_look")).ok.why,
    "The update's version file is not right, so nothing was downloaded.");
  publishUpdate(dirs.host, next, key, { change: (f) => ({ ...f, linux: { ...f.linux, sha512: "0".repeat(128) } }) });
  assert.equal((await session.call("updates_look")).ok.why,
    "The download did not match the version file, so it was thrown away.");
  assert.equal(digest(program), before);

  publishUpdate(dirs.host, next, key, { notes: ["Faster"] });
  const ready = (await session.call("updates_look")).ok;
  assert.deepEqual(ready, { state: "ready", version: "0.4.1", notes: ["Faster"], auto: null, have: "0.4.0", here: true });
  assert.deepEqual(readFileSync(program), next);
  assert.equal(digest(path.join(dirs.data, "updates", "corvella.before")), before);
  assert.equal(existsSync(path.join(dirs.data, "updates", "download.part")), false);
  // A program changed under the running one counts as newer once it is three seconds old; on a slow
  // machine the swap may already be that old here.
  const age = () => Date.now() - statSync(program).mtimeMs;
  const young = age() < 2000;
  const newer = (await session.call("newer")).ok;
  if (young) assert.equal(newer, false);
  await new Promise((r) => setTimeout(r, Math.max(0, 3100 - age())));
  assert.equal((await session.call("newer")).ok, true);
  await session.end();
});
