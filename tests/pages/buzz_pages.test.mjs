// The Buzz bar and bubble pages in the real program under Xvfb, reached through the windows the program
// hands to the driver: what the bar draws and sends, where the bubbles go, the captions' timing, the main
// page's share, a real Buzz run with Buzz's own Claude Code against the loopback fake, and at the end a real
// drag of the bee and the Stop button against the backend.
// The pages read the time and reach the backend through BuzzPage, where a stand-in records the calls and
// a stepped clock runs their timers.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, deliver, inPage, mappedWindows, startApp, waitFor } from "./harness.mjs";

const run = promisify(execFile);

// Commands recorded and answered by the page itself (`answers`: cmd -> {value} or {error}; `pass`: the
// commands still sent to the backend); a clock that moves only when stepped; frames run when asked.
const STAND_IN = `() => {
  const B = window.BuzzPage;
  if (!window.__real) {
    window.__real = { call: B.call, frame: B.frame };
    let t = 1000000, seq = 0;
    const queue = [];
    B.now = () => t;
    B.later = (fn, ms) => {
      const id = ++seq;
      queue.push({ id, at: t + Math.max(0, Number(ms) || 0), fn, ms });
      window.__delays.push(ms);
      return id;
    };
    B.cancel = (id) => {
      const i = queue.findIndex((q) => q.id === id);
      if (i >= 0) queue.splice(i, 1);
    };
    window.__step = (ms) => {
      const end = t + ms;
      for (;;) {
        queue.sort((a, b) => a.at - b.at || a.id - b.id);
        if (!queue.length || queue[0].at > end) break;
        const next = queue.shift();
        t = next.at;
        next.fn();
      }
      t = end;
    };
    window.__frames = [];
    window.__frame = () => window.__frames.splice(0).forEach((fn) => fn());
    B.call = (cmd, args = {}) => {
      window.__calls.push([cmd, args]);
      if (window.__pass.has(cmd)) return window.__real.call(cmd, args);
      const a = window.__answers[cmd];
      return a && "error" in a ? Promise.reject(new Error(a.error)) : Promise.resolve(a ? a.value : null);
    };
  }
  window.__calls = [];
  window.__delays = [];
  window.__answers = {};
  window.__pass = new Set();
  B.frame = (fn) => window.__frames.push(fn);
  return true;
}`;

const settle = `() => new Promise((r) => setTimeout(r, 0))`;

describe("Buzz's pages", () => {
  let app, client, main, bubble, bar, pane, fake, claude;
  const on = async (handle) => client.switchToWindow(handle);
  const calls = () => client.executeScript("return window.__calls", []);
  const names = async () => (await calls()).map((c) => c[0]);

  before(async () => {
    // Buzz's model answers "Hold on" only after a while, so that the run can be seen under way.
    fake = await startModelServer({ script: { turns: [
      { match: { body_contains: "Task: Hold on" }, text: ["done \"Held\""], delay_ms: 4000 },
    ] } });
    claude = claudeOnPath(fake.url);
    app = await startApp({ env: claude.env });
    client = app.client;
    main = await client.getWindowHandle();
    pane = await waitFor(() => client.executeScript("return typeof paneOf === 'function' && view && paneOf(view.chat).id", []),
      { what: "the first pane" });
    await inPage(client, "() => setScreen(view, true, 'guide')");
    await waitFor(async () => (await mappedWindows(app.display, "Buzz")).length === 2, { what: "the two Buzz windows" });
    bubble = (await client.createWindow("window")).handle;
    bar = (await client.createWindow("window")).handle;
    for (const [handle, page] of [[bubble, /bubble\.html$/], [bar, /buzzbar\.html$/]]) {
      await on(handle);
      assert.match(await client.getUrl(), page);
      await waitFor(() => client.executeScript("return !!window.BuzzPage && document.readyState === 'complete'", []),
        { what: "the page" });
    }
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
  });

  test("the bar: buttons by state, the pill held by a problem for 4 s, the sign's level, the texts seen", async () => {
    await on(bar);
    await inPage(client, STAND_IN);
    const looks = () => client.executeScript(`const p = document.querySelector(".pill");
      const b = (s) => { const e = document.querySelector(s); return [e.getAttribute("aria-pressed"), e.getAttribute("aria-label"), e.getAttribute("data-tip")]; };
      return { pill: p.className, text: p.querySelector(".text").textContent, mic: b(".mic"), talk: b(".talk"),
        bars: [...p.querySelectorAll(".sign i")].map((i) => i.style.height), seen: [...window.seen] };`, []);
    const state = (pill, mic = false, talk = false) => deliver(client, "buzzbar", { mic, talk: { talk }, pill }, "buzzbar");
    const seenBefore = (await looks()).seen;
    const newSeen = async () => (await looks()).seen.slice(seenBefore.length);

    await state({ state: "thinking", text: "Thinking" });
    let l = await looks();
    assert.deepEqual([l.pill, l.text], ["pill thinking", "Thinking"]);
    assert.deepEqual(l.mic, ["false", "Microphone off: tap to talk", "Talk to Buzz"]);
    assert.deepEqual(l.talk, ["false", "Talk back off: tap to hear Buzz", "Let Buzz talk back"]);

    // The microphone fails: the problem holds the pill while states keep coming; the buttons follow them.
    await inPage(client, `() => { window.__answers.buzzbar_mic = { error: "Error: No microphone was found" };
      localStorage.setItem("mic", JSON.stringify("USB mic")); document.querySelector(".mic").click(); }`);
    await waitFor(async () => (await looks()).pill === "pill problem", { what: "the problem" });
    await inPage(client, settle);
    assert.deepEqual(await calls(), [["buzzbar_mic", { on: true, mic: "USB mic" }], ["buzzbar_refocus", {}]]);
    await state({ state: "talking", text: "Talking" });
    await inPage(client, "() => window.__step(2000)");
    await state({ state: "doing", text: "Doing: open the menu" }, true, true);
    await inPage(client, "() => window.__step(1999)");
    l = await looks();
    assert.deepEqual([l.pill, l.text], ["pill problem", "No microphone was found"]);
    assert.deepEqual(l.mic, ["true", "Microphone on: tap to stop listening", "Stop listening"]);
    assert.deepEqual(l.talk, ["true", "Talk back on: tap to make Buzz silent", "Buzz talks back. Tap to turn it off"]);
    await inPage(client, "() => window.__step(1)");
    l = await looks();
    assert.deepEqual([l.pill, l.text], ["pill doing", "Doing: open the menu"]);

    // An empty state hides the pill in its place with its old words; the texts seen do not repeat.
    await state({ state: "", text: "" });
    await state({ state: "", text: "" });
    l = await looks();
    assert.deepEqual([l.pill, l.text], ["pill off", "Doing: open the menu"]);
    assert.deepEqual(await newSeen(), ["Thinking", "No microphone was found", "Doing: open the menu"]);
    assert.equal(await client.executeScript("return document.querySelector('.pill').getBoundingClientRect().top", []), 60);

    // The level moves the four bars only while listening.
    await state({ state: "listening", text: "Listening" }, true);
    await deliver(client, "buzzbar-level", 0.5, "buzzbar");
    assert.deepEqual((await looks()).bars, ["8px", "12px", "10px", "7px"]);
    await deliver(client, "buzzbar-level", 3, "buzzbar");
    assert.deepEqual((await looks()).bars, ["9px", "14px", "12px", "8px"]);
    await state({ state: "talking", text: "Talking" });
    await deliver(client, "buzzbar-level", 0.5, "buzzbar");
    assert.deepEqual((await looks()).bars, ["", "", "", ""]);

    // The recogniser stopped: a problem, and the microphone off.
    await inPage(client, "() => { window.__calls.length = 0; }");
    await deliver(client, "talk", { whisper: { closed: true } }, null);
    l = await looks();
    assert.deepEqual([l.pill, l.text], ["pill problem", "Voice stopped. Whisper closed."]);
    assert.deepEqual(await calls(), [["buzzbar_mic", { on: false, mic: null }]]);
    await inPage(client, "() => window.__step(4000)");
  });

  test("the bar's box: Enter sends and hands the keyboard back, Escape clears, only typing quiets Buzz, heard words go back after 700 ms", async () => {
    await on(bar);
    await inPage(client, STAND_IN);
    const box = (js) => inPage(client, `() => { const b = document.querySelector(".box"); ${js} }`);
    const key = (k, shift = false) => box(`b.dispatchEvent(new KeyboardEvent("keydown", { key: "${k}", shiftKey: ${shift}, bubbles: true, cancelable: true }));`);
    const type = (text) => box(`b.focus(); b.value = ${JSON.stringify(text)}; b.dispatchEvent(new InputEvent("input", { bubbles: true }));`);
    const value = () => box("return b.value;");
    const words = (w) => deliver(client, "buzzbar-words", w, "buzzbar");

    await type("  open the menu  ");
    await key("Enter", true);
    await type("   ");
    await key("Enter");
    await type("  open the menu  ");
    await inPage(client, `() => { window.__answers.buzzbar_send = { value: { matched: true, error: "That line is not safe" } }; }`);
    await key("Enter");
    await inPage(client, settle);
    assert.equal(await value(), "");
    assert.deepEqual(await calls(), [["buzz_quiet", {}], ["buzz_quiet", {}], ["buzz_quiet", {}],
      ["buzzbar_send", { text: "open the menu" }], ["buzzbar_refocus", {}]]);
    assert.equal(await client.executeScript("return document.querySelector('.pill .text').textContent", []), "That line is not safe");
    // Instant commands: Dry run's word on what it would do, and Drive's failure, hold the pill.
    const pill = () => client.executeScript("const p = document.querySelector('.pill'); return [p.className, p.querySelector('.text').textContent]", []);
    for (const [answer, want] of [
      [{ matched: true, mode: "dry", line: "scroll 960 540 0 120", sign: "Would scroll down" }, ["pill doing", "Would scroll down"]],
      [{ matched: true, mode: "drive", ran: false, report: "", sign: "No app called calculator was found" },
        ["pill problem", "No app called calculator was found"]],
    ]) {
      await inPage(client, `(a) => { window.__answers.buzzbar_send = { value: a }; }`, answer);
      await type("scroll down");
      await key("Enter");
      await inPage(client, settle);
      assert.deepEqual(await pill(), want);
    }

    await type("half typed");
    await key("Escape");
    await inPage(client, settle);
    assert.deepEqual(await box("return [b.value, document.activeElement === b];"), ["", false]);
    assert.deepEqual((await calls()).slice(-2), [["buzz_quiet", {}], ["buzzbar_refocus", {}]]);

    // Live words, then the sentence, then nothing: the box gets the draft back; no quieting meanwhile.
    await type("my draft");
    const quiets = (await names()).filter((n) => n === "buzz_quiet").length;
    await words({ live: "open the" });
    assert.equal(await value(), "open the");
    await words({ said: "open the door" });
    await inPage(client, "() => window.__step(699)");
    assert.equal(await value(), "open the door");
    await inPage(client, "() => window.__step(1)");
    assert.equal(await value(), "my draft");
    assert.equal((await names()).filter((n) => n === "buzz_quiet").length, quiets);
    // The user types after the sentence: the box is left as it is.
    await words({ said: "next tab" });
    await type("next tab please");
    await inPage(client, "() => window.__step(700)");
    assert.equal(await value(), "next tab please");
    await box(`b.value = ""; b.blur();`);
    await inPage(client, "() => window.__step(4000)");
  });

  test("the bee: a press without moving sends only the hand-back; moves go once a frame with the latest offset; the release ends the drag", async () => {
    await on(bar);
    await inPage(client, STAND_IN);
    const pointer = (type, x) => inPage(client, `() => document.querySelector(".bee").dispatchEvent(new PointerEvent("${type}",
      { pointerId: 1, button: 0, buttons: 1, screenX: ${x}, bubbles: true, cancelable: true }))`);
    await pointer("pointerdown", 500);
    await pointer("pointermove", 502);
    await pointer("pointerup", 502);
    await inPage(client, "() => window.__frame()");
    await inPage(client, settle);
    assert.deepEqual(await calls(), [["buzzbar_refocus", {}]]);

    await inPage(client, "() => { window.__calls.length = 0; }");
    await pointer("pointerdown", 500);
    for (const x of [501, 497, 510, 530]) await pointer("pointermove", x);
    assert.deepEqual(await calls(), []);
    await inPage(client, "() => window.__frame()");
    await pointer("pointermove", 540);
    await pointer("pointermove", 470);
    await inPage(client, "() => window.__frame()");
    await pointer("pointermove", 480);
    await pointer("pointerup", 460);
    await inPage(client, "() => window.__frame()");
    await waitFor(async () => (await calls()).length === 4, { what: "the drag's calls" });
    assert.deepEqual(await calls(), [["buzzbar_drag", { dx: 30, end: false }], ["buzzbar_drag", { dx: -30, end: false }],
      ["buzzbar_drag", { dx: -40, end: true }], ["buzzbar_refocus", {}]]);
  });

  test("the bubbles: placed beside their spots inside the page, stacked 6 px apart, faded out and in, hidden while Buzz talks; their boxes reported", async () => {
    await on(bubble);
    await inPage(client, STAND_IN);
    const [W, H] = await client.executeScript("return [innerWidth, innerHeight]", []);
    const show = (list, talk = false) => deliver(client, "bubbles", { talk, list }, "buzzbubble");
    const placed = () => client.executeScript("return window.placed", []);
    const b = (id, x, y, text = `Step ${id}`, dot = true) => ({ id, n: id, text, x, y, dot });

    // Each case: the spot, and where the bubble must go given its size.
    const cases = [
      ["below and right", [300, 200], (p) => [316, 216]],
      ["10 px from the right edge: to the left", [W - 10, 200], (p) => [W - 10 - 16 - p.w, 216]],
      ["the bottom-right corner: above and left", [W, H], (p) => [W - 16 - p.w, H - 16 - p.h]],
      ["past the corner: 8 px in", [W + 60, H + 60], (p) => [W - 8 - p.w, H - 8 - p.h]],
      ["the top-left corner: 8 px in", [-50, -50], () => [8, 8]],
    ];
    let id = 100;
    for (const [what, [x, y], want] of cases) {
      await show([b(++id, x, y)]);
      const [p] = await placed();
      assert.deepEqual([p.x, p.y], want(p), what);
      assert.deepEqual([p.tx, p.ty, p.W, p.H], [x, y, W, H], what);
    }
    await show([]);
    await inPage(client, "() => window.__step(260)");

    // Two at one spot, the second with markup for text; then one dropped while another comes.
    await show([b(1, 400, 300, "Open the <b>File</b> menu"), b(2, 400, 300, "Click Save", false)]);
    let [p1, p2] = await placed();
    assert.deepEqual([p1.id, p2.id, p2.x, p2.y], [1, 2, p1.x, p1.y + p1.h + 6]);
    assert.deepEqual(await client.executeScript(`return [...document.querySelectorAll(".bubble")].slice(-2).map((e) => [e.textContent, e.querySelectorAll("b").length])`, []), [["1.Open the <b>File</b> menu", 1], ["2.Click Save", 1]]);
    assert.equal(await client.executeScript("return document.querySelectorAll('.ring').length", []), 1);
    await inPage(client, "() => window.__frame()");
    await show([b(2, 400, 300, "Click Save", false), b(3, 400, 300, "Press Enter")]);
    const bubbles = () => client.executeScript(`return [...document.querySelectorAll(".bubble")].map((e) => [e.textContent, e.classList.contains("in")])`, []);
    assert.deepEqual(await bubbles(), [["1.Open the <b>File</b> menu", false], ["2.Click Save", true], ["3.Press Enter", false]]);
    assert.deepEqual((await placed()).map((p) => p.id), [2, 3]);
    await inPage(client, "() => window.__frame()");
    await inPage(client, "() => window.__step(259)");
    assert.equal((await bubbles()).length, 3);
    await inPage(client, "() => window.__step(1)");
    assert.deepEqual(await bubbles(), [["2.Click Save", true], ["3.Press Enter", true]]);
    [p1, p2] = await placed();
    assert.deepEqual([p2.x, p2.y], [p1.x, p1.y + p1.h + 6]);
    const lastBoxes = async () => (await calls()).filter((c) => c[0] === "bubble_boxes").at(-1)[1].boxes;
    // The ring at (400, 300) is shaped to its outline of radius 13 and width 2: rows of one pixel that
    // stay within it, leave its middle clear and cover its top, bottom and sides.
    const isRing = (boxes) => {
      const covered = (x, y) => boxes.some(([bx, by, bw, bh]) => x >= bx && x < bx + bw && y >= by && y < by + bh);
      return boxes.every(([x, y, w, h]) => h === 1 && x >= 387 && x + w <= 413 && y >= 287 && y + h <= 313) &&
        [[400, 287.5], [400, 312.5], [387.5, 300], [412.5, 300]].every(([x, y]) => covered(x, y)) &&
        !covered(400, 300) && !covered(395, 300);
    };
    const got = await lastBoxes();
    assert.deepEqual(got[0], [p1.x - 1, p1.y - 1, p1.w + 2, p1.h + 6]);
    assert.deepEqual(got.at(-1), [p2.x - 1, p2.y - 1, p2.w + 2, p2.h + 6]);
    assert.ok(isRing(got.slice(1, -1)), JSON.stringify(got));

    // Talking: the rings stay, the bubbles hide, and only the rings' boxes are drawn.
    await show([b(2, 400, 300, "Click Save", false), b(3, 400, 300, "Press Enter")], true);
    assert.deepEqual(await client.executeScript(`return [...document.querySelectorAll(".bubble, .ring")].map((e) => getComputedStyle(e).visibility)`, []),
      ["hidden", "visible", "hidden"]);
    assert.ok(isRing(await lastBoxes()));
    await show([]);
    await inPage(client, "() => window.__step(260)");
    assert.deepEqual(await lastBoxes(), []);
  });

  test("the captions: words shown as said, two lines a page, 33 ms while speaking and 100 ms after, the fade 2 s after, a cut at once", async () => {
    await on(bubble);
    await inPage(client, STAND_IN);
    const long = Array.from({ length: 60 }, (_, i) => `word${i}`);
    const words = long.map((w, i) => [w, i * 100]);
    const caption = (p) => deliver(client, "caption", p, null);
    const look = () => client.executeScript(`const c = document.querySelector(".caption");
      return { show: c.classList.contains("show"), shift: c.querySelector(".lines").style.transform,
        said: c.querySelectorAll(".said").length, now: [...c.querySelectorAll(".now")].map((e) => e.textContent),
        last: window.captions.at(-1) };`, []);
    const step = (ms) => inPage(client, `() => window.__step(${ms})`);

    await caption({ id: "a", text: long.join(" "), words, ms: 6000 });
    let l = await look();
    assert.deepEqual([l.show, l.said, l.now, l.shift], [true, 1, ["word0"], ""]);
    assert.equal(l.last.box.w, 980);
    assert.equal(l.last.box.h, 112);
    // The words of the third line start the second page.
    const third = await client.executeScript(`const s = [...document.querySelectorAll(".caption .lines span")];
      return s.findIndex((e) => Math.round((e.offsetTop - s[0].offsetTop) / 40) === 2)`, []);
    assert.ok(third > 0, "the caption runs past two lines");
    await step(third * 100 - 1);
    assert.equal((await look()).shift, "");
    await step(33);
    l = await look();
    assert.deepEqual([l.shift, l.now, l.said], ["translateY(-80px)", [`word${third}`], third + 1]);
    await inPage(client, "() => { window.__delays.length = 0; }");
    // From the start: 6050 ms, then 7990, then 8140.
    await step(6050 - (third * 100 + 32));
    l = await look();
    assert.deepEqual([l.now, l.said, l.show], [[], 60, true]);
    const delays = await client.executeScript("return window.__delays", []);
    assert.deepEqual([delays[0], delays.at(-1)], [33, 100]);
    await step(1940);
    assert.equal((await look()).show, true);
    await step(150);
    l = await look();
    assert.deepEqual([l.show, l.last.how, l.last.seen.length], [false, "faded", 60]);
    assert.deepEqual((await calls()).filter((c) => c[0] === "bubble_boxes").at(-1)[1].boxes, []);

    // A new caption replaces one mid-way; a cut during a word ends it at once.
    await caption({ id: "b", text: "first one", words: [["first", 0], ["one", 400]], ms: 800 });
    await step(100);
    await caption({ id: "c", text: "second one here", words: [["second", 0], ["one", 300], ["here", 600]], ms: 900 });
    await step(350);
    await caption({ id: "b", end: true, cut: true });
    assert.equal((await look()).show, true, "a cut of another caption changes nothing");
    await caption({ id: "c", end: true, cut: true });
    l = await look();
    const [b, c] = await client.executeScript("return window.captions.slice(-2)", []);
    assert.deepEqual([b.how, b.seen], ["replaced", ["first"]]);
    assert.deepEqual([l.show, c.how, c.seen], [false, "cut", ["second", "one"]]);
  });

  test("the caption never covers a point ring's box: it moves up over a ring at the bottom, and stays low otherwise", async () => {
    await on(bubble);
    await inPage(client, STAND_IN);
    const [W, H] = await client.executeScript("return [innerWidth, innerHeight]", []);
    const show = (list) => deliver(client, "bubbles", { talk: true, list }, "buzzbubble");
    const caption = (p) => deliver(client, "caption", p, null);
    const clear = () => client.executeScript(`const c = document.querySelector(".caption").getBoundingClientRect();
      return [...document.querySelectorAll(".ring:not(.out)")].every((g) => { const r = g.getBoundingClientRect();
        return r.right + 9 <= c.left || c.right <= r.left - 9 || r.bottom + 9 <= c.top || c.bottom <= r.top - 9; })
        && c.top >= 0 && c.bottom <= innerHeight;`, []);
    const top = () => client.executeScript(`return document.querySelector(".caption").getBoundingClientRect().top`, []);
    const cases = [
      ["a ring where the caption sits low", [W / 2, H - 120], true],
      ["a ring just under its top edge", [W / 2 - 300, H - 84 - 112 - 5], true],
      ["a ring high on the page", [W / 2, 100], false],
    ];
    let id = 500;
    for (const [what, [x, y], moved] of cases) {
      await show([{ id: ++id, n: 1, text: "Click", x, y, dot: true }]);
      await caption({ id: `k${id}`, text: "Clicking Empty area", words: [["Clicking", 0], ["Empty", 100], ["area", 200]], ms: 400 });
      assert.equal(await clear(), true, what);
      assert.equal((await top()) < H / 2, moved, what);
      await caption({ id: `k${id}`, end: true, cut: true });
    }
    // A ring that comes while the caption shows moves it as well.
    await show([]);
    await caption({ id: "late", text: "Scrolling", words: [["Scrolling", 0]], ms: 400 });
    await show([{ id: ++id, n: 1, text: "Scroll", x: W / 2, y: H - 120, dot: true }]);
    assert.equal(await clear(), true, "a ring after the caption");
    await caption({ id: "late", end: true, cut: true });
    await show([]);
  });
  test("in the real windows: the pill says Thinking while a Buzz run waits for its model, and leaves it when the run ends",
    { skip: !fs.existsSync(claudeInstalled) && "Claude Code is not installed", timeout: 120000 }, async () => {
      // Loaded again, the bar draws the backend's own state in place of the ones the tests above handed it.
      await on(bar);
      await client.refresh();
      const pillOf = () => client.executeScript("return document.readyState === 'complete' && document.querySelector('.pill').className", []);
      await waitFor(async () => (await pillOf()) === "pill off", { what: "the pill at rest before the run" });
      await on(main);
      await inPage(client, `(pane) => { window.__run = null;
        window.corvella.buzzRun(pane, "Hold on").then((ok) => { window.__run = { ok }; }, (e) => { window.__run = { error: String(e) }; }); }`, pane);
      const asked = () => fake.requests().some((r) => JSON.stringify(r.body ?? "").includes("Task: Hold on"));
      await waitFor(asked, { timeout: 60000, what: "Buzz's model asked" });
      await on(bar);
      await waitFor(async () => (await pillOf()) === "pill thinking", { what: "Thinking while the model's answer is held" });
      assert.equal(await client.executeScript("return document.querySelector('.pill .text').textContent", []), "Thinking");
      await on(main);
      const done = await waitFor(() => client.executeScript("return window.__run", []), { timeout: 60000, what: "the run's end" });
      assert.equal(done.ok?.finished, true, JSON.stringify(done));
      await on(bar);
      await waitFor(async () => (await pillOf()) === "pill off", { what: "the pill at rest after the run" });
    });

  test("in the real windows: the bee's drag moves the bar and keeps its place; Stop takes the chat back to Dry run and the bar goes", async () => {
    const env = { ...process.env, DISPLAY: `:${app.display}` };
    const frame = async () => {
      const ids = await mappedWindows(app.display, "Buzz");
      for (const id of ids) {
        const { stdout } = await run("xwininfo", ["-id", id, "-display", `:${app.display}`]);
        const n = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
        if (n("Width") === 520) return { x: n("Absolute upper-left X"), y: n("Absolute upper-left Y") };
      }
      return null;
    };
    // The centre of one of the bar's elements on the screen.
    const at = async (selector) => {
      const g = await frame();
      const r = await client.executeScript(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]`, [selector]);
      return [g.x + r[0], g.y + r[1]];
    };
    await on(bar);
    await inPage(client, STAND_IN);
    await inPage(client, `() => { window.__pass = new Set(["buzzbar_drag", "buzzbar_refocus", "buzzbar_stop"]);
      window.BuzzPage.frame = window.__real.frame; }`);
    const start = await frame();
    assert.deepEqual(start, { x: 380, y: 6 });
    const [bx, by] = await at(".bee");
    await run("xdotool", ["mousemove", String(bx), String(by), "mousedown", "1", "mousemove", String(bx + 2), String(by),
      "mouseup", "1"], { env });
    await waitFor(async () => (await names()).includes("buzzbar_refocus"), { what: "the hand-back after a press" });
    assert.deepEqual(await names(), ["buzzbar_refocus"]);

    await inPage(client, "() => { window.__calls.length = 0; }");
    await run("xdotool", ["mousemove", String(bx), String(by), "mousedown", "1", "mousemove", String(bx + 20), String(by),
      "mousemove", String(bx + 60), String(by + 3), "mouseup", "1"], { env });
    await waitFor(async () => (await names()).at(-1) === "buzzbar_refocus", { what: "the drag's end" });
    const drags = (await calls()).filter((c) => c[0] === "buzzbar_drag").map((c) => c[1]);
    assert.deepEqual(drags.at(-1), { dx: 60, end: true });
    assert.ok(drags.slice(0, -1).every((d) => !d.end && d.dx > 2 && d.dx <= 60), JSON.stringify(drags));
    await waitFor(async () => (await frame()).x === 440, { what: "the bar moved" });
    // Its centre at 700 of 1280 pixels.
    const settings = JSON.parse(fs.readFileSync(path.join(app.dirs.data, "settings.json"), "utf8"));
    assert.deepEqual(settings.buzzbar, { x: 0.547 });

    const [sx, sy] = await at(".stop");
    await run("xdotool", ["mousemove", String(sx), String(sy), "click", "1"], { env });
    await waitFor(async () => (await mappedWindows(app.display, "Buzz")).length === 0, { what: "the Buzz windows gone" });
    await on(main);
    assert.deepEqual(await inPage(client, "(p) => screenGet(p)", pane).then((s) => [s.on, s.mode]), [true, "dry"]);
    await waitFor(() => client.executeScript("return document.getElementById('bee').getAttribute('data-tip') === 'Buzz: Dry run'", []),
      { what: "the chat page told of Dry run" });
  });

  test("the main page: a bar task waits while its chat answers and keeps what the user typed; other windows' panes are passed by; the bar's screen switches show", async () => {
    await on(main);
    await inPage(client, `(pane) => {
      window.__asks = [];
      window.corvella.ask = (p, pick, messages) => { window.__asks.push([p, messages[messages.length - 1].text]); return new Promise(() => {}); };
      window.__looks = 0;
      window.__busy = busy;
      busy = new Proxy(window.__busy, { get(t, k) { if (k === pane) window.__looks++; return t[k]; } });
      busy[pane] = { stand: true };
      view.text.value = "my draft";
    }`, pane);
    await deliver(client, "buzzbar-send", { pane: "not-here", text: "elsewhere" }, null);
    await deliver(client, "buzzbar-send", { pane, text: "<b>bar</b> task" }, null);
    await waitFor(() => client.executeScript("return window.__looks >= 5", []), { what: "the waiting" });
    assert.deepEqual(await client.executeScript("return window.__asks", []), []);
    await inPage(client, "(pane) => { delete busy[pane]; }", pane);
    await waitFor(() => client.executeScript("return window.__asks.length === 1", []), { what: "the bar's task sent" });
    const after = await client.executeScript(`busy = window.__busy;
      return { asks: window.__asks, box: view.text.value, last: paneOf(view.chat).messages.filter((m) => m.role === "user").at(-1).text,
        shown: view.log.textContent.includes("<b>bar</b> task"), bold: [...view.log.querySelectorAll("b")].some((e) => e.textContent === "bar") }`, []);
    assert.deepEqual(after, { asks: [[pane, "<b>bar</b> task"]], box: "my draft", last: "<b>bar</b> task", shown: true, bold: false });

    // The Buzz menu open: the switches the backend made show in it and on the bee.
    await inPage(client, "() => { closeMenu(); document.getElementById('bee').click(); }");
    const menu = () => client.executeScript(`const m = document.getElementById("menu");
      return [m.hidden, document.getElementById("bee").getAttribute("data-tip"),
        [...m.querySelectorAll(".buzzrow [role=switch]")].map((b) => b.getAttribute("aria-checked"))]`, []);
    for (const [settings, want] of [
      [{ on: true, mode: "drive" }, [false, "Buzz: Drive", ["true", "false", "true"]]],
      [{ on: false, mode: "dry" }, [false, "Buzz", ["false", "false", "false"]]],
    ]) {
      await deliver(client, "buzzbar-screen", { panes: [{ pane, settings }] }, null);
      assert.deepEqual(await menu(), want);
    }
  });
});
