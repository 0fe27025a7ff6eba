// How fast a pane's browser opens a page: browser_go to the "loading": false event, for a new pane (its
// view and its profile's first page) and for a second address in the same pane. Beside each, measured in
// the same run, the floor: a bare WebKitGTK window (bare_window) whose one view loads the same pages,
// from its start to the first page's load, and from the first page's move to the second's load.
// Runs the real program through the page test harness (node bench/browser_pane_bench.mjs; CORVELLA_BUILD
// picks the build folder). It prints figures and never fails because the machine is slow.
import { spawn } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { buildDir, inPage, kill, sleep, startApp, startDisplay, waitFor } from "../tests/pages/harness.mjs";

const RUNS = 5;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

// Each page posts its load time to the bare window's handler (a pane page has none); the first moves on
// to the second page when asked by its query.
const page = (name) => `<!doctype html><html><body><h1>${name}</h1><p>${"words ".repeat(400)}</p><script>
  const post = (t) => window.webkit?.messageHandlers?.bench?.postMessage(t);
  addEventListener("load", () => {
    post("${name} " + Date.now());
    if (location.search === "?next") setTimeout(() => { post("go " + Date.now()); location.href = "/b"; }, 200);
  });
</script></body></html>`;

const server = http.createServer((req, res) => {
  const name = new URL(req.url, "http://127.0.0.1").pathname.slice(1);
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
  res.end(page(name || "a"));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

// browser_go from the main page to the pane's "loading": false for that address, in the page's clock.
const go = `async (pane, url) => {
  const I = window.__CORVELLA_INTERNALS__;
  let done;
  const loaded = new Promise((r) => (done = r));
  await I.listen("browser", (e) => { if (e.payload.pane === pane && e.payload.url === url && e.payload.loading === false)
    done(performance.now()); }, { target: "main" });
  const t0 = performance.now();
  await I.invoke("browser_go", { pane, url });
  return (await loaded) - t0;
}`;

async function ours() {
  const fresh = [];
  const again = [];
  const app = await startApp();
  try {
    await waitFor(() => app.client.executeScript("return !!window.__CORVELLA_INTERNALS__", []), { what: "the gateway" });
    await inPage(app.client, "() => window.__CORVELLA_INTERNALS__.invoke('browser_place', { pane: 'w', rect: [0, 0, 800, 600] })");
    // The profile's web process starts with the first pane: that one is left out of the figures.
    await inPage(app.client, go, "w", `${base}/a?warm`);
    for (let i = 0; i < RUNS; i++) {
      const pane = `p${i}`;
      await inPage(app.client, `() => window.__CORVELLA_INTERNALS__.invoke('browser_place', { pane: '${pane}', rect: [0, 0, 800, 600] })`);
      fresh.push(await inPage(app.client, go, pane, `${base}/a?${i}`));
      again.push(await inPage(app.client, go, pane, `${base}/b?${i}`));
      await inPage(app.client, `() => window.__CORVELLA_INTERNALS__.invoke('browser_close', { pane: '${pane}' })`);
    }
  } finally {
    await app.stop();
  }
  return { fresh: median(fresh), again: median(again) };
}

async function bare() {
  const x = await startDisplay();
  const fresh = [];
  const again = [];
  try {
    for (let i = 0; i <= RUNS; i++) {
      const started = Date.now();
      const child = spawn(path.join(buildDir, "bench", "bare_window"), [`${base}/a?next`], {
        env: { ...process.env, DISPLAY: `:${x.display}` }, stdio: ["ignore", "ignore", "pipe"], detached: true,
      });
      let said = "";
      child.stderr.on("data", (d) => (said += d));
      const times = await waitFor(() => {
        const got = Object.fromEntries([...said.matchAll(/^(a|go|b) (\d+)$/gm)].map((m) => [m[1], Number(m[2])]));
        return got.b && got;
      }, { timeout: 30000, what: "the bare window's pages" });
      await kill(child);
      if (i === 0) continue;  // warms the page cache and the web process's files
      fresh.push(times.a - started);
      again.push(times.b - times.go);
      await sleep(100);
    }
  } finally {
    await x.stop();
  }
  return { fresh: median(fresh), again: median(again) };
}

try {
  const a = await ours();
  const b = await bare();
  console.log(`browser pane: new pane ${a.fresh.toFixed(0)} ms, bare window ${b.fresh.toFixed(0)} ms, ` +
    `${(a.fresh / b.fresh).toFixed(2)}x (aim: within 1.5x)`);
  console.log(`browser pane: second address ${a.again.toFixed(0)} ms, bare window ${b.again.toFixed(0)} ms, ` +
    `${(a.again / b.again).toFixed(2)}x (aim: within 1.2x)`);
} finally {
  server.closeAllConnections();
  server.close();
}
