// A pane's browser in the real window: a loopback site opens in it where the page places it, its pages
// find no way to our commands, an unlisted host stays refused until the user opens it, and downloads
// save nothing; its cookies outlive the run.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { describe, test } from "node:test";
import { inPage, makeDirs, removeDirs, waitFor, withApp } from "./harness.mjs";

const invoke = (client, cmd, args) =>
  inPage(client, "(cmd, args) => window.__CORVELLA_INTERNALS__.invoke(cmd, args)", cmd, args);

// Each page reports to the site what it finds: its size (again on every resize), whether our command
// channel is there, and its cookies.
const report = `<script>
  const say = (what) => fetch("/report?" + new URLSearchParams({ page: location.pathname, ...what }));
  const look = () => say({ w: innerWidth, h: innerHeight, cookie: document.cookie,
    errors: JSON.stringify(window.__corvellaErrors ?? null),
    channel: String(!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvella)) });
  addEventListener("load", look);
  addEventListener("resize", look);
</script>`;
const click = (attrs) => `<a id="go" ${attrs}>go</a><script>
  addEventListener("load", () => setTimeout(() => { document.getElementById("go").click(); say({ clicked: "1" }); }, 200));
</script>`;

function startSite() {
  const reports = [];
  const asked = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    asked.push(url.pathname);
    const html = (body, headers = {}) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", ...headers });
      res.end(`<!doctype html><html><body>${report}${body}</body></html>`);
    };
    const port = server.address().port;
    switch (url.pathname) {
      case "/report":
        reports.push(Object.fromEntries(url.searchParams));
        res.writeHead(204);
        return res.end();
      case "/":
        return html(`<p>home</p><img src="/missing.png"><script>console.error("boom", 42)</script>`,
          { "Set-Cookie": "kept=yes; Max-Age=86400; Path=/" });
      case "/link":
        return html(click(`href="http://127.0.0.2:${port}/away"`));
      case "/tab":
        return html("<p>tab</p>");
      case "/download":
        return html(click(`href="/file.bin" download="saved.bin"`) +
          `<script>addEventListener("load", () => setTimeout(() => { location.href = "/attach"; }, 600));</script>`);
      case "/file.bin":
      case "/attach":
        res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Disposition": 'attachment; filename="attach.bin"' });
        return res.end("x".repeat(1000));
      case "/own":
        return html(`<script>fetch("corvella://localhost/index.html").then(
          async (r) => say({ own: r.status + ":" + (await r.text()).length }), () => say({ own: "failed" }));</script>`);
      default:
        res.writeHead(404);
        return res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, reports, asked,
    port: server.address().port })));
}

// Every file below the folder, by name.
function filesIn(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true }))
    if (entry.isFile()) out.push(path.join(entry.parentPath ?? entry.path, entry.name));
  return out;
}

// The pane of the chat on screen, once the Browser tab's script has made its first placement: a pane of
// no chat on screen would be closed by it, and its first placement would hide the one made here.
async function screenPane(client) {
  await waitFor(() => client.executeScript("return !!window.Browser && !!Browser.where && !!view", []),
    { what: "the Browser tab's first placement" });
  return client.executeScript("return paneOf(view.chat).id", []);
}

async function listenForBrowser(client) {
  await inPage(client, `() => { window.__heard = []; return window.__CORVELLA_INTERNALS__.listen("browser",
    (e) => window.__heard.push(e.payload), { target: "main" }).then(() => null); }`);
  return () => client.executeScript("return window.__heard", []);
}

describe("a pane's browser", () => {
  test("opens a loopback site where the page places it, walled off from our commands", async () => {
    const site = await startSite();
    const base = `http://127.0.0.1:${site.port}`;
    const seen = (pred, what) => waitFor(() => site.reports.find(pred), { what, timeout: 30000 });
    const dirs = makeDirs();
    try {
      await withApp(async (client) => {
        const heard = await listenForBrowser(client);
        const p1 = await screenPane(client);
        assert.equal(await invoke(client, "browser_place", { pane: p1, rect: [100, 120, 640, 400] }), null);
        assert.equal(await invoke(client, "browser_go", { pane: p1, url: `127.0.0.1:${site.port}/` }), `${base}/`);
        const events = await waitFor(async () => {
          const all = (await heard()).filter((e) => e.url === `${base}/`);
          const start = all.findIndex((e) => e.loading === true);
          return start >= 0 && all.slice(start).some((e) => e.loading === false) && all;
        }, { what: "loading true, then false" });
        assert.ok(events.every((e) => e.pane === p1));
        const home = await seen((r) => r.page === "/" && r.w === "640" && r.h === "400", "the page at 640×400");
        assert.equal(home.channel, "false");
        assert.equal(home.cookie, "kept=yes");
        // The error capture runs in the page's own world before its scripts.
        assert.deepEqual(JSON.parse(home.errors), ["boom 42", `A file did not load: ${base}/missing.png`]);

        // Typed addresses the rules refuse are refused.
        await assert.rejects(invoke(client, "browser_go", { pane: p1, url: "ftp://127.0.0.1/" }),
          /Only http and https pages open in the browser/);
        await assert.rejects(invoke(client, "browser_go", { pane: p1, url: "a.localhost" }),
          /That address belongs to Corvella itself/);

        // A link to an unlisted host leaves the page where it is, and the main window hears of it.
        assert.equal(await invoke(client, "browser_go", { pane: p1, url: `${base}/link` }), `${base}/link`);
        await seen((r) => r.page === "/link" && r.clicked, "the link clicked");
        const blocked = await waitFor(async () => (await heard()).find((e) => e.blocked), { what: "blocked" });
        assert.deepEqual(blocked, { pane: p1, blocked: `http://127.0.0.2:${site.port}/away`, host: "127.0.0.2" });
        assert.equal((await invoke(client, "browser_state", { pane: p1 })).url, `${base}/link`);
        assert.ok(!site.asked.includes("/away"));
        // Opened by the user, it passes.
        assert.equal(await invoke(client, "browser_go", { pane: p1, url: `http://127.0.0.2:${site.port}/away` }),
          `http://127.0.0.2:${site.port}/away`);

        // Our own pages answer a pane page with a refusal. Nothing listens on 127.0.0.2, and the address
        // asked for next, while that load may still be failing, stays: the failure's error page does not
        // take its place.
        await invoke(client, "browser_go", { pane: p1, url: `${base}/own` });
        const own = await seen((r) => r.own, "the fetch of our own page");
        assert.match(own.own, /^(failed|403:0)$/);
        assert.equal((await invoke(client, "browser_state", { pane: p1 })).url, `${base}/own`);

        // A download saves nothing.
        await invoke(client, "browser_go", { pane: p1, url: `${base}/download` });
        await seen((r) => r.page === "/download" && r.clicked, "the download clicked");
        await waitFor(() => site.asked.includes("/attach"), { what: "the attachment asked for" });
        await new Promise((r) => setTimeout(r, 1000));
        const saved = filesIn(dirs.root).filter((f) => /saved|attach|file\.bin/.test(path.basename(f)));
        assert.deepEqual(saved, []);
        assert.equal((await invoke(client, "browser_state", { pane: p1 })).url, `${base}/download`);

        assert.equal(await invoke(client, "browser_close", { pane: p1 }), null);
        assert.deepEqual(await invoke(client, "browser_state", { pane: p1 }), {});
      }, { dirs });
      assert.ok(fs.existsSync(path.join(dirs.data, "browser", "cookies.sqlite")));

      // The next run on the same data folder still has the site's cookie.
      site.reports.length = 0;
      await withApp(async (client) => {
        const p2 = await screenPane(client);
        assert.equal(await invoke(client, "browser_place", { pane: p2, rect: [0, 0, 300, 200] }), null);
        await invoke(client, "browser_go", { pane: p2, url: `${base}/tab` });
        const again = await seen((r) => r.page === "/tab", "the page of the second run");
        assert.equal(again.cookie, "kept=yes");
      }, { dirs });
    } finally {
      site.server.closeAllConnections();
      site.server.close();
      removeDirs(dirs);
    }
  });

  test("back, forward and reload answer when they are done, and a page's failing script is the failure", async () => {
    // Each page says when it has run by asking for "/seen" and its own path.
    const seen = [];
    const server = http.createServer((req, res) => {
      if (req.url.startsWith("/seen/")) {
        seen.push(req.url.slice(5));
        res.writeHead(204);
        return res.end();
      }
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      // "/stuck": a page whose history cannot be walked, as a site that replaces it would have it.
      res.end(req.url === "/stuck"
        ? `<script>history.back = () => { throw new Error("This page keeps its history"); };
           history.forward = history.back; fetch("/seen" + location.pathname);</script><p>stuck</p>`
        : `<p>${req.url}</p><script>fetch("/seen" + location.pathname)</script>`);
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const base = `http://127.0.0.1:${server.address().port}`;
    try {
      await withApp(async (client) => {
        const p = await screenPane(client);
        const url = async () => (await invoke(client, "browser_state", { pane: p })).url;
        const at = (want) => waitFor(async () => (await url()) === want, { what: want });
        await invoke(client, "browser_place", { pane: p, rect: [0, 0, 400, 300] });
        const ran = (page, times = 1) => waitFor(() => seen.filter((x) => x === page).length >= times, { what: `${page} run` });
        await invoke(client, "browser_go", { pane: p, url: `${base}/one` });
        await ran("/one");
        await invoke(client, "browser_go", { pane: p, url: `${base}/two` });
        await ran("/two");
        for (const [what, where] of [["back", "/one"], ["forward", "/two"]]) {
          assert.equal(await invoke(client, "browser_nav", { pane: p, what }), null, what);
          await at(`${base}${where}`);
        }
        assert.equal(await invoke(client, "browser_nav", { pane: p, what: "reload" }), null);
        await ran("/two", 2);
        await invoke(client, "browser_go", { pane: p, url: `${base}/stuck` });
        await ran("/stuck");
        await at(`${base}/stuck`);
        for (const what of ["back", "forward"]) {
          await assert.rejects(invoke(client, "browser_nav", { pane: p, what }), /This page keeps its history/, what);
        }
        assert.equal(await invoke(client, "browser_nav", { pane: p, what: "reload" }), null);
        assert.equal(await url(), `${base}/stuck`);
      });
    } finally {
      server.closeAllConnections();
      server.close();
    }
  });
});
