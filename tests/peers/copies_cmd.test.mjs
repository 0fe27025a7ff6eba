// The work-copy commands through corvella-cmd with the real git, as the copies page uses them: make a
// copy of a picked folder, work in it, look at it, and remove it, first asked and then sure, with a
// repository variable in the program's own environment that must not steer any git run.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { cmdDirs, cmdEnv, command, git, gitPath, notBuilt } from "./session.mjs";

const dirs = cmdDirs("copies", { more: ["share", "work"] });
const env = cmdEnv(dirs, { PATH: path.dirname(gitPath || "/usr/bin/git") + ":/usr/bin:/bin", GIT_CONFIG_NOSYSTEM: "1" });

const run = (name, args) => command(name, args, { ...env, GIT_DIR: "/nonexistent", GIT_WORK_TREE: "/nonexistent" });

test("a copy is made, looked at and removed without losing its work", { skip: notBuilt || (!gitPath && "git is missing") }, async () => {
  const top = path.join(dirs.work, "My App");
  mkdirSync(top);
  git(top, "init", "-q", "-b", "main");
  writeFileSync(path.join(top, "a.txt"), "a\n");
  writeFileSync(path.join(top, "b.txt"), "b\n");
  git(top, "add", "-A");
  git(top, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first");
  writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({ folders: [top] }));

  assert.deepEqual(await run("copy_can", { folder: top }), { ok: true });
  const made = await run("copy_make", { folder: top, name: "Refactor: API calls!" });
  const copyRoot = path.join(dirs.work, "My App-corvella", "refactor-api-calls");
  assert.deepEqual(made, { ok: { path: copyRoot, main: top, repo: top, root: copyRoot,
    branch: "corvella/refactor-api-calls" } });
  assert.match(git(top, "worktree", "list", "--porcelain"), new RegExp(`worktree ${copyRoot}\n`));

  writeFileSync(path.join(copyRoot, "a.txt"), "mine\n");
  git(copyRoot, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-am", "own");
  writeFileSync(path.join(copyRoot, "b.txt"), "changed\n");
  writeFileSync(path.join(copyRoot, "c.txt"), "new\n");
  assert.deepEqual(await run("copy_look", { path: copyRoot }),
    { ok: { branch: "corvella/refactor-api-calls", changed: 2, ahead: 1, merged: false, into: "main" } });
  assert.deepEqual(await run("copy_remove", { path: copyRoot, sure: false }), { ok: { ask: { changed: 2, ahead: 1, ignored: 0, ignoredNames: [] } } });
  assert.deepEqual(await run("copy_remove", { path: copyRoot, sure: true }),
    { ok: { removed: true, kept: "corvella/refactor-api-calls" } });
  assert.equal(existsSync(copyRoot), false);
  assert.doesNotMatch(git(top, "worktree", "list", "--porcelain"), /refactor-api-calls/);
  assert.equal(git(top, "log", "-1", "--format=%s", "corvella/refactor-api-calls"),
    "Corvella: kept before removing the copy");
  assert.equal(git(top, "show", "corvella/refactor-api-calls:c.txt"), "new");
  assert.deepEqual(await run("copy_look", { path: copyRoot }), { error: "Corvella does not know that copy", code: 1 });
});
