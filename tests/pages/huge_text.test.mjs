// A message too long to draw at once: another app's chat holding a 100 MB answer is drawn in the real
// window without holding it, and "Show all" draws the rest in parts as they come into view.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { inPage, startApp, waitFor } from "./harness.mjs";

const DRAWN = 200000;
// The longest the page's thread may be held while the text is drawn (see where it is checked).
const HELD_MS = 1000;
// What the user waits for with a 100 MB message: the chat open, the window's answer to a script, and
// the most the page process may hold. The aims are a second and 100 ms, which a quiet machine meets; the
// suite's own load stretches both, so the bounds are set to tell a sound open from one that parses the
// whole text in the page (3.4-4.2 s, the page's thread held over a second), and the figures are printed.
const OPEN_MS = 3000;
const ANSWER_MS = 500;
const PAGE_MB = 500;

// The page processes among the descendants of `pid`, with the most each held resident (kB).
function pageProcesses(pid) {
  const kids = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  for (const todo = [pid]; todo.length;) {
    const p = todo.pop();
    for (const k of kids.get(p) || []) {
      todo.push(k);
      try {
        const status = fs.readFileSync(`/proc/${k}/status`, "utf8");
        if (!/^Name:\s*WebKitWebProces/m.test(status)) continue;
        out.push({ pid: k, peakKb: Number(/^VmHWM:\s*(\d+)/m.exec(status)[1]) });
      } catch {
        // gone meanwhile
      }
    }
  }
  return out;
}

// The page's longest stretch without running a timer, from now until stopGaps().
const startGaps = `() => { window.__gap = { max: 0, last: performance.now() };
  window.__gap.timer = setInterval(() => { const now = performance.now();
    __gap.max = Math.max(__gap.max, now - __gap.last); __gap.last = now; }, 10); }`;
const stopGaps = `() => { clearInterval(__gap.timer); return Math.max(__gap.max, performance.now() - __gap.last); }`;

describe("a message too long to draw at once", () => {
  let app;
  let client;
  // Every script's round trip is timed: the slowest answer since the last look is in `slowest`.
  let slowest = 0;
  const run = async (source, ...args) => {
    const t = performance.now();
    const got = await client.executeScript(source, args);
    slowest = Math.max(slowest, performance.now() - t);
    return got;
  };

  before(async () => {
    app = await startApp();
    client = app.client;
    await waitFor(() => run("return typeof openOther === 'function' && !!view && typeof drawCut === 'function'"), { what: "the page" });
  });
  after(() => app?.stop());

  test("another app's chat with a 100 MB answer is drawn without holding the window, and shows all of it", async () => {
    // Paragraphs of ten lines; the last line says where the text ends.
    const line = (i) => `Line ${String(i).padStart(8, "0")} of a log that a long run printed.`;
    const lines = [];
    let size = 0;
    for (let i = 0; size < 100_000_000; i++) {
      const l = i % 10 === 9 ? "" : line(i);
      lines.push(l);
      size += l.length + 1;
    }
    lines.push("The end of the log.");
    const answer = lines.join("\n");
    // Claude Code's transcript, and the desktop app's record of the chat that it belongs to.
    const cli = "5d1c9a3e-7b2f-4e60-9a8d-0c4b3f2e1a77";
    const id = "local_0b6f2d4a-8c1e-4f3a-9d7b-2e5c8a1f6b90";
    const projects = path.join(app.dirs.home, ".claude", "projects", "-tmp-work");
    const sessions = path.join(app.dirs.home, ".local/share/Claude-Data/main/claude-code-sessions/acct/org");
    for (const d of [projects, sessions]) fs.mkdirSync(d, { recursive: true });
    const record = (type, content) => JSON.stringify({ type, message: { role: type, content, ...(type === "assistant" ? { model: "claude-sonnet-4-5" } : {}) } });
    const transcript = path.join(projects, `${cli}.jsonl`);
    fs.writeFileSync(transcript, `${record("user", "Show me the log")}\n${record("assistant", answer)}\n`);
    const old = new Date(Date.now() - 60000);
    fs.utimesSync(transcript, old, old);
    fs.writeFileSync(path.join(sessions, `${id}.json`), JSON.stringify({ sessionId: id, cliSessionId: cli, title: "The log", cwd: "/tmp/work" }));

    // The page's longest hold is counted from the moment the answer is handed to it: what comes before
    // (the read and the hand-over of the text) is the backend's and the shell's.
    await run(`const open = S.openChat; S.openChat = async (...a) => { const got = await open(...a); (${startGaps})(); return got; };
      return true;`);
    const t0 = Date.now();
    slowest = 0;
    await run(`openOther("claude", { id: arguments[0], title: "The log", folder: "/tmp/work" }, 0); return true;`, id);
    const shown = await waitFor(() => run(`const b = view.log.querySelector(".msg.answer .mtext");
      const cut = b && b.querySelector(":scope > .cut"); if (!cut) return null;
      void b.getBoundingClientRect(); return { chars: b.textContent.length, cut: cut.textContent };`),
    { interval: 20, timeout: 60000, what: "the answer drawn" });
    const opened = Date.now() - t0;
    const answeredOpening = slowest;
    const gap = await inPage(client, stopGaps);
    const peakKb = Math.max(...pageProcesses(app.driver.pid).map((p) => p.peakKb));

    // Cut after the last paragraph that ends within the first DRAWN characters.
    const next = answer.lastIndexOf("\n\n", DRAWN - 2) + 2;
    assert.ok(shown.chars <= DRAWN && shown.chars > DRAWN * 0.9, `${shown.chars} characters drawn`);
    assert.equal(shown.cut, `${(answer.length - next).toLocaleString("en-US")} more characters are not shown.Show all`);
    console.log(`opened in ${opened} ms, drawn with the page's thread held ${gap.toFixed(0)} ms at most, scripts answered within ${answeredOpening.toFixed(0)} ms, the page process at ${(peakKb / 1024).toFixed(0)} MB at most`);
    assert.ok(opened < OPEN_MS, `the chat opened in ${opened} ms`);
    assert.ok(answeredOpening < ANSWER_MS, `a script waited ${answeredOpening.toFixed(0)} ms for its answer while the chat opened`);
    assert.ok(peakKb < PAGE_MB * 1024, `the page process held ${(peakKb / 1024).toFixed(0)} MB`);
    // Drawing the whole text at once held the page for many seconds; a loaded machine stretches a
    // sound draw's longest hold to over 100 ms. The figure is printed; the bound tells the two apart.
    assert.ok(gap < HELD_MS, `drawing held the page's thread for ${gap.toFixed(0)} ms`);

    // "Show all": the rest is there to scroll through, drawn only where it is looked at.
    await inPage(client, startGaps);
    slowest = 0;
    await run(`view.log.querySelector(".cut button").click(); return true;`);
    // Once all the pieces' holders are made, a look at the end draws only what is near it.
    const holders = () => run(`return view.log.querySelectorAll(".msg.answer .mtext > .later").length`);
    const made = await waitFor(async () => {
      const was = await holders();
      await new Promise((r) => setTimeout(r, 200));
      return was === await holders() && was;
    }, { timeout: 30000, what: "all the pieces' holders made" });
    const end = await waitFor(() => run(`const log = view.log; log.scrollTop = log.scrollHeight;
      const body = log.querySelector(".msg.answer .mtext");
      return !body.lastElementChild.classList.contains("later") && body.textContent.endsWith("The end of the log.") &&
        { left: body.querySelectorAll(":scope > .later").length, cut: !!log.querySelector(".cut") };`),
    { timeout: 30000, what: "the end of the answer drawn" });
    const answeredAll = slowest;
    const gapAll = await inPage(client, stopGaps);
    assert.equal(end.cut, false);
    assert.ok(made >= 490, `${made} pieces`);
    assert.ok(made - end.left <= 6, `${made - end.left} pieces drawn for a look at the end`);
    console.log(`after Show all the page's thread was held ${gapAll.toFixed(0)} ms at most`);
    assert.ok(gapAll < HELD_MS, `the page held its thread for ${gapAll.toFixed(0)} ms after Show all`);
    assert.ok(answeredAll < ANSWER_MS, `a script waited ${answeredAll.toFixed(0)} ms for its answer after Show all`);

    // What the page holds is cut; what it sends on is the whole text, as the backend has it.
    const whole = await inPage(client, `async () => { const chat = view.chat;
      const m = paneOf(chat).messages.find((x) => x.role === "assistant");
      const cut = { chars: m.text.length, rest: !!m.rest };
      await wholeChat(chat);
      return { cut, chars: m.text.length, rest: !!m.rest, head: m.text.slice(0, 100),
        middle: m.text.slice(50_000_000, 50_000_100), tail: m.text.slice(-100) }; }`);
    assert.deepEqual(whole.cut, { chars: DRAWN, rest: true });
    assert.deepEqual(whole, { cut: whole.cut, chars: answer.length, rest: false, head: answer.slice(0, 100),
      middle: answer.slice(50_000_000, 50_000_100), tail: answer.slice(-100) });
  });

  test("the pieces together draw what the whole text draws, for answers and questions", async () => {
    const para = (i) => `Paragraph ${i} has *some* words.\nAnd a second line.\n\n`;
    const cases = [
      ["short: no cut", "Just a few words.", true],
      ["exactly the limit", "x".repeat(DRAWN), true],
      ["paragraphs", Array.from({ length: 12000 }, (_, i) => para(i)).join(""), true],
      ["one line, cut inside it", "ab".repeat(DRAWN) + "Z", true],
      ["a surrogate pair at the cut", "a".repeat(DRAWN - 1) + "😀".repeat(10), false],
      ["a question with lines", Array.from({ length: 40000 }, (_, i) => `line ${i}`).join("\n"), false],
    ];
    await run("show(blank()); return true;");
    for (const [what, text, markdown] of cases) {
      const got = await inPage(client, `async (text, markdown) => {
        const draw = markdown ? (piece, into) => into.append(md(piece)) : (piece, into) => into.append(piece);
        const body = make("div", markdown ? "mtext" : "utext");
        const whole = make("div", markdown ? "mtext" : "utext");
        draw(text, whole);
        drawCut(body, text, draw, markdown);
        const msg = make("div", "msg"); msg.append(body); view.log.prepend(msg);
        const first = body.textContent.length;
        const cut = body.querySelector(":scope > .cut");
        const shown = cut ? cut.querySelector("span").textContent : null;
        if (cut) cut.querySelector("button").click();
        // The holders are made a few at a time: wait until no more come.
        const count = () => body.querySelectorAll(":scope > .later").length;
        for (let was = -1; was !== count();) {
          was = count();
          await new Promise((r) => setTimeout(r, 50));
        }
        // Every piece brought into view, as a reader scrolling through would.
        for (let holder; (holder = body.querySelector(":scope > .later"));) {
          holder.scrollIntoView();
          for (const end = performance.now() + 5000; holder.isConnected;) {
            if (performance.now() > end) throw new Error("a piece in view was not drawn");
            await new Promise((r) => requestAnimationFrame(r));
          }
        }
        msg.remove();
        const lone = [...body.textContent].some((c, i, a) => /[\\uD800-\\uDFFF]/.test(c) && c.length === 1);
        return { first, shown, same: body.textContent === whole.textContent, lone };
      }`, text, markdown);
      assert.ok(got.first <= DRAWN + (got.shown ? got.shown.length + 8 : 0), `${what}: ${got.first} characters drawn first`);
      assert.equal(got.shown === null, text.length <= DRAWN, `${what}: the cut line`);
      if (got.shown) assert.match(got.shown, /^[\d,]+ more characters are not shown\.$/, what);
      assert.equal(got.same, true, `${what}: all of it drawn, once`);
      assert.equal(got.lone, false, `${what}: no half of a pair`);
    }
  });
});
