// What the user waits for once a team plan is approved: from `team_approve` to the first worker request at
// the loopback fake, three independent tasks on a repository of 20,000 tracked files, with the real Claude
// Code as the worker, through corvella-cmd --session. Its floor, measured in the same run: three bare
// `git worktree add` of that repository one after another, plus one plain `ask` in the folder to its
// first request at the fake. Three runs each, medians compared (aim: within 1.3x). It prints figures and
// never fails because the machine is slow (node bench/team_run_bench.mjs; CORVELLA_BUILD picks the build).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { startModelServer } from "../tests/fakes/model_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "..");
const build = process.env.CORVELLA_BUILD ?? path.join(source, "build");
const cmd = path.join(build, "corvella-cmd");
const claude = path.join(source, "node_modules/@anthropic-ai/claude-code-linux-x64/claude");
const models = readFileSync(path.join(source, "tests/unit/fixtures/team/models_section.json"), "utf8");
const RUNS = 3;
const FILES = 20000;

if (!existsSync(cmd) || !existsSync(claude)) {
  console.log("team_run_bench: corvella-cmd or Claude Code is missing; nothing measured");
  process.exit(0);
}

const root = realpathSync(mkdtempSync(path.join(tmpdir(), "corvella-team-run-bench-")));
const gitEnv = { PATH: "/usr/bin:/bin", HOME: root, GIT_CONFIG_NOSYSTEM: "1" };
const git = (folder, ...args) => execFileSync("git", ["-C", folder, ...args], { env: gitEnv, encoding: "utf8" }).trim();
const median = (t) => [...t].sort((a, b) => a - b)[Math.floor(t.length / 2)];

const repo = path.join(root, "big");
mkdirSync(repo);
git(repo, "init", "-q", "-b", "main");
for (let d = 0; d < 100; d++) {
  mkdirSync(path.join(repo, `dir${d}`));
  for (let f = 0; f < FILES / 100; f++) writeFileSync(path.join(repo, `dir${d}`, `file${f}.txt`), `line ${d} ${f}\n`);
}
git(repo, "add", "-A");
git(repo, "-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m", "all");
const base = git(repo, "rev-parse", "HEAD");

const plan = JSON.stringify({
  tasks: ["one", "two", "three"].map((id) => ({ id, title: `Task ${id}`, brief: `Do ${id}.`, files: [], depends_on: [], tier: "code", check: "" })),
});
const fake = await startModelServer({
  script: { turns: [{ match: { body_contains: "You plan work for a small team" }, text: [plan], repeat: true }] },
});
const dirs = Object.fromEntries(["home", "data", "run", "bin"].map((d) => [d, path.join(root, d)]));
for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
symlinkSync(claude, path.join(dirs.bin, "claude"));
writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({ folders: [repo] }));
writeFileSync(path.join(dirs.data, "models.json"), models);
const child = spawn(cmd, ["--session"], {
  detached: true,
  stdio: ["pipe", "pipe", "ignore"],
  env: {
    PATH: `${dirs.bin}:/usr/bin:/bin`, HOME: dirs.home, CORVELLA_HOME: dirs.data, CORVELLA_HIDDEN: "1", XDG_RUNTIME_DIR: dirs.run,
    ANTHROPIC_BASE_URL: fake.url, ANTHROPIC_AUTH_TOKEN: "dummy", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
  },
});
const lines = [];
let wake = () => {};
readline.createInterface({ input: child.stdout }).on("line", (t) => { lines.push(JSON.parse(t)); wake(); });
const send = (name, args) => child.stdin.write(`${name} ${JSON.stringify(args)}\n`);
async function until(check, ms = 240000) {
  const end = Date.now() + ms;
  for (;;) {
    const found = lines.find(check);
    if (found) return found;
    if (Date.now() > end) throw new Error("no answer in time");
    await new Promise((w) => { wake = w; setTimeout(w, 50); });
  }
}
async function firstRequest(after, text) {
  for (const end = Date.now() + 240000; Date.now() < end;) {
    const hit = fake.requests().find((r) => r.time >= after && JSON.stringify(r.body ?? "").includes(text));
    if (hit) return hit.time;
    await new Promise((w) => setTimeout(w, 2));
  }
  throw new Error(`no request with ${text}`);
}

const ours = [], floor = [];
try {
  for (let r = 0; r < RUNS; r++) {
    const measureFloor = async () => {
      let t = Date.now();
      for (let i = 0; i < 3; i++) git(repo, "worktree", "add", "-q", "-b", `bare/${r}-${i}`, path.join(root, "bare", `${r}-${i}`), base);
      const adds = Date.now() - t;
      t = Date.now();
      send("ask", { pane: `plain${r}`, pick: { kind: "claude", model: "claude-sonnet-5-5" },
        messages: [{ role: "user", text: `A plain question ${r}` }], useKey: false, folder: repo, approve: "ask" });
      const asked = (await firstRequest(t, `A plain question ${r}`)) - t;
      await until((l) => l.event === "reply" && l.payload.pane === `plain${r}` && "end" in l.payload);
      for (let i = 0; i < 3; i++) git(repo, "worktree", "remove", "--force", path.join(root, "bare", `${r}-${i}`));
      floor.push(adds + asked);
    };
    if (r % 2 === 1) await measureFloor();
    const sentPlan = lines.length;
    send("team_plan", { job: `Bench run ${r}`, folder: repo });
    const made = (await until((l, i) => i >= sentPlan && l.answer === "team_plan")).ok;
    await until((l) => l.event === "team" && l.payload.job?.id === made.id && l.payload.job.state === "plan");
    const t = Date.now();
    send("team_approve", { job: made.id });
    ours.push((await firstRequest(t, "Task: Task ")) - t);
    const ready = (await until((l) => l.event === "team" && l.payload.job?.id === made.id && l.payload.job.state === "ready")).payload.job;
    for (const task of ready.tasks) if (task.worktree) git(repo, "worktree", "remove", "--force", task.worktree);
    if (r % 2 === 0) await measureFloor();
  }
  const o = median(ours), f = median(floor);
  console.log(`team_approve to the first worker request, 3 tasks on ${FILES} files: ${o} ms (runs ${ours.join(", ")})`);
  console.log(`floor, 3 git worktree add + one ask to its first request: ${f} ms (runs ${floor.join(", ")}); ratio ${(o / f).toFixed(2)} (aim: within 1.3)`);
} catch (e) {
  console.log(`team_run_bench: ${e.message}`);
} finally {
  try { process.kill(-child.pid, "SIGKILL"); } catch { /* ended */ }
  await fake.close();
  rmSync(root, { recursive: true, force: true });
}
