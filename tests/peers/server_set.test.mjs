// server_set through corvella-cmd, on a home whose tool servers Claude Code, Codex and Gemini would read:
// switching off and on again, the refusals, and twenty switches in one program at the same time.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { cmdDirs, cmdEnv, notBuilt, runCmd } from "./session.mjs";

const many = Array.from({ length: 20 }, (_, i) => `s${String(i + 1).padStart(2, "0")}`);

function makeHome() {
  const dirs = cmdDirs("servers");
  const servers = {
    alpha: { type: "stdio", command: "npx", args: ["-y", "alpha"] },
    beta: { type: "http", url: "http://127.0.0.1:9/beta", headers: { Authorization: "Bearer b" } },
    legacy: { type: "sse", url: "http://127.0.0.1:9/sse" },
  };
  for (const name of many) servers[name] = { command: "node", args: [`${name}.js`] };
  writeFileSync(path.join(dirs.home, ".claude.json"),
    JSON.stringify({ mcpServers: servers, claudeAiMcpEverConnected: ["claude.ai Gmail"] }));
  mkdirSync(path.join(dirs.home, ".codex"));
  writeFileSync(path.join(dirs.home, ".codex", "config.toml"),
    '[mcp_servers.codex-app]\ncommand = "/Applications/Codex.app/Contents/helper"\n\n[mcp_servers.notes]\nurl = "http://127.0.0.1:9/notes"\n');
  writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({
    theme: "dark",
    tools_ok: { beta: { is: "0123456789abcdef", tools: ["read"] }, alpha: { is: "fedcba9876543210", tools: ["list"] } },
  }));
  return { ...dirs, env: cmdEnv(dirs), settings: () => readFileSync(path.join(dirs.data, "settings.json"), "utf8") };
}

// One command in its own program: its printed answer and exit code.
async function run(home, name, args) {
  const { code, out } = await runCmd([name, JSON.stringify(args)], { env: home.env, ms: 30000 });
  return { code, out: out.trim() };
}

test("a server switched off twice is listed once, loses its always answers, and is gone when switched on", async (t) => {
  if (notBuilt) return t.skip(notBuilt);
  const home = makeHome();
  for (let i = 0; i < 2; i++) assert.deepEqual(await run(home, "server_set", { name: "alpha", on: false }), { code: 0, out: "false" });
  assert.equal(home.settings(),
    '{"theme":"dark","tools_ok":{"beta":{"is":"0123456789abcdef","tools":["read"]}},"servers_off":["alpha"]}');
  assert.deepEqual(await run(home, "server_set", { name: "beta", on: false }), { code: 0, out: "false" });
  assert.deepEqual(await run(home, "server_set", { name: "alpha", on: true }), { code: 0, out: "true" });
  assert.deepEqual(JSON.parse(home.settings()), { theme: "dark", tools_ok: {}, servers_off: ["beta"] });
  assert.deepEqual(await run(home, "server_set", { name: "beta", on: true }), { code: 0, out: "true" });
  assert.deepEqual(JSON.parse(home.settings()).servers_off, []);
});

test("what cannot be switched here is refused and nothing changes", async (t) => {
  if (notBuilt) return t.skip(notBuilt);
  const home = makeHome();
  const before = home.settings();
  // Another letter case, a cloud connector, Codex's own two kinds, an SSE server, a name nobody gave.
  for (const name of ["ALPHA", "Gmail", "codex-app", "notes", "legacy", "nobody"]) {
    for (const on of [false, true]) {
      assert.deepEqual(await run(home, "server_set", { name, on }),
        { code: 1, out: "That server cannot be switched on here" }, `${name} ${on}`);
    }
  }
  for (const args of [{ name: "alpha" }, { name: "alpha", on: "false" }, { on: false }]) {
    const { code } = await run(home, "server_set", args);
    assert.equal(code, 1, JSON.stringify(args));
  }
  assert.equal(home.settings(), before);
});

test("twenty switches at the same time in one program lose none", async (t) => {
  if (notBuilt) return t.skip(notBuilt);
  const home = makeHome();
  const ran = await runCmd(["--session"], { env: home.env, ms: 30000,
    input: many.map((name) => `server_set ${JSON.stringify({ name, on: false })}\n`).join("") });
  assert.equal(ran.code, 0, ran.err);
  const answers = ran.lines.map((line) => JSON.parse(line));
  assert.equal(answers.length, many.length);
  for (const a of answers) assert.deepEqual(a, { answer: "server_set", ok: false });
  assert.deepEqual([...JSON.parse(home.settings()).servers_off].sort(), many);
});
