// Chromium from Debian as the phone's browser, on the test network of tailnet.mjs: two corvella-cmd
// --session nodes, the desk and another computer, with Chromium in the other one's namespace, driven over
// its DevTools pipe. The desk's page pairs itself and its HttpOnly cookie rides the same-origin upgrade;
// the other computer's page connects with "corvella" and the token the desk gave it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { onPath, tempFolder } from "./session.mjs";
import { eventually, pairedLists, startTailnet, tailnetMissing, tools } from "./tailnet.mjs";

const chromium = onPath("chromium");
const deskPage = "http://100.64.0.1:8797";

const groups = [];
after(() => {
  for (const pid of groups) {
    try { process.kill(-pid, "SIGKILL"); } catch { /* it has ended */ }
  }
});

// Chromium in the namespace of `pid`, its DevTools protocol on fds 3 and 4; `send` calls a method (in a
// page's session when given) and gives its result; `on` sees every event; `end` kills it.
function startChromium(pid) {
  const profile = tempFolder("chromium");
  const child = spawn(tools.nsenter, [`--net=/proc/${pid}/ns/net`, chromium, "--headless", "--no-sandbox", "--disable-gpu",
    "--no-first-run", `--user-data-dir=${path.join(profile, "profile")}`, "--remote-debugging-pipe", "about:blank"],
  { detached: true, stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"], env: { PATH: "/usr/bin:/bin", HOME: profile, TMPDIR: tmpdir() } });
  groups.push(child.pid);
  const [, , , input, output] = child.stdio;
  const waiting = new Map();
  const listeners = [];
  let nextId = 1;
  let got = Buffer.alloc(0);
  output.on("data", (chunk) => {
    got = Buffer.concat([got, chunk]);
    for (let end = got.indexOf(0); end >= 0; end = got.indexOf(0)) {
      const message = JSON.parse(got.subarray(0, end).toString("utf8"));
      got = got.subarray(end + 1);
      if (message.id && waiting.has(message.id)) {
        const { resolve, reject } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) reject(new Error(JSON.stringify(message.error)));
        else resolve(message.result);
      } else {
        for (const l of listeners) l(message);
      }
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    input.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const end = async () => {
    try { process.kill(-child.pid, "SIGKILL"); } catch { /* it has ended */ }
    await exited;
  };
  return { send, on: (l) => listeners.push(l), end };
}

// A page tab: `go` loads an address, `run` evaluates an expression (awaiting its promise) and gives its value.
async function openTab(browser) {
  const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
  await browser.send("Page.enable", {}, sessionId);
  return {
    sessionId,
    async go(url) {
      const loaded = new Promise((resolve) => browser.on((m) => {
        if (m.sessionId === sessionId && m.method === "Page.loadEventFired") resolve();
      }));
      await browser.send("Page.navigate", { url }, sessionId);
      await loaded;
    },
    async run(expression) {
      const { result, exceptionDetails } = await browser.send("Runtime.evaluate",
        { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (exceptionDetails) throw new Error(JSON.stringify(exceptionDetails));
      return result.value;
    },
  };
}

// Opens the channel from the page, sends one call and keeps every message; gives the sub-protocol and the
// reply, or how the opening failed.
const connect = (protocols) => `new Promise((resolve) => {
  const ws = new WebSocket("ws://100.64.0.1:8797/ws"${protocols ? `, ${JSON.stringify(protocols)}` : ""});
  window.got = [];
  window.ws = ws;
  ws.onmessage = (e) => { window.got.push(JSON.parse(e.data)); if (window.got.length === 1) resolve({ protocol: ws.protocol, reply: window.got[0] }); };
  ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: "newer", args: {} }));
  ws.onclose = (e) => { window.shut = e.code; resolve({ closed: e.code }); };
})`;

test("a Chromium page pairs itself and opens the channel with its cookie; another computer's page with its token",
  { skip: tailnetMissing || (!chromium && "chromium is not installed"), timeout: 120000 }, async () => {
    const lists = pairedLists(2, [[1, 2]], { name: (n) => ["PC desk", "PC pc-b"][n - 1] });
    const net = await startTailnet("phone-chromium", ["desk", "pc-b"], { files: { desk: lists["pc-1"], "pc-b": lists["pc-2"] } });
    const [desk, other] = net.nodes;
    // The saved switch is on: each server starts by itself.
    for (const node of net.nodes) {
      await node.session.find((l) => l.event === "remote" && l.payload.serving === true, "the server's start");
    }
    // The browser is on the other computer; it reaches the desk over the test network.
    const browser = startChromium(other.session.pid);
    const page = await openTab(browser);
    await browser.send("Network.enable", {}, page.sessionId);
    const refusals = [];
    browser.on((m) => { if (m.method === "Network.webSocketFrameError") refusals.push(m.params.errorMessage); });

    // A page of the desk pairs by its code; the cookie it gets stays out of the page's reach.
    await page.go(`${deskPage}/ping`);
    const code = (await desk.session.call("remote_code")).ok.digits;
    const paired = await page.run(`fetch("/pair", { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ code: "${code}", name: "Chromium" }) }).then((r) => r.text())`);
    assert.deepEqual(JSON.parse(paired), { ok: true, name: "Chromium" });
    assert.equal(await page.run("document.cookie"), "");
    const phone = desk.devices().peers.find((p) => p.name === "Chromium");
    assert.ok(phone.may.remote, JSON.stringify(phone));

    const own = await page.run(connect());
    assert.deepEqual(own, { protocol: "", reply: { id: 1, ok: false } });

    // Forgetting the device says goodbye, then closes without a code.
    await desk.session.call("remote_forget", { id: phone.id });
    await page.run(`new Promise((resolve) => { const wait = () => window.shut === undefined ? setTimeout(wait, 20) : resolve(); wait(); })`);
    assert.deepEqual(await page.run("[window.got.at(-1), window.shut]"), [{ ev: "bye", data: "removed" }, 1005]);

    // The other computer's own page: the desk's Strict cookie does not ride its upgrade, and "corvella"
    // with the token the desk gave it opens the channel with "corvella" chosen. The page's own policy
    // lets it connect only to itself, so it is set aside here: the desk's checks are what is looked at.
    const second = (await desk.session.call("remote_code")).ok.digits;
    const out = desk.curl(["-i", "-X", "POST", "http://127.0.0.1:8797/pair", "-H", "content-type: application/json",
      "--data", JSON.stringify({ code: second, name: "Laptop page" })]);
    const token = /corvella_device=([0-9a-f]{64});/.exec(out)?.[1];
    assert.ok(token, out);
    // The browser is paired again first, so that it holds a cookie of the desk that would be good.
    await page.go(`${deskPage}/ping`);
    const again = (await desk.session.call("remote_code")).ok.digits;
    assert.equal(await page.run(`fetch("/pair", { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ code: "${again}", name: "Again" }) }).then((r) => r.status)`), 200);
    await browser.send("Page.setBypassCSP", { enabled: true }, page.sessionId);
    // The desk lets in the pages of a computer paired with it, on the origin that computer told it.
    await eventually(() => desk.devices().peers.find((p) => p.name === "PC pc-b")?.pages?.includes(`http://${other.address}:8797`),
      "the desk learning where the other computer's page is served");
    await page.go(`http://${other.address}:8797/ping`);
    assert.deepEqual(await page.run(connect()), { closed: 1006 });
    assert.equal(refusals.at(-1), "HTTP Authentication failed; no valid credentials available");
    assert.deepEqual(await page.run(connect(["corvella", token])), { protocol: "corvella", reply: { id: 1, ok: false } });
    await browser.end();
    await net.end();
  });
