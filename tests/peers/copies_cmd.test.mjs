// The work-copy commands through corvella-cmd with the real git, as the copies page uses them: make a
// copy of a picked folder, work in it, look at it, and remove it, first asked and then sure, with a
// repository variable in the program's own environment that must not steer any git run.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";

const helpers = process.env.CORVELLA_TEST_HELPERS;
// The sanitizer builds make only the test programs, without corvella-cmd: the cases then skip.
const built = helpers ? path.join(helpers, "..", "corvella-cmd") : "";
const cmd = built && existsSync(built) ? built : "";
const git = (process.env.PATH || "").split(":").filter((d) => d.startsWith("/")).map((d) => path.join(d, "git"))
  .find((p) => { try { accessSync(p, constants.X_OK); return true; } catch { return false; } });
const root = realpathSync(mkdtempSync(path.join(tmpdir(), "corvella-copies-")));
const dirs = { home: path.join(root, "home"), data: path.join(root, "data"), run: path.join(root, "run"),
  share: path.join(root, "share"), work: path.join(root, "work") };
for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
const children = new Set();
after(() => {
  for (const c of children) try { process.kill(-c.pid, "SIGKILL"); } catch {}
  rmSync(root, { recursive: true, force: true });
});

const env = { PATH: path.dirname(git || "/usr/bin/git") + ":/usr/bin:/bin", HOME: dirs.home,
  CORVELLA_HOME: dirs.data, CORVELLA_HIDDEN: "1", XDG_RUNTIME_DIR: dirs.run, XDG_DATA_HOME: dirs.share,
  GIT_CONFIG_NOSYSTEM: "1" };

function gitIn(folder, ...args) {
  const r = spawnSync(git, ["-C", folder, ...args], { env, encoding: "utf8", timeout: 30000 });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

function run(name, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, [name, JSON.stringify(args)], {
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...env, GIT_DIR: "/nonexistent", GIT_WORK_TREE: "/nonexistent" },
    });
    children.add(child);
    let out = "", err = "";
    child.stdout.setEncoding("utf8").on("data", (t) => { out += t; });
    child.stderr.setEncoding("utf8").on("data", (t) => { err += t; });
    child.on("error", reject);
    child.on("close", (code) => {
      children.delete(child);
      const text = out.trim();
      resolve(code === 0 ? { ok: JSON.parse(text) } : { error: text || err.trim(), code });
    });
  });
}

test("a copy is made, looked at and removed without losing its work", { skip: !cmd || !git }, async () => {
  const top = path.join(dirs.work, "My App");
  mkdirSync(top);
  gitIn(top, "init", "-q", "-b", "main");
  writeFileSync(path.join(top, "a.txt"), "a\n");
  writeFileSync(path.join(top, "b.txt"), "b\n");
  gitIn(top, "add", "-A");
  gitIn(top, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first");
  writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({ folders: [top] }));

  assert.deepEqual(await run("copy_can", { folder: top }), { ok: true });
  const made = await run("copy_make", { folder: top, name: "Refactor: API calls!" });
  const copyRoot = path.join(dirs.work, "My App-corvella", "refactor-api-calls");
  assert.deepEqual(made, { ok: { path: copyRoot, main: top, repo: top, root: copyRoot,
    branch: "corvella/refactor-api-calls" } });
  assert.match(gitIn(top, "worktree", "list", "--porcelain"), new RegExp(`worktree ${copyRoot}\n`));

  writeFileSync(path.join(copyRoot, "a.txt"), "mine\n");
  gitIn(copyRoot, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-am", "own");
  writeFileSync(path.join(copyRoot, "b.txt"), "changed\n");
  writeFileSync(path.join(copyRoot, "c.txt"), "new\n");
  assert.deepEqual(await run("copy_look", { path: copyRoot }),
    { ok: { branch: "corvella/refactor-api-calls", changed: 2, ahead: 1, merged: false, into: "main" } });
  assert.deepEqual(await run("copy_remove", { path: copyRoot, sure: false }), { ok: { ask: { changed: 2, ahead: 1 } } });
  assert.deepEqual(await run("copy_remove", { path: copyRoot, sure: true }),
    { ok: { removed: true, kept: "corvella/refactor-api-calls" } });
  assert.equal(existsSync(copyRoot), false);
  assert.doesNotMatch(gitIn(top, "worktree", "list", "--porcelain"), /refactor-api-calls/);
  assert.equal(gitIn(top, "log", "-1", "--format=%s", "corvella/refactor-api-calls"),
    "Corvella: kept before removing the copy");
  assert.equal(gitIn(top, "show", "corvella/refactor-api-calls:c.txt"), "new");
  assert.deepEqual(await run("copy_look", { path: copyRoot }), { error: "Corvella does not know that copy", code: 1 });
});
