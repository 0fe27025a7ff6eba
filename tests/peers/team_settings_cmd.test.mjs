// team_set and team_config through corvella-cmd, each call in its own program on one data folder: the
// settings written by one are read by the next, every other key of the settings stays, and a refused
// order writes nothing. team_state of a fresh program has no jobs.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";

const helpers = process.env.CORVELLA_TEST_HELPERS;
// The sanitizer builds make only the test programs, without corvella-cmd: the cases then skip.
const built = helpers ? path.join(helpers, "..", "corvella-cmd") : "";
const cmd = built && existsSync(built) ? built : "";
const folders = [];
after(() => { for (const f of folders) rmSync(f, { recursive: true, force: true }); });

function makeHome(settings) {
  const root = realpathSync(mkdtempSync(path.join(tmpdir(), "corvella-team-")));
  folders.push(root);
  const dirs = { home: path.join(root, "home"), data: path.join(root, "data"), run: path.join(root, "run") };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  if (settings !== undefined) writeFileSync(path.join(dirs.data, "settings.json"), settings);
  const env = { PATH: "/usr/bin:/bin", HOME: dirs.home, CORVELLA_HOME: dirs.data, CORVELLA_HIDDEN: "1", XDG_RUNTIME_DIR: dirs.run };
  return { env, settings: () => readFileSync(path.join(dirs.data, "settings.json"), "utf8") };
}

function run(home, name, args) {
  return new Promise((resolve) => {
    execFile(cmd, [name, JSON.stringify(args)], { env: home.env, timeout: 30000, killSignal: "SIGKILL" },
      (error, stdout, stderr) => resolve({ code: error ? error.code : 0, out: stdout.trim(), err: stderr.trim() }));
  });
}

test("team settings round trip between programs and keep the other settings", async (t) => {
  if (!cmd) return t.skip("corvella-cmd is not built");
  const before = '{"theme":"light","folders":["/src/app"],"team":{"order":{"think":["codex"]},"parallel":1},"backup":{"auto":true}}';
  const home = makeHome(before);

  let config = JSON.parse((await run(home, "team_config", {})).out);
  assert.deepEqual(config.order.think, ["codex", "claude", "gemini"]);
  assert.equal(config.parallel, 1);

  assert.deepEqual(await run(home, "team_set", { order: { quick: ["gemini", "gemini"], code: [] }, parallel: 7 }),
    { code: 0, out: "null", err: "" });
  assert.equal(home.settings(),
    '{"theme":"light","folders":["/src/app"],"team":{"order":{"quick":["gemini","gemini"],"code":[]},"parallel":3},"backup":{"auto":true}}');
  config = JSON.parse((await run(home, "team_config", {})).out);
  assert.deepEqual(config, {
    order: { think: ["claude", "codex", "gemini"], code: ["claude", "codex", "gemini"], quick: ["gemini", "claude", "codex"] },
    parallel: 3,
  });

  const refused = await run(home, "team_set", { order: { think: ["claude"], fast: ["codex"] }, parallel: 2 });
  assert.notEqual(refused.code, 0);
  assert.match(refused.out + refused.err, /That order is not valid/);
  assert.equal(home.settings(),
    '{"theme":"light","folders":["/src/app"],"team":{"order":{"quick":["gemini","gemini"],"code":[]},"parallel":3},"backup":{"auto":true}}');
});

test("a fresh program has no team jobs and the defaults", async (t) => {
  if (!cmd) return t.skip("corvella-cmd is not built");
  const home = makeHome();
  assert.deepEqual(await run(home, "team_state", {}), { code: 0, out: "[]", err: "" });
  assert.deepEqual(JSON.parse((await run(home, "team_config", {})).out).parallel, 3);
  assert.equal(existsSync(path.join(home.env.CORVELLA_HOME, "settings.json")), false);
});
