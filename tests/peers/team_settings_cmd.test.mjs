// team_set and team_config through corvella-cmd, each call in its own program on one data folder: the
// settings written by one are read by the next, every other key of the settings stays, and a refused
// order writes nothing. team_state of a fresh program has no jobs.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { cmdDirs, cmdEnv, notBuilt, runCmd } from "./session.mjs";

function makeHome(settings) {
  const dirs = cmdDirs("team");
  if (settings !== undefined) writeFileSync(path.join(dirs.data, "settings.json"), settings);
  return { env: cmdEnv(dirs), settings: () => readFileSync(path.join(dirs.data, "settings.json"), "utf8") };
}

async function run(home, name, args) {
  const { code, out, err } = await runCmd([name, JSON.stringify(args)], { env: home.env, ms: 30000 });
  return { code, out: out.trim(), err: err.trim() };
}

test("team settings round trip between programs and keep the other settings", async (t) => {
  if (notBuilt) return t.skip(notBuilt);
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
  if (notBuilt) return t.skip(notBuilt);
  const home = makeHome();
  assert.deepEqual(await run(home, "team_state", {}), { code: 0, out: "[]", err: "" });
  assert.deepEqual(JSON.parse((await run(home, "team_config", {})).out).parallel, 3);
  assert.equal(existsSync(path.join(home.env.CORVELLA_HOME, "settings.json")), false);
});
