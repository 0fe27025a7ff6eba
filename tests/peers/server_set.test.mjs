// server_set through corvella-cmd, on a home whose tool servers Claude Code, Codex and Gemini would read:
// switching off and on again, the refusals, and twenty switches in one program at the same time.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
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

const many = Array.from({ length: 20 }, (_, i) => `s${String(i + 1).padStart(2, "0")}`);

function makeHome() {
  const root = realpathSync(mkdtempSync(path.join(tmpdir(), "corvella-servers-")));
  folders.push(root);
  const dirs = { home: path.join(root, "home"), data: path.join(root, "data"), run: path.join(root, "run") };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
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
  const env = {
    PATH: "/usr/bin:/bin", HOME: dirs.home, CORVELLA_HOME: dirs.data, CORVELLA_HIDDEN: "1", XDG_RUNTIME_DIR: dirs.run,
  };
  return { ...dirs, env, settings: () => readFileSync(path.join(dirs.data, "settings.json"), "utf8") };
}

// One command in its own program: its printed answer and exit code.
function run(home, name, args) {
  return new Promise((resolve) => {
    execFile(cmd, [name, JSON.stringify(args)], { env: home.env, timeout: 30000, killSignal: "SIGKILL" },
      (error, stdout) => resolve({ code: error ? error.code : 0, out: stdout.trim() }));
  });
}

test("a server switched off twice is listed once, loses its always answers, and is gone when switched on", async (t) => {
  if (!cmd) return t.skip("corvella-cmd is not built");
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
  if (!cmd) return t.skip("corvella-cmd is not built");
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
  if (!cmd) return t.skip("corvella-cmd is not built");
  const home = makeHome();
  const child = spawn(cmd, ["--session"], { env: home.env, stdio: ["pipe", "pipe", "inherit"], detached: true });
  let out = "";
  child.stdout.setEncoding("utf8").on("data", (text) => { out += text; });
  const timer = setTimeout(() => process.kill(-child.pid, "SIGKILL"), 30000);
  const ended = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  child.stdin.end(many.map((name) => `server_set ${JSON.stringify({ name, on: false })}\n`).join(""));
  assert.equal(await ended, 0);
  clearTimeout(timer);
  const answers = out.trim().split("\n").map((line) => JSON.parse(line));
  assert.equal(answers.length, many.length);
  for (const a of answers) assert.deepEqual(a, { answer: "server_set", ok: false });
  assert.deepEqual([...JSON.parse(home.settings()).servers_off].sort(), many);
});
