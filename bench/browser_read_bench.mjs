// How fast an agent reads a page of 400 buttons with browser_read, beside the floor measured in the same
// run: the same snapshot script run with webkit_web_view_evaluate_javascript in a bare web view
// (snapshot_floor) on the same page. A tool call needs an agent in front of it, so the real Claude Code
// calls the tools against the loopback fake, and the fake's clock gives each call's time from the answer
// that asked for it to the request that brings its result. The agent's own share of that time is the
// time of a call of ours that fails at once (browser_click without a usable element number), measured
// in the same answer, and is taken off. It also reports a browser_click that loads nothing, which waits
// about 1.2 s for the page by design.
// Runs the real program through the page test harness (node bench/browser_read_bench.mjs; CORVELLA_BUILD
// picks the build folder). It prints figures and never fails because the machine is slow.
import { spawn } from "node:child_process";
import { mkdtempSync, realpathSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { startModelServer } from "../tests/fakes/model_server.mjs";
import { buildDir, claudeOnPath, kill, startApp, startDisplay, waitFor } from "../tests/pages/harness.mjs";

const RUNS = 15;
const CLICKS = 3;
const ENTER = "\uE007";
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

const many = `<!doctype html><html><head><title>Many</title></head><body><p>Pick one</p>
  ${Array.from({ length: 400 }, (_, i) => `<button>B${i + 1}</button>`).join("")}</body></html>`;
const server = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(many);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const page = `http://127.0.0.1:${server.address().port}/many`;

// The floor: the first run warms the view's script world and is left out.
async function floor() {
  const x = await startDisplay();
  try {
    const child = spawn(path.join(buildDir, "bench", "snapshot_floor"), [page, String(RUNS + 1)], {
      env: { ...process.env, DISPLAY: `:${x.display}` }, stdio: ["ignore", "pipe", "pipe"], detached: true,
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    const times = await waitFor(() => {
      const got = [...out.matchAll(/^snapshot (\d+) (\d+)$/gm)];
      return got.length === RUNS + 1 && got;
    }, { timeout: 60000, what: "the floor's runs" });
    await kill(child);
    if (Number(times[0][2]) < 1000) throw new Error(`the floor's snapshot answered only ${times[0][2]} characters`);
    return median(times.slice(1).map((m) => Number(m[1]) / 1000));
  } finally {
    await x.stop();
  }
}

async function ours() {
  const call = (id, name, input) => ({ tool_calls: [{ id, name: `mcp__corvella__${name}`, input }] });
  const turns = [call("open", "browser_open", { url: page })];
  for (let i = 0; i < RUNS; i++) turns.push(call(`read${i}`, "browser_read", {}), call(`none${i}`, "browser_click", { ref: 0 }));
  for (let i = 0; i < CLICKS; i++) turns.push(call(`click${i}`, "browser_click", { ref: 1 }));
  turns.push({ text: "Read." });
  const fake = await startModelServer({ script: { turns } });
  const claude = claudeOnPath(fake.url);
  const folder = realpathSync(mkdtempSync(path.join(tmpdir(), "corvella-bench-")));
  const app = await startApp({ env: claude.env, files: { "settings.json": JSON.stringify({ folders: [folder] }) } });
  try {
    const { client } = app;
    await waitFor(() => client.executeScript("return typeof all === 'function' && all().length === 1 && !!view", []),
      { what: "the first chat" });
    await client.executeScript("view.chat.folder = arguments[0]; return true", [folder]);
    const box = Object.values(await client.findElement("css selector", ".pane.here textarea"))[0];
    await client.elementSendKeys(box, "Read the page" + ENTER);
    await waitFor(() => client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
      return !busy[p.id] && m && m.role !== "user" && m.text === "Read.";`, []), { timeout: 120000, interval: 200, what: "the answer" });
    // Each call's time: from the request that the call answered to the request that brought its result.
    const asks = fake.requests().filter((r) => Array.isArray(r.body?.messages));
    const took = (id) => {
      const end = asks.findIndex((r) => r.body.messages.some((m) => Array.isArray(m.content) &&
        m.content.some((b) => b.type === "tool_result" && b.tool_use_id === id)));
      if (end < 1) throw new Error(`no result of ${id}`);
      return asks[end].time - asks[end - 1].time;
    };
    const range = (n, name) => Array.from({ length: n }, (_, i) => took(`${name}${i}`));
    return { read: median(range(RUNS, "read")), none: median(range(RUNS, "none")), click: median(range(CLICKS, "click")) };
  } finally {
    await app.stop();
    await fake.close();
    claude.remove();
    rmSync(folder, { recursive: true, force: true });
  }
}

try {
  const bare = await floor();
  const a = await ours();
  const read = a.read - a.none;
  console.log(`browser_read of 400 buttons: ${read.toFixed(0)} ms (${a.read.toFixed(0)} ms with the agent's own ` +
    `${a.none.toFixed(0)} ms), bare snapshot script ${bare.toFixed(0)} ms, ${(read / bare).toFixed(2)}x (aim: within 1.5x)`);
  console.log(`browser_click that loads nothing: ${(a.click - a.none).toFixed(0)} ms (about 1.2 s by design)`);
} finally {
  server.closeAllConnections();
  server.close();
}
