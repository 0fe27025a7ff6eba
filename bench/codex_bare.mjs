// The floor for codex_bench: the same JSON-RPC lines written straight to `codex app-server`, timed from
// "turn/start" to the first text delta on a thread that already answered once. Prints the median in ms.
// Usage: node codex_bare.mjs CODEX_PROGRAM FOLDER RUNS
import { spawn } from "node:child_process";
import readline from "node:readline";

const [program, folder, runs] = process.argv.slice(2);
const child = spawn(program, ["app-server"], { stdio: ["pipe", "pipe", "ignore"], detached: true });
const waiting = new Map();
let next = 0, onDelta = null;
readline.createInterface({ input: child.stdout }).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.id !== undefined && m.method === undefined) waiting.get(m.id)?.(m);
  if (m.method === "item/agentMessage/delta" && onDelta) onDelta();
  if (m.method === "turn/completed" && waiting.has("done")) waiting.get("done")();
});
const send = (m) => child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...m }) + "\n");
const request = (method, params) => new Promise((r) => { const id = ++next; waiting.set(id, r); send({ id, method, params }); });
const turnDone = () => new Promise((r) => waiting.set("done", r));

await request("initialize", { clientInfo: { name: "corvella", title: "Corvella", version: "0.4.0" }, capabilities: {} });
send({ method: "initialized" });
const started = await request("thread/start", { cwd: folder, approvalPolicy: "never", sandbox: "read-only" });
const threadId = started.result.thread.id;
const times = [];
for (let i = 0; i <= Number(runs); i++) {
  const done = turnDone();
  const t0 = performance.now();
  const first = new Promise((r) => { onDelta = r; });
  send({ id: ++next, method: "turn/start", params: { threadId, input: [{ type: "text", text: "Again", text_elements: [] }], model: "gpt-5.5" } });
  await first;
  if (i > 0) times.push(performance.now() - t0);  // the first turn warms the thread, as the pane's did
  onDelta = null;
  await done;
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(1));
process.kill(-child.pid, "SIGKILL");
process.exit(0);
