// How fast the Browser tab opens a typed address: from the Enter key in its address bar to the pane page's
// first report to the site. Beside it, measured in the same run on the same pane, the floor: browser_go
// called directly through the page's gateway for the same page, to that page's first report.
// Runs the real program through the page test harness (node bench/browser_panel_bench.mjs; CORVELLA_BUILD
// picks the build folder). It prints figures and never fails because the machine is slow.
import http from "node:http";
import { inPage, startApp, waitFor } from "../tests/pages/harness.mjs";

const RUNS = 15;
const ENTER = "\uE007";
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

// Each page reports as soon as its script runs; the site keeps when each report came.
const reports = new Map();
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/report") {
    reports.set(url.searchParams.get("page"), Date.now());
    res.writeHead(204);
    return res.end();
  }
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
  res.end(`<!doctype html><html><body><h1>page</h1><p>${"words ".repeat(400)}</p><script>
    fetch("/report?page=" + encodeURIComponent(location.search.slice(1)));</script></body></html>`);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;
const reported = (name) => waitFor(() => reports.get(name), { timeout: 20000, interval: 2, what: `the report of ${name}` });

const app = await startApp();
const typed = [];
const direct = [];
try {
  const { client } = app;
  await waitFor(() => client.executeScript("return !!window.Browser && !!view && !!view.work", []), { what: "the first chat" });
  await client.elementClick(Object.values(await client.findElement("css selector", "button.wweb"))[0]);
  const input = Object.values(await client.findElement("css selector", ".waddr input"))[0];
  // The moment of the Enter key, in the clock the site uses.
  await client.executeScript(`document.querySelector(".waddr input").addEventListener("keydown", (e) => {
    if (e.key === "Enter") window.__entered = performance.timeOrigin + performance.now(); }, true); return true;`, []);
  const pane = await client.executeScript("return paneOf(view.chat).id", []);
  // The profile's web process starts with the first page: that one is left out of the figures.
  await client.elementSendKeys(input, `${base}/?warm${ENTER}`);
  await reported("warm");
  for (let i = 0; i < RUNS; i++) {
    await client.executeScript("document.querySelector('.waddr input').value = ''; document.querySelector('.waddr input').focus(); return true", []);
    await client.elementSendKeys(input, `${base}/?typed${i}${ENTER}`);
    const at = await reported(`typed${i}`);
    typed.push(at - (await client.executeScript("return window.__entered", [])));
    const start = await inPage(client, `(pane, url) => { const t = performance.timeOrigin + performance.now();
      return window.__CORVELLA_INTERNALS__.invoke("browser_go", { pane, url }).then(() => t); }`, pane, `${base}/?direct${i}`);
    direct.push((await reported(`direct${i}`)) - start);
  }
} finally {
  await app.stop();
  server.closeAllConnections();
  server.close();
}
const a = median(typed);
const b = median(direct);
console.log(`browser panel: Enter to the page's first report ${a.toFixed(0)} ms, browser_go directly ${b.toFixed(0)} ms, ` +
  `${(a / b).toFixed(2)}x (aim: within 1.2x)`);
