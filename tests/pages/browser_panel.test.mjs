// The Browser tab of a chat in the real window: typing an address opens it in the box and the box's size
// reaches the page; whatever covers the box takes the browser away and gives it back; a blocked link
// names its host and opens through the note; the chat's dev server starts and stops from its line; and the
// placement follows the page's rules on what it sends and when.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { deliver, inPage, makeDirs, pageStarted, removeDirs, sleep, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";
const element = async (client, css) => Object.values(await client.findElement("css selector", css))[0];
const click = async (client, css) => client.elementClick(await element(client, css));
const js = (client, src, ...args) => client.executeScript(src, args);

// Each page tells the site its size, again on every resize.
const report = `<script>
  const say = (what) => fetch("/report?" + new URLSearchParams({ page: location.pathname, ...what }));
  const look = () => say({ w: innerWidth, h: innerHeight });
  addEventListener("load", look);
  addEventListener("resize", look);
</script>`;

function startSite() {
  const reports = [];
  const asked = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    asked.push(url.pathname);
    if (url.pathname === "/report") {
      reports.push(Object.fromEntries(url.searchParams));
      res.writeHead(204);
      return res.end();
    }
    const port = server.address().port;
    const body = {
      "/": "<p>home</p>",
      "/link": `<a id="go" href="http://127.0.0.2:${port}/away">go</a><script>
        addEventListener("load", () => setTimeout(() => document.getElementById("go").click(), 200));</script>`,
      "/away": "<p>away</p>",
    }[url.pathname];
    if (body === undefined) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><html><body>${report}${body}</body></html>`);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, reports, asked,
    port: server.address().port })));
}

// Lines that follow a line within 300 ms wait for a later one: the address comes well after npm's own lines,
// and one more line after it.
const devServer = `const server = require("node:http").createServer((q, r) => r.end("<p>dev page</p>"));
server.listen(Number(process.argv[2]), "127.0.0.1", () => setTimeout(() => {
    console.log("  Local: http://localhost:" + server.address().port + "/");
    setTimeout(() => console.log("  ready"), 700);
  }, 700));
setInterval(() => {}, 1000);
`;

describe("the Browser tab", () => {
  let app;
  let client;
  let site;
  let base;
  let dirs;
  let project;
  before(async () => {
    site = await startSite();
    base = `http://127.0.0.1:${site.port}`;
    dirs = makeDirs();
    project = path.join(dirs.root, "web");
    fs.mkdirSync(project);
    // The server takes a free port itself, which a port picked here and closed again would not be.
    fs.writeFileSync(path.join(project, "package.json"), JSON.stringify({ name: "web", scripts: { dev: "node server.js 0" } }));
    fs.writeFileSync(path.join(project, "server.js"), devServer);
    fs.writeFileSync(path.join(dirs.data, "settings.json"), JSON.stringify({ folders: [project] }));
    app = await startApp({ dirs, env: { npm_config_update_notifier: "false", npm_config_cache: path.join(dirs.root, "npm-cache") } });
    client = app.client;
    await pageStarted(client, { also: "!!view.work && !!window.Browser" });
    // Every placement the page sends, with its time, as it goes to the backend.
    await js(client, `window.__placed = []; const send = S.browserPlace;
      S.browserPlace = (pane, rect) => { window.__placed.push({ pane, rect, at: performance.now() }); return send(pane, rect); };
      return true;`);
  });
  after(async () => {
    await app?.stop();
    site?.server.closeAllConnections();
    site?.server.close();
    if (dirs) removeDirs(dirs);
  });

  const where = () => js(client, "return Browser.where");
  const box = () => js(client, `const r = Browser.insts.values().next().value.box.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];`);
  const seen = (pred, what) => waitFor(() => site.reports.find(pred), { what, timeout: 15000 });
  const panelText = (css) => js(client, `const el = view.work.browser.querySelector(arguments[0]);
    return el && !el.hidden ? el.textContent : null;`, css);

  test("an address typed and Enter opens the page in the box, at the box's size", { timeout: 60000 }, async () => {
    await click(client, "button.wweb");
    const input = await element(client, '.waddr input[aria-label="Address"]');
    assert.equal(await js(client, "return document.querySelector('.waddr input').placeholder"),
      "Type an address, like localhost:3000");
    assert.equal(await panelText(".wempty"), "Nothing open yet. Type an address, or ask the AI to check its work.");
    // Bad input: the note says why, in the backend's words.
    await client.elementSendKeys(input, "ftp://127.0.0.1/" + ENTER);
    await waitFor(async () => (await panelText(".wnote")) === "Only http and https pages open in the browser",
      { what: "the refusal in the note, without Error: " });
    await js(client, "document.querySelector('.waddr input').value = ''; return true");
    await client.elementSendKeys(input, "   " + ENTER);
    await sleep(300);
    assert.equal(await panelText(".wnote"), "Only http and https pages open in the browser", "a blank address sends nothing");

    await js(client, "document.querySelector('.waddr input').value = ''; return true");
    await client.elementSendKeys(input, `  127.0.0.1:${site.port}/` + ENTER);
    const rect = await waitFor(async () => {
      const w = JSON.parse((await where()) || "null");
      return w && w.rect && w;
    }, { what: "the placement" });
    assert.equal(rect.pane, await js(client, "return paneOf(view.chat).id"));
    assert.deepEqual(rect.rect, (await box()).map(Math.round));
    await seen((r) => r.page === "/" && Number(r.w) === rect.rect[2] && Number(r.h) === rect.rect[3], "the page at the box's size");
    assert.equal(await panelText(".wnote"), null, "the failure went with the page");
    assert.equal(await panelText(".wempty"), null);
    assert.equal(await js(client, "return document.querySelector('.waddr input').value"), `${base}/`);
    assert.equal(await js(client, "return document.querySelector('.wbar button[aria-label=Back]').disabled"), false);
  });

  test("a placement at rest sends nothing; covered, small, scrolled away or zoomed, it follows the rules", { timeout: 60000 }, async () => {
    const placed = () => js(client, "return window.__placed.length");
    const n = await placed();
    await sleep(2000);
    assert.equal(await placed(), n, "no send while nothing moved");

    const rested = JSON.parse(await where());
    const none = JSON.stringify({ pane: null, rect: null });
    const gone = (what) => waitFor(async () => (await where()) === none, { what });
    const back = (what) => waitFor(async () => (await where()) === JSON.stringify(rested), { what });
    await js(client, `const d = document.createElement("dialog"); d.id = "cover"; d.textContent = "over";
      d.style.cssText = "width: 90vw; height: 80vh"; document.body.append(d);
      d.showModal(); return true;`);
    await gone("the browser gone under a dialog");
    await js(client, "document.getElementById('cover').close(); return true");
    await back("the browser back once the dialog closed");

    // The menu counts only when it covers the box.
    await js(client, `const m = document.getElementById("menu"); const r = arguments[0];
      m.style.cssText = "position:fixed;left:" + (r[0] + 10) + "px;top:" + (r[1] + 10) + "px;width:50px;height:50px";
      m.hidden = false; return true;`, rested.rect);
    await gone("the browser gone under the menu");
    await js(client, `const m = document.getElementById("menu"); m.style.left = "0px"; m.style.top = "0px";
      m.style.width = "5px"; m.style.height = "5px"; return true;`);
    await back("the browser back with the menu beside the box");
    await js(client, "const m = document.getElementById('menu'); m.hidden = true; m.style.cssText = ''; return true");

    const boxStyle = (css) => js(client, "Browser.insts.values().next().value.box.style.cssText = arguments[0]; return true", css);
    await boxStyle("flex: none; box-sizing: border-box; width: 20px; height: 20px");
    await gone("no browser in a 20×20 box");
    await boxStyle("flex: none; box-sizing: border-box; width: 21px; height: 21px");
    await waitFor(async () => JSON.parse(await where()).rect?.slice(2).join() === "21,21", { what: "a 21×21 box placed" });
    await boxStyle("position: fixed; left: 0; top: -500px; height: 300px");
    await gone("no browser for a box above the window");
    await boxStyle("");
    await back("the browser back in the box");

    await js(client, "localStorage.setItem('zoom', '125'); return true");
    try {
      const css = await box();
      await waitFor(async () => (await where()) === JSON.stringify({ pane: rested.pane, rect: css.map((x) => Math.round(x * 1.25)) }),
        { what: "the rectangle at zoom 1.25" });
    } finally {
      await js(client, "localStorage.removeItem('zoom'); return true");
    }
    await back("the rectangle at zoom 1");
  });

  test("sends go one at a time; a failed send comes again at 40 ms while the tab shows, 250 ms while none does", { timeout: 60000 }, async () => {
    const result = await inPage(client, `async () => {
      const real = S.browserPlace;
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      let open = 0;
      let most = 0;
      const got = [];
      S.browserPlace = (pane, rect) => {
        open++;
        most = Math.max(most, open);
        got.push(JSON.stringify({ pane, rect }));
        return wait(150).then(() => { open--; return real(pane, rect); });
      };
      const b = Browser.insts.values().next().value.box;
      for (let h = 200; h < 260; h += 4) {
        b.style.cssText = "flex: none; height: " + h + "px";
        await wait(15);
      }
      await wait(700);
      const last = got[got.length - 1];
      const settled = Browser.where;
      S.browserPlace = () => { got.push(performance.now()); return Promise.reject(new Error("no")); };
      b.style.cssText = "flex: none; height: 240px";
      await wait(100);
      got.length = 0;
      await wait(1000);
      const fast = got.length;
      view.work.open = false;
      W.draw(view);
      await wait(100);
      got.length = 0;
      await wait(1000);
      const slow = got.length;
      S.browserPlace = real;
      b.style.cssText = "";
      W.showWeb(view, true);
      return { most, last, settled, fast, slow };
    }`);
    assert.equal(result.most, 1, "never two sends at once");
    assert.equal(result.last, result.settled, "the last send is the newest placement");
    assert.equal(JSON.parse(result.last).rect[3], 256, "the box at its last height");
    assert.ok(result.fast >= 12 && result.fast <= 27, `every 40 ms: ${result.fast} in a second`);
    assert.ok(result.slow >= 2 && result.slow <= 6, `every 250 ms: ${result.slow} in a second`);
    await waitFor(async () => JSON.parse((await where()) || "null")?.rect, { what: "the browser back" });
  });

  test("the chat's words for the browser's steps and the card that asks to open a site", async () => {
    const words = await js(client, `const one = { kind: "browse", text: "opened http://127.0.0.1/" };
      return [stepText(one), stepSummary([one]), stepSummary([one, { kind: "browse", text: "read the page" }]),
        cardWord({ act: "site", state: "waiting" }), cardWord({ act: "site", state: "done" })];`);
    assert.deepEqual(words, ["Browser: opened http://127.0.0.1/", "Used the browser", "Used the browser 2 times",
      "Open website", "Allowed"]);
  });

  test("the browser event: a payload without a pane, a url of null, and open for a chat not on screen", async () => {
    const pane = await js(client, "return paneOf(view.chat).id");
    const made = () => js(client, "return [...Browser.made]");
    await js(client, `window.__closed = []; const c = S.browserClose; S.browserClose = (p) => { window.__closed.push(p); return c(p); };
      return true`);
    await deliver(client, "browser", { url: "http://nowhere.invalid/" }, "main");
    await deliver(client, "browser", { pane: "gone-pane", open: true, url: "http://127.0.0.1:1/" }, "main");
    assert.equal(await js(client, "return all().length"), 1);
    // A pane of no chat on screen is closed by the next look at the chats.
    await waitFor(() => js(client, "return window.__closed.includes('gone-pane')"), { what: "the pane of no chat closed" });
    assert.ok(!(await made()).includes("gone-pane"));
    assert.deepEqual(await js(client, "return window.__closed"), ["gone-pane"]);
    await deliver(client, "browser", { pane, signin: true }, "main");
    await waitFor(async () => (await panelText(".wnote"))?.startsWith("Sign in here yourself."), { what: "the sign-in note" });
    // A new page that is not loading clears it; url null empties the bar and disables Back and Reload.
    await deliver(client, "browser", { pane, url: null, loading: false }, "main");
    await waitFor(async () => (await panelText(".wnote")) === null, { what: "the note cleared" });
    assert.equal(await js(client, "return document.querySelector('.waddr input').value"), "");
    assert.equal(await js(client, "return document.querySelector('.wbar button[aria-label=Reload]').disabled"), true);
    assert.equal(await panelText(".wempty"), "Nothing open yet. Type an address, or ask the AI to check its work.");
    await deliver(client, "browser", { pane, url: `${base}/`, loading: false }, "main");
    await waitFor(async () => JSON.parse((await where()) || "null")?.rect, { what: "the browser back" });
  });

  test("a link to an unlisted host is named in the note, and its Open button opens it", { timeout: 60000 }, async () => {
    const input = await element(client, ".waddr input");
    await js(client, "document.querySelector('.waddr input').value = ''; return true");
    await client.elementSendKeys(input, `${base}/link` + ENTER);
    const text = await waitFor(() => panelText(".wnote"), { what: "the note", timeout: 15000 });
    assert.equal(text, "The page tried to open 127.0.0.2. It stayed here.Open 127.0.0.2Hide");
    assert.ok(await js(client, "return view.work.browser.querySelector('.wnote').classList.contains('ask')"));
    assert.ok(!site.asked.includes("/away"));
    await click(client, ".wnote button:first-of-type");
    // The site listens on 127.0.0.1 only: the pane's own address says where it went.
    const away = `http://127.0.0.2:${site.port}/away`;
    await waitFor(async () => (await inPage(client, `(pane) => window.__CORVELLA_INTERNALS__.invoke("browser_state", { pane })`,
      await js(client, "return paneOf(view.chat).id"))).url === away, { what: "the blocked page opened" });
    await waitFor(async () => (await panelText(".wnote")) === null, { what: "the note gone" });
    assert.equal(await js(client, "return document.querySelector('.waddr input').value"), away);
  });

  test("the dev server starts with its output and stops from its line", { timeout: 90000 }, async () => {
    await js(client, "view.chat.folder = arguments[0]; return true", project);
    const go = () => panelText(".wdev button:first-of-type");
    await waitFor(async () => (await go()) === "Start dev server", { what: "the dev-server line" });
    assert.equal(await js(client, "return view.work.browser.querySelector('.wdev').textContent"), "Start dev servernpm run devOutput");
    await click(client, ".wdev button:first-of-type");
    await waitFor(async () => (await panelText(".wword")) === "Running" && /Local: http:\/\/localhost:/.test(await panelText(".wpanel > .wout") || ""),
      { what: "Running, with its output", timeout: 60000 }).catch(async (e) => {
      e.message += ` (the line said ${await panelText(".wdev")}, the output ${await panelText(".wpanel > .wout")})`;
      throw e;
    });
    assert.equal(await go(), "Stop dev server");
    await click(client, ".wdev button:first-of-type");
    await waitFor(async () => (await panelText(".wword")) === "Stopped", { what: "Stopped", timeout: 20000 });
    assert.equal(await go(), "Start dev server");
  });

  test("two chats: the chat in use owns the browser, and the other says where it went", { timeout: 60000 }, async () => {
    const first = await js(client, "return paneOf(view.chat).id");
    await click(client, "#beside");
    await waitFor(() => js(client, "return all().length === 2 && view !== all()[0]"), { what: "a second chat" });
    await js(client, "W.showWeb(view, true); return true");
    await waitFor(() => js(client, "return Browser.insts.size === 2"), { what: "its panel" });
    const none = JSON.stringify({ pane: null, rect: null });
    await waitFor(async () => (await where()) === none, { what: "the browser taken by the new chat, which has no page" });
    assert.equal(await js(client, "const p = [...Browser.insts].find((x) => x.view === all()[0]); return p.other.hidden"), false);
    await js(client, "work(all()[0]); return true");
    await waitFor(async () => JSON.parse(await where()).pane === first, { what: "the browser back with the first chat" });
    assert.equal(await js(client, "const p = [...Browser.insts].find((x) => x.view === all()[0]); return p.other.hidden"), true);

    // The second chat goes from the screen while not answering: its browser is closed.
    await js(client, "window.__closed.length = 0; return true");
    const second = await js(client, "const p = paneOf(all()[1].chat).id; Browser.made.add(p); return p");
    const closes = await client.findElements("css selector", ".pclose");
    await client.elementClick(Object.values(closes[1])[0]);
    await waitFor(() => js(client, "return all().length === 1 && window.__closed.includes(arguments[0])", second),
      { what: "browser_close for the chat that left" });
    assert.ok(!(await js(client, "return window.__closed")).includes(first));
  });
});
