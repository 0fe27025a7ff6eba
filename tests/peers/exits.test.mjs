// The end check itself: a session that a signal ended, that ended with a sanitizer's status, or that
// printed a report fails it, naming what it got; a quit by signal is a clean end. And a missing
// corvella-cmd, which skips a peer test's cases, fails them under CI.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { cmdDirs, cmdEnv, notBuilt, runProgram, startSession, tempFolder } from "./session.mjs";

const session = () => startSession({ env: cmdEnv(cmdDirs("exits")), ms: 20000 });
const started = async (s) => assert.deepEqual((await s.call("browser_dev", {})).ok, null);

test("a session ended by a signal fails the end check with the signal named", { skip: notBuilt }, async () => {
  for (const signal of ["SIGKILL", "SIGSEGV", "SIGABRT"]) {
    const s = session();
    await started(s);
    process.kill(s.pid, signal);
    // A sanitized build's runtime takes SIGSEGV itself: it reports the fault and exits with a status of
    // its own (1 under AddressSanitizer, 66 under ThreadSanitizer), which the end check fails all the same.
    const got = await s.exited;
    if (signal === "SIGSEGV" && (got.code === 1 || got.code === 66)) {
      await assert.rejects(s.end(), /status (1|66)|sanitizer/);
      continue;
    }
    assert.deepEqual(got, { code: null, signal });
    await assert.rejects(s.end(), new RegExp(`the session was ended by ${signal}`));
  }
});

test("a sanitizer's status or report fails the end check", async () => {
  for (const [script, named] of [
    ["read x; exit 66", /status 66, a sanitizer's report/],
    ["read x; exit 3", /ended with status 3/],
    ["read x; echo 'SUMMARY: AddressSanitizer: heap-use-after-free' >&2", /printed a sanitizer's report/],
  ]) {
    const s = startSession({ program: ["/bin/sh", "-c", script], env: { PATH: "/usr/bin:/bin" } });
    await assert.rejects(s.end(), named, script);
  }
  const clean = startSession({ program: ["/bin/sh", "-c", "read x || :"], env: { PATH: "/usr/bin:/bin" } });
  assert.deepEqual(await clean.end(), { code: 0, signal: null });
});

test("SIGTERM and SIGINT are the user's quit: the session ends with status 0", { skip: notBuilt }, async () => {
  for (const signal of ["SIGTERM", "SIGINT"]) {
    const s = session();
    await started(s);
    process.kill(s.pid, signal);
    assert.deepEqual(await s.exited, { code: 0, signal: null }, signal);
    assert.deepEqual(await s.end(), { code: 0, signal: null });
  }
});

test("a peer test whose corvella-cmd is missing skips, and under CI fails", async () => {
  const missing = tempFolder("no-build");
  const file = fileURLToPath(new URL("cmd_session.test.mjs", import.meta.url));
  for (const [ci, code, shown] of [
    [undefined, 0, /# SKIP corvella-cmd is not built/],
    ["true", 1, /error: .corvella-cmd is not built/],
  ]) {
    const env = { PATH: process.env.PATH, CORVELLA_TEST_HELPERS: path.join(missing, "tests"), ...(ci ? { CI: ci } : {}) };
    const run = await runProgram(process.execPath, ["--test", file], { env, ms: 60000 });
    assert.equal(run.code, code, `CI=${ci}: ${run.out}`);
    assert.match(run.out, shown, `CI=${ci}`);
  }
});
