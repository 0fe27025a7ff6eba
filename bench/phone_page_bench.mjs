// The phone page from navigation to its first chat row painted: the network server's page (its guard,
// the page made from the main page, the device files, the socket and the "load" call) beside the same
// built page and files from a bare static server whose gateway is a stub that answers "load" with the
// same answer at once. One headless Chromium in the node's namespace, alternating rounds in one run.
// Run as `node bench/phone_page_bench.mjs [BUILD]` (as root); it prints figures and never fails because
// the machine is slow.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.CORVELLA_TEST_HELPERS ??= path.join(process.argv[2] ?? path.join(here, "..", "build"), "tests");
const { startTailnet, tailnetMissing, tools } = await import("../tests/peers/tailnet.mjs");
const { chromium, startPhone } = await import("../tests/peers/phone_browser.mjs");
const { startGroup, tempFolder } = await import("../tests/peers/session.mjs");

const ROUNDS = 15;
const CHATS = 60;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const pick = { kind: "claude", model: "claude-haiku-5-5", level: "low", fast: false };
const chats = Array.from({ length: CHATS }, (_, i) => ({ id: `c${i}`, title: `Chat number ${i}`, folder: null,
  panes: [{ id: `c${i}-p`, pick, messages: [{ role: "user", text: `Question ${i}` },
    { role: "assistant", text: `An answer of some length for chat ${i}. `.repeat(20), who: "Haiku", secs: 2 }] }] }));

// Set in the page before any of its scripts: the time of the first frame painted with a chat row.
const firstRow = `(() => {
  const seen = () => {
    if (window.__row || !document.querySelector("#chats .rtitle")) return;
    requestAnimationFrame(() => { window.__row ??= performance.now(); });
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true });
})();`;

const staticServer = `
const http = require("node:http"), fs = require("node:fs"), path = require("node:path");
const dir = process.argv[1];
const types = { ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml",
  ".html": "text/html; charset=utf-8", ".webmanifest": "application/manifest+json" };
http.createServer((req, res) => {
  const name = decodeURIComponent(req.url.split("?")[0]).slice(1) || "index.html";
  fs.readFile(path.join(dir, path.basename(name)), (err, body) => {
    if (err) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "content-type": types[path.extname(name)] || "text/html", "cache-control": "no-store" });
    res.end(body);
  });
}).listen(8798, "127.0.0.1", () => console.log("up"));`;

if (tailnetMissing || !chromium) {
  console.log(`phone_page_bench: not run: ${tailnetMissing || "chromium is not installed"}`);
} else {
  const net = await startTailnet("phone-bench", ["desk"]);
  let phone;
  let server;
  try {
    const [pc] = net.nodes;
    await pc.session.call("save", { chats, last: null, trio: null });
    const code = (await pc.session.call("remote_code")).ok;
    phone = await startPhone(pc.session.pid);
    const real = "http://127.0.0.1:8797/";
    await phone.go(code.url.replace("100.64.0.1", "127.0.0.1"));
    await phone.eval("document.getElementById('f').requestSubmit()");
    await phone.until("location.pathname === '/' && document.querySelector('#chats .rtitle')", "the paired phone page");

    // The same page and files for the static server, with a stub gateway that answers at once.
    const { cookies } = await phone.send("Network.getCookies", { urls: [real] });
    const cookie = `corvella_device=${cookies.find((c) => c.name === "corvella_device").value}`;
    const get = (name) => execFileSync(tools.nsenter, [`--net=/proc/${pc.session.pid}/ns/net`, tools.curl, "-s", "-b", cookie,
      `${real}${name}`], { maxBuffer: 64 << 20, timeout: 15000 });
    const page = get("").toString("utf8");
    const answer = await phone.eval("corvella.load()");
    const members = await phone.eval("Object.keys(corvella)");
    const stub = `(() => {
  const got = ${JSON.stringify(answer)};
  const ok = (v) => () => Promise.resolve(v);
  const g = {};
  for (const k of ${JSON.stringify(members)}) g[k] = ok(null);
  Object.assign(g, { far: true, load: () => Promise.resolve(structuredClone(got)), models: ok(got.models || []), newer: ok(false),
    places: { list: () => [{ id: "here", base: location.origin, name: "stub" }], now: () => "here", go() {},
      add: () => Promise.reject(new Error("stub")), look: ok(undefined), forget() {} },
    voice: { start: ok(null), hear: ok(null), end: ok(null) }, onReply() {}, onVoice() {}, onSync() {} });
  window.corvella = g;
})();`;
    const dir = tempFolder("phone-bench-static");
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, "index.html"), page);
    const names = [...page.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]).filter((n) => !n.includes(":"));
    for (const name of new Set([...names, "sw.js"])) writeFileSync(path.join(dir, name), get(name));
    writeFileSync(path.join(dir, "remote-bridge.js"), stub);
    server = startGroup(tools.nsenter, [`--net=/proc/${pc.session.pid}/ns/net`, process.execPath, "-e", staticServer, dir],
      { stdio: ["ignore", "pipe", "pipe"] });
    await new Promise((up) => server.stdout.once("data", up));
    const bare = "http://127.0.0.1:8798/";

    await phone.send("Page.addScriptToEvaluateOnNewDocument", { source: firstRow });
    const round = async (url) => {
      await phone.go(url);
      return phone.until("window.__row", `the first row at ${url}`);
    };
    const served = [];
    const stubbed = [];
    for (let i = 0; i < ROUNDS + 2; i++) {
      const a = await round(real);
      const b = await round(bare);
      if (i >= 2) {
        served.push(a);
        stubbed.push(b);
      }
    }
    const s = median(served);
    const f = median(stubbed);
    console.log(`static server, stub gateway ${stubbed.length} loads: median ${f.toFixed(1)} ms to the first chat row`);
    console.log(`network server, phone socket ${served.length} loads: median ${s.toFixed(1)} ms (${(s / f).toFixed(2)}x; aim 1.3x)`);
  } catch (e) {
    console.log(`phone_page_bench: stopped on a fault: ${e.message}`);
  } finally {
    if (server) try { process.kill(-server.pid, "SIGKILL"); } catch {}
    if (phone) await phone.close();
    await net.end();
  }
}
