// How fast the main page draws: a long streamed answer (its longest frame and how long a key takes to
// show while it streams), switching between two long chats, and opening a long chat. Each figure stands
// beside its floor measured in the same window: a bare element that is handed the same finished HTML.
// Then the same answer on the road a user waits on: the real Claude Code streams it from the loopback
// fake through the backend into the window, beside a bare WebKitGTK window with the page's styles that
// appends the same finished blocks at the same pace, taken in turns, with and without a 28 MB chat list.
// Runs the real program through the page test harness (node bench/page_bench.mjs; CORVELLA_BUILD picks
// the build folder). It prints figures and never fails because the machine is slow: only a program that
// cannot start fails.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startModelServer } from "../tests/fakes/model_server.mjs";
import { buildDir, claudeInstalled, claudeOnPath, inPage, kill, sleep, startApp, waitFor } from "../tests/pages/harness.mjs";
import { answerText, bigAnswer, median, ms, pct, pick } from "./answers.mjs";

const RUNS = 2;
const ANSWER = 1 << 20;
const ITEMS = 50000;
const BATCH = 50;
const LONG = 1000;
const SWITCH_MESSAGES = 60;
const SWITCHES = 10;
const KEY_EVERY = 60;

// A long answer: several answers in one message.
const longAnswer = (i) => [0, 1, 2, 3, 4, 5].map((k) => answerText(i * 6 + k)).join("\n\n");

// A chat of `n` messages, questions and answers in turn, and a few small chats beside it.
function chatsFile(n) {
  const messages = [];
  for (let i = 0; i < n; i++) {
    if (i % 2 === 0) messages.push({ role: "user", text: `Question ${i / 2}: what should I look at next in the project, and why?` });
    else messages.push({ role: "assistant", text: answerText(i), who: "Claude Opus 5.5", level: "high", secs: 4 + (i % 9), tokens: 300 + i });
  }
  const list = [{ id: "long-chat", title: "The long chat", panes: [{ id: "long-pane", pick, messages }] }];
  for (const k of ["a", "b"]) {
    const some = [];
    for (let i = 0; i < SWITCH_MESSAGES; i++) {
      if (i % 2 === 0) some.push({ role: "user", text: `Question ${k}${i / 2}: what is left to do in part ${i}?` });
      else some.push({ role: "assistant", text: longAnswer(i + (k === "b" ? 100 : 0)), who: "Claude Opus 5.5", level: "high", secs: 9, tokens: 2000 + i });
    }
    list.push({ id: `switch-${k}`, title: `Switch ${k}`, panes: [{ id: `switch-pane-${k}`, pick, messages: some }] });
  }
  for (let k = 0; k < 4; k++) {
    list.push({ id: `small-${k}`, title: `Small chat ${k}`, panes: [{ id: `small-pane-${k}`, pick, messages: [
      { role: "user", text: `Hello number ${k}` },
      { role: "assistant", text: `Hello back, number ${k}.`, who: "Claude Opus 5.5", secs: 1, tokens: 12 },
    ] }] });
  }
  return JSON.stringify(list);
}

// The page's `ask` is not answered by this backend yet: this one settles, as the gateway does, with the
// end record of the pane's "reply" events, so that an answer can be streamed in through delivery.
const fakeAsk = `() => {
  window.__asks = [];
  window.corvella.ask = (pane, pick, messages, useKey, folder, approve) => {
    window.__asks.push({ pane });
    return new Promise((resolve) => window.__CORVELLA_INTERNALS__.listen("reply", ({ payload }) => {
      if (payload && payload.pane === pane && "end" in payload) resolve(payload.end);
    }));
  };
  return true;
}`;

// Waits for the frame after the next paint.
const PAINTED = `const frame = () => new Promise((r) => requestAnimationFrame(r));
  const painted = () => new Promise((r) => requestAnimationFrame(() => {
    const c = new MessageChannel();
    c.port1.onmessage = () => r();
    c.port2.postMessage(0);
  }));`;

// A bare element over the chat area, styled as the page styles `cls`, for the floors.
const BARE = `const bare = (cls) => {
    const over = document.createElement("section");
    over.className = "pane";
    over.style.cssText = "position:fixed;left:264px;top:44px;right:0;bottom:0;z-index:50;background:var(--bg)";
    const inner = document.createElement("div");
    inner.className = cls;
    inner.style.cssText = "height:100%;overflow:auto";
    over.append(inner);
    document.body.append(over);
    return inner;
  };`;

// Starts one streamed answer in a fresh chat and returns at once; or, for the floor, a bare element that is
// handed the same answer's finished blocks, already drawn as HTML, spread over the same frames. Either
// way one batch a frame; the figures land in window.__run. Every key typed meanwhile notes when it was
// painted in window.__keys.
const startStream = `(text, items, batch, floor) => {
  const I = window.__CORVELLA_INTERNALS__;
  ${PAINTED}
  ${BARE}
  window.__run = null;
  const size = Math.ceil(text.length / items);
  let pane = null;
  let blocks = null;
  let box = null;
  if (floor) {
    const d = document.createElement("div");
    d.append(md(text));
    // The blocks themselves, as siblings, whether or not the page keeps them in parts.
    blocks = [...d.children].flatMap((e) => (e.classList.contains("mdpart") ? [...e.children] : [e])).map((e) => e.outerHTML);
    const msg = make("div", "msg answer");
    box = make("div", "mtext");
    msg.append(box);
    bare("log").append(msg);
  } else {
    window.__asks = [];
    fresh(view);
    view.text.value = "Write me a long answer";
    send(view);
    pane = window.__asks[0] && window.__asks[0].pane;
    if (!pane) throw new Error("the question did not go out");
  }
  const wire = [];
  if (!floor) for (let i = 0; i < items; i++) wire.push(JSON.stringify({ pane, news: { text: text.slice(i * size, (i + 1) * size) } }));
  (async () => {
    const gaps = [];
    let before = null;
    let running = true;
    const tick = (t) => {
      if (before !== null) gaps.push(t - before);
      before = t;
      if (running) requestAnimationFrame(tick);
    };
    await painted();
    requestAnimationFrame(tick);
    await frame();
    const t0 = performance.now();
    const frames = Math.ceil(items / batch);
    let shown = 0;
    for (let f = 0; f < frames; f++) {
      if (floor) {
        const upto = Math.floor((blocks.length * (f + 1)) / frames);
        box.insertAdjacentHTML("beforeend", blocks.slice(shown, upto).join(""));
        shown = upto;
      } else for (let j = f * batch; j < Math.min(items, (f + 1) * batch); j++) I.deliver("reply", wire[j], null);
      await frame();
    }
    if (!floor) while (busy[pane] && busy[pane].wait) await frame();
    await painted();
    const end = performance.now();
    running = false;
    const longest = Math.max(0, ...gaps);
    const late = gaps.slice(-100);
    if (floor) box.closest("section").remove();
    else I.deliver("reply", JSON.stringify({ pane, end: { tokens: text.length / 4 } }), null);
    window.__run = { total: end - t0, longest, frames: gaps.length, lateFps: 1000 / (late.reduce((a, b) => a + b, 0) / late.length) };
  })().catch((e) => (window.__run = { error: e.message }));
  return true;
}`;

// Types into the current view's box every KEY_EVERY ms until the page's run is over. Each key is timed in
// the page, from its own event's time stamp to the end of the first frame drawn after it (the frame whose
// animation callback comes after the key, once that frame's drawing is done): what a user waits for,
// without the driver's round trip. The figures are read at the end.
async function typeDuring(client, element, until) {
  await client.executeScript(`${PAINTED}
    window.__keys = [];
    window.__onKey = (e) => {
      const at = e.timeStamp;
      painted().then(() => window.__keys.push(performance.now() - at));
    };
    view.text.addEventListener("keydown", window.__onKey, true);
    return 1`, []);
  while (!(await until())) {
    await client.elementSendKeys(element, "k");
    await sleep(KEY_EVERY);
  }
  return inPage(client, `async () => {
    ${PAINTED}
    await painted();
    view.text.removeEventListener("keydown", window.__onKey, true);
    view.text.value = "";
    return window.__keys;
  }`);
}

async function streamRun(client, text, floor) {
  await inPage(client, startStream, text, ITEMS, BATCH, floor);
  const box = Object.values(await client.findElement("css selector", ".pane.here textarea"))[0];
  const keys = await typeDuring(client, box, () => client.executeScript("return window.__run", []));
  const run = await client.executeScript("return window.__run", []);
  if (run.error) throw new Error(run.error);
  return { ...run, keys };
}

// Switches between two long chats through their rows, and for the floor puts the same two logs' HTML
// into a bare element in turn; each switch timed to the paint after it.
const switchOnce = `async (a, b, switches) => {
  ${PAINTED}
  ${BARE}
  const row = (key) => document.querySelector('#chats .row[data-id="' + CSS.escape(key) + '"]');
  const html = {};
  for (const id of [a, b]) {
    row(id).click();
    await painted();
    html[id] = view.log.innerHTML;
  }
  const app = [];
  for (let i = 0; i < switches; i++) {
    const id = i % 2 ? b : a;
    const t0 = performance.now();
    row(id).click();
    await painted();
    app.push(performance.now() - t0);
  }
  const log = bare("log");
  const floor = [];
  for (let i = 0; i < switches + 2; i++) {
    const id = i % 2 ? b : a;
    const t0 = performance.now();
    log.innerHTML = html[id];
    await painted();
    if (i >= 2) floor.push(performance.now() - t0);
  }
  log.closest("section").remove();
  return { app, floor };
}`;

// Opens the long chat from its row in the chat list, from a small chat, and times until its last
// message is in the page and painted.
const openOnce = `async (id, small, n) => {
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const painted = () => new Promise((r) => requestAnimationFrame(() => {
    const c = new MessageChannel();
    c.port1.onmessage = () => r();
    c.port2.postMessage(0);
  }));
  const row = (key) => document.querySelector('#chats .row[data-id="' + CSS.escape(key) + '"]');
  if (!row(small)) throw new Error("no row for " + small);
  row(small).click();
  await painted();
  await frame();
  if (!row(id)) throw new Error("no row for " + id);
  const lastIn = () => !!document.querySelector('.pane.here .msg[data-i="' + (n - 1) + '"]');
  const t0 = performance.now();
  row(id).click();
  while (!lastIn()) await frame();
  const drawn = performance.now();
  await painted();
  const end = performance.now();
  return { total: end - t0, drawn: drawn - t0, shown: document.querySelectorAll(".pane.here .msg").length };
}`;

// ---- the real road ----
const ROAD_RUNS = 3;
const ROAD_QUESTION = "Write me the long answer of the road";
const ui = fileURLToPath(new URL("../ui/", import.meta.url));
const bareWindow = path.join(buildDir, "bench", "bare_window");

// The start benchmark's chat list, made the same way: 400 chats of 60 messages, about 28 MB as JSON,
// the same every run.
function bigChatList() {
  let seed = 7;
  const next = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return seed >>> 0;
  };
  const pool = ["the", "folder", "answer", "model", "stream", "change", "file", "build", "ok", "ünïcode"];
  const words = (n) => {
    let s = "";
    while (s.length < n) s += pool[next() % 10] + " ";
    return s;
  };
  const chats = [];
  for (let c = 0; c < 400; c++) {
    const messages = [];
    for (let m = 0; m < 60; m++) {
      const msg = { id: `h${c * 1000 + m}`, role: m % 2 ? "assistant" : "user", text: words(m % 2 ? 1750 : 400), made: 1766300000000 + m };
      if (m % 2) msg.steps = [{ tool: "read_file", path: "src/main.cpp" }];
      messages.push(msg);
    }
    chats.push({ id: `c${c}`, title: words(30), panes: [{ id: `p${c}`, pick: { kind: "claude", model: "opus", level: "high" }, messages }],
      folder: "/home/u/project" });
  }
  return JSON.stringify(chats);
}

// Asks the question in a fresh chat through the composer and watches the page's frames from the first
// piece of the answer until the answer is drawn whole. Gives the longest frame, the frames a second,
// how the text came in over time (once a frame), and the drawn answer's blocks with the elements
// around them, for the floor.
const roadStream = `async (question, pick) => {
  ${PAINTED}
  const I = window.__CORVELLA_INTERNALS__;
  const chat = fresh(view);
  const pane = paneOf(chat);
  pane.pick = { ...pick };
  ready(chat);
  await painted();
  let t0 = null, got = 0, heard = 0, ended = false, running = true, before = null;
  const gaps = [];
  const came = [];
  await I.listen("reply", ({ payload }) => {
    if (!payload || payload.pane !== pane.id) return;
    if (payload.news && typeof payload.news.text === "string") {
      if (t0 === null) t0 = performance.now();
      got += payload.news.text.length;
      heard++;
    }
    if ("end" in payload) ended = true;
  });
  let endAt = null;
  // Counted from the first frame that begins once the answer's first piece is in: the frame before holds
  // the sending of the question.
  const tick = (t) => {
    if (t0 !== null && before !== null && before >= t0) {
      gaps.push(t - before);
      came.push([performance.now() - t0, got]);
    }
    if (ended && endAt === null) endAt = performance.now() - t0;
    before = t;
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  view.text.value = question;
  send(view);
  for (const until = performance.now() + 600000; !(ended && !busy[pane.id]); ) {
    if (performance.now() > until) throw new Error("the answer did not end");
    await new Promise((r) => setTimeout(r, 20));
  }
  await painted();
  const end = performance.now();
  running = false;
  const m = pane.messages[pane.messages.length - 1];
  if (m.error) throw new Error("the answer failed: " + m.error);
  const msgs = document.querySelectorAll(".pane.here .msg.answer");
  const box = msgs[msgs.length - 1].querySelector(":scope > .mtext");
  const blocks = [...box.children].flatMap((e) => (e.classList.contains("mdpart") ? [...e.children] : [e]));
  const around = [];
  for (let e = box; e && e !== document.body; e = e.parentElement) around.unshift({ tag: e.tagName.toLowerCase(), id: e.id, cls: e.className });
  const arrived = (came.find(([, c]) => c === got) || [0])[0];
  // The longest frames, each with the time it ended at from the first piece.
  const worst = gaps.map((g, i) => [Math.round(came[i][0]), g]).sort((a, b) => b[1] - a[1]).slice(0, 3);
  return { worst, endAt, longest: Math.max(0, ...gaps), fps: gaps.length / ((end - t0) / 1000), span: end - t0, arrived, heard,
    came, blocks: blocks.map((e) => e.outerHTML),
    sizes: blocks.map((e) => e.textContent.length), around, html: document.documentElement.className, body: document.body.className };
}`;

// The floor's page: the main page's style sheets, the same elements around an empty answer, and a
// script that appends the finished blocks as the text came in on the real road, then posts its frames.
function floorPage(run) {
  const sheets = [...fs.readFileSync(path.join(ui, "index.html"), "utf8").matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);
  const attr = (t) => t.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
  const open = run.around.slice(0, -1).map((e) => `<${e.tag}${e.id ? ` id="${attr(e.id)}"` : ""} class="${attr(e.cls)}">`).join("");
  const close = run.around.slice(0, -1).reverse().map((e) => `</${e.tag}>`).join("");
  const data = JSON.stringify({ blocks: run.blocks, sizes: run.sizes, came: run.came }).replace(/</g, "\\u003c");
  return `<!doctype html><html class="${attr(run.html)}"><head><meta charset="utf-8"><base href="${new URL("file://" + ui)}">
${sheets.map((h) => `<link rel="stylesheet" href="${attr(h)}">`).join("\n")}</head>
<body class="${attr(run.body)}">${open}<div id="floor-box" class="mtext"></div>${close}
<script id="floor-data" type="application/json">${data}</script>
<script>
(async () => {
  const { blocks, sizes, came } = JSON.parse(document.getElementById("floor-data").textContent);
  const box = document.getElementById("floor-box");
  ${PAINTED}
  if (document.readyState !== "complete") await new Promise((r) => addEventListener("load", r, { once: true }));
  await painted();
  await frame();
  const total = came[came.length - 1][1] || 1;
  const whole = sizes.reduce((a, b) => a + b, 0) || 1;
  // The share of the text that had come by that time on the real road.
  const share = (ms) => {
    let k = 0;
    while (k < came.length && came[k][0] <= ms) k++;
    if (k === 0) return 0;
    if (k === came.length) return 1;
    const [t1, c1] = came[k - 1], [t2, c2] = came[k];
    return (c1 + ((c2 - c1) * (ms - t1)) / Math.max(1e-9, t2 - t1)) / total;
  };
  const gaps = [];
  let shown = 0, drawn = 0, before = null;
  const t0 = performance.now();
  for (;;) {
    const t = await frame();
    if (before !== null) gaps.push(t - before);
    before = t;
    const upto = share(performance.now() - t0) * whole;
    let html = "";
    while (shown < blocks.length && drawn + sizes[shown] <= upto + 0.5) {
      drawn += sizes[shown];
      html += blocks[shown++];
    }
    if (html) box.insertAdjacentHTML("beforeend", html);
    if (shown === blocks.length) break;
  }
  await painted();
  const span = performance.now() - t0;
  webkit.messageHandlers.bench.postMessage(JSON.stringify({ longest: Math.max(0, ...gaps), fps: gaps.length / (span / 1000), span }));
})().catch((e) => webkit.messageHandlers.bench.postMessage(JSON.stringify({ error: String(e) })));
</script></body></html>`;
}

// WebKit paints on the processor where there is no GPU to open; the floor window does as the program does.
function paintsOnCpu() {
  if (process.env.LIBGL_ALWAYS_SOFTWARE && !["0", "false"].includes(process.env.LIBGL_ALWAYS_SOFTWARE)) return true;
  if (fs.existsSync("/dev/nvidiactl")) return false;
  try {
    return !fs.readdirSync("/dev/dri").some((n) => n.startsWith("renderD"));
  } catch {
    return true;
  }
}

// Runs the floor page in a bare window on the program's display and gives the figures it posted.
async function floorRun(run, display, scratch) {
  const page = path.join(scratch, "floor.html");
  fs.writeFileSync(page, floorPage(run));
  const env = { PATH: "/usr/bin:/bin", HOME: scratch, XDG_RUNTIME_DIR: path.join(scratch, "run"), DISPLAY: `:${display}` };
  if (paintsOnCpu()) Object.assign(env, { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1", WEBKIT_DISABLE_COMPOSITING_MODE: "1" });
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const bare = spawn(bareWindow, [new URL("file://" + page).href], { env, detached: true, stdio: ["ignore", "ignore", "pipe"] });
  bare.exited = new Promise((resolve) => bare.on("exit", resolve));
  try {
    let said = "";
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the bare window posted nothing")), 120000);
      bare.stderr.setEncoding("utf8").on("data", (d) => {
        said += d;
        for (const line of said.split("\n")) {
          if (!line.startsWith("{")) continue;
          clearTimeout(timer);
          const out = JSON.parse(line);
          if (out.error) reject(new Error(`the bare window: ${out.error}`));
          else resolve(out);
        }
      });
      bare.exited.then(() => reject(new Error(`the bare window ended: ${said.slice(-2000)}`)));
    });
  } finally {
    await kill(bare);
  }
}

// One program with the data folder given, Claude Code on its PATH: the real answer and the floor in turns.
async function roadRuns(claude, files) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-road-"));
  const app = await startApp({ env: claude.env, files });
  try {
    const { client } = app;
    await waitFor(() => client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !!document.querySelector('.winbar')", []),
      { timeout: 60000, what: "the main page" });
    await client.setTimeouts(0, 600000, 600000);
    await client.setWindowRect(null, null, 1280, 840).catch(() => {});
    // The start is over before the first run: its work would land in the first frames.
    await sleep(3000);
    const roads = [];
    const floors = [];
    for (let r = 0; r < ROAD_RUNS; r++) {
      const road = await inPage(client, roadStream, ROAD_QUESTION, pick);
      roads.push(road);
      // The answer's save (with the whole chat list) comes after it: the floor does not share its time.
      await sleep(3000);
      floors.push(await floorRun(road, app.display, scratch));
    }
    return { roads, floors };
  } finally {
    await app.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

async function road() {
  if (!fs.existsSync(claudeInstalled) || !fs.existsSync(bareWindow)) {
    console.log(`Streamed answer on the real road: skipped, it needs ${claudeInstalled} and ${bareWindow}`);
    return;
  }
  const text = bigAnswer(ANSWER);
  const size = Math.ceil(text.length / ITEMS);
  const pieces = [];
  for (let i = 0; i * size < text.length; i++) pieces.push(text.slice(i * size, (i + 1) * size));
  const fake = await startModelServer({ script: { turns: [{ match: { body_contains: ROAD_QUESTION }, text: pieces, repeat: true, usage: { in: 50, out: 250000 } }] } });
  const claude = claudeOnPath(fake.url);
  try {
    console.log(`Streamed answer on the real road: Claude Code streams ${(text.length / 1048576).toFixed(1)} MB in ${pieces.length} pieces from the loopback` +
      ` fake through the backend into the window (median of ${ROAD_RUNS}; floor: a bare WebKitGTK window with the page's styles` +
      ` appending the same finished blocks at the same pace, in turns with the program)`);
    for (const [what, files] of [["no chat list", {}], ["28 MB chat list", { "chats.json": bigChatList() }]]) {
      let runs;
      try {
        runs = await roadRuns(claude, files);
      } catch (e) {
        console.log(`  ${what}: could not measure: ${e.message}`);
        continue;
      }
      const { roads, floors } = runs;
      const longest = median(roads.map((r) => r.longest));
      const floorLongest = median(floors.map((r) => r.longest));
      const fps = median(roads.map((r) => r.fps));
      const floorFps = median(floors.map((r) => r.fps));
      console.log(`  ${what}`);
      console.log(`    longest frame             ${ms(longest)}   floor ${ms(floorLongest)}   ratio ${(longest / floorLongest).toFixed(2)} (aim: within 1.5)`);
      console.log(`    frames a second           ${fps.toFixed(1)}   floor ${floorFps.toFixed(1)}   ratio ${(fps / floorFps).toFixed(2)} (aim: at least 0.8)`);
      console.log(`    first piece to drawn      ${ms(median(roads.map((r) => r.span)))} (the text came in over ${ms(median(roads.map((r) => r.arrived)))})` +
        `   floor ${ms(median(floors.map((r) => r.span)))}`);
      console.log(`    the page heard            ${median(roads.map((r) => r.heard))} text deliveries for ${pieces.length} pieces`);
      console.log(`    each run                  ${roads.map((r, i) => `${ms(r.longest)} / ${ms(floors[i].longest)}`).join(", ")}`);
      for (const r of roads)
        console.log(`    longest frames, ending at ${r.worst.map(([at, g]) => `${(at / 1000).toFixed(2)} s: ${ms(g)}`).join(", ")}` +
          ` (the end came at ${((r.endAt ?? NaN) / 1000).toFixed(2)} s)`);
    }
  } finally {
    await fake.close();
    claude.remove();
  }
}

async function main() {
  let app;
  try {
    app = await startApp({ files: { "chats.json": chatsFile(LONG) } });
  } catch (e) {
    console.error(`page bench: the program could not start: ${e.message}`);
    process.exit(1);
  }
  const { client } = app;
  try {
    await waitFor(() => client.executeScript("return typeof all === 'function' && all().length === 1 && !!view", []),
      { timeout: 20000, what: "the main page" });
    await client.setTimeouts(0, 300000, 300000);
    await client.setWindowRect(null, null, 1280, 840).catch(() => {});
    await inPage(client, fakeAsk);

    const text = bigAnswer(ANSWER);
    // The idle floor is taken once the page's start is over: its first keys would wait for the start.
    await sleep(2000);
    const idle = await typeDuring(client, Object.values(await client.findElement("css selector", ".pane.here textarea"))[0],
      (() => { let n = 0; return async () => ++n > 20; })());
    const streams = [];
    const floors = [];
    for (let r = 0; r < RUNS; r++) {
      floors.push(await streamRun(client, text, true));
      streams.push(await streamRun(client, text, false));
    }
    const keys = (list) => list.flatMap((s) => s.keys);
    console.log(`Streamed answer: ${(text.length / 1048576).toFixed(1)} MB of Markdown in ${ITEMS} "reply" items, ${BATCH} a frame` +
      ` (median of ${RUNS}; floor: a bare element handed the same finished blocks over the same frames)`);
    console.log(`  first piece to last paint   ${ms(median(streams.map((s) => s.total)))}   floor ${ms(median(floors.map((s) => s.total)))}`);
    console.log(`  longest frame               ${ms(median(streams.map((s) => s.longest)))}   floor ${ms(median(floors.map((s) => s.longest)))}` +
      `   ratio ${(median(streams.map((s) => s.longest)) / median(floors.map((s) => s.longest))).toFixed(2)}`);
    console.log(`  frames a second at the end  ${median(streams.map((s) => s.lateFps)).toFixed(0)}   floor ${median(floors.map((s) => s.lateFps)).toFixed(0)}`);
    const keyLine = (list) => `median ${ms(median(list))}, 95th pct ${ms(pct(list, 95))}`;
    console.log(`  key to paint (${keys(streams).length} keys while streaming)`);
    console.log(`    streaming                 ${keyLine(keys(streams))}`);
    console.log(`    floor, bare element       ${keyLine(keys(floors))}`);
    console.log(`    floor, idle page          ${keyLine(idle)}`);

    const sw = await inPage(client, switchOnce, "switch-a", "switch-b", SWITCHES);
    console.log(`Switching between two chats of ${SWITCH_MESSAGES} long messages (median of ${SWITCHES}; floor: a bare element given the same HTML)`);
    console.log(`  click to painted            ${ms(median(sw.app))}   floor ${ms(median(sw.floor))}   ratio ${(median(sw.app) / median(sw.floor)).toFixed(2)}`);

    const opens = [];
    for (let r = 0; r < RUNS; r++) opens.push(await inPage(client, openOnce, "long-chat", `small-${r % 4}`, LONG));
    console.log(`Opening a chat of ${LONG} messages from the chat list (median of ${RUNS})`);
    console.log(`  click to last message in the page  ${ms(median(opens.map((o) => o.drawn)))}`);
    console.log(`  click to painted                   ${ms(median(opens.map((o) => o.total)))}`);
    console.log(`  each run                           ${opens.map((o) => ms(o.total)).join(", ")}`);
    if (opens.some((o) => o.shown < LONG)) console.log(`  note: the page showed ${opens[0].shown} messages`);
  } catch (e) {
    console.log(`page bench: could not measure: ${e.message}`);
  } finally {
    await app.stop();
  }
}

await main();
await road();
