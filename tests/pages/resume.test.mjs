// Going on in another app's chat, on the page: the join of the other app's newest messages into the ones
// shown, the watcher that reads them, and the send that links the pane first or makes the chat a copy.
// The backend's link, stamp and read commands are stood in for in the page, as the gateway would answer.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { deliver, inPage, sleep, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";
const XSS = "<img src=x onerror=window.__hit=1>";

const u = (text) => ({ role: "user", text });
const a = (text, extra = {}) => ({ role: "assistant", text, ...extra });

// [what, E, F, what the join gives: "E" for E itself, "F" for F, else the list of texts]
const JOINS = [
  ["nothing read", [u("q"), a("x")], [], "E"],
  ["the same messages", [u("q"), a("x")], [u("q"), a("x")], "E"],
  ["a new exchange after the last question", [u("q"), a("x")], [u("q"), a("x"), u("r"), a("y")], ["q", "x", "r", "y"]],
  ["a yes placed by the question before it", [u("go"), a("ok"), u("yes"), a("done")],
    [u("yes"), a("old"), u("go"), a("ok"), u("yes"), a("done"), u("more"), a("m")], ["go", "ok", "yes", "done", "more", "m"]],
  ["a yes placed by the five questions before it, the last such place",
    [u("q1"), a("1"), u("q2"), a("2"), u("q3"), a("3"), u("q4"), a("4"), u("q5"), a("5"), u("yes"), a("y")],
    [u("q1"), a("1"), u("q2"), a("2"), u("q3"), a("3"), u("q4"), a("4"), u("q5"), a("5"), u("yes"), a("early"),
      u("q1"), a("1"), u("q2"), a("2"), u("q3"), a("3"), u("q4"), a("4"), u("q5"), a("5"), u("yes"), a("y"), u("later"), a("l")],
    ["q1", "1", "q2", "2", "q3", "3", "q4", "4", "q5", "5", "yes", "y", "later", "l"]],
  ["a notes preface in front of the question", [u("fix it"), a("fixed")],
    [u("Notes of the project\n\nfix it"), a("fixed"), u("next"), a("n")], ["fix it", "fixed", "next", "n"]],
  ["the read begins in the middle of the chat", [u("u1"), a("a1"), u("u2"), a("a2"), u("u3"), a("a3")],
    [u("u3"), a("a3"), u("u4"), a("a4")], ["u1", "a1", "u2", "a2", "u3", "a3", "u4", "a4"]],
  ["an answer grown elsewhere replaces one without our marks", [u("q"), a("part")], [u("q"), a("part and more")], ["q", "part and more"]],
  ["our own answer stays", [u("q"), a("part", { used: { kind: "claude", model: "m" } })], [u("q"), a("part and more")], "E"],
  ["our answer with usage numbers stays", [u("q"), a("part", { tokens: 12 })], [u("q"), a("other")], "E"],
  ["none of the last three questions found", [u("a"), a("1"), u("b"), a("2")], [u("z"), a("9")], "F"],
];

describe("going on in another app's chat", () => {
  let app;
  let client;
  const run = (source, ...args) => client.executeScript(source, args);

  before(async () => {
    app = await startApp();
    client = app.client;
    await waitFor(() => run("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size && typeof joinNewest === 'function'"),
      { what: "the page" });
  });
  after(() => app?.stop());

  test("joinNewest", async () => {
    for (const [what, E, F, want] of JOINS) {
      const got = await run(`const [E, F] = arguments; const out = window.joinNewest(E, F);
        return out === E ? "E" : out === F ? "F" : out.map((m) => m.text);`, E, F);
      assert.deepEqual(got, want, what);
    }
    // Kept messages are the very objects shown, so their drawing and cards stay.
    assert.equal(await run(`const E = [{ role: "user", text: "q" }, { role: "assistant", text: "x" }];
      const out = joinNewest(E, [{ role: "user", text: "q" }, { role: "assistant", text: "x" }, { role: "user", text: "r" }]);
      return out[0] === E[0] && out[1] === E[1] && out.length === 3;`), true);
  });

  // A live Claude chat shown in the view, with stand-ins that log their calls.
  const liveChat = (messages) => inPage(client, `(messages) => {
    window.__calls = [];
    window.__stamp = { at: 1000, size: 10, mine: false };
    window.__read = { messages: messages.slice() };
    S.chatStamp = async (kind, id) => { __calls.push(["chat_stamp", kind, id]); return { ...__stamp }; };
    S.openChat = async (kind, id, want) => { __calls.push(["open_chat", kind, id, want]); return JSON.parse(JSON.stringify(__read)); };
    const chat = blank();
    chat.title = "From Claude";
    chat.from = { app: "claude", id: "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", folder: "/tmp", at: 1, live: true };
    paneOf(chat).messages = messages;
    chats.unshift(chat);
    show(chat);
    return chat.id;
  }`, messages);
  const calls = (what) => run("return __calls.filter((c) => c[0] === arguments[0]).length", what);

  test("the watcher joins what was written elsewhere, keeping the scroll place, and leaves our own writes and selections alone", async () => {
    const long = (i) => `Answer ${i}. ` + "A line of words that fills the pane. ".repeat(30);
    const first = [];
    for (let i = 0; i < 12; i++) first.push(u(`Question ${i}`), a(long(i)));
    await liveChat(first);
    // The first look reads at once; the stamp then stays and nothing more is read.
    await waitFor(async () => (await calls("open_chat")) === 1, { what: "the first read" });
    await waitFor(async () => (await calls("chat_stamp")) >= 2, { what: "the next look", timeout: 15000 });
    assert.equal(await calls("open_chat"), 1);
    assert.deepEqual(await run("return __calls.find((c) => c[0] === 'open_chat')"),
      ["open_chat", "claude", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", 40]);

    // An exchange written in the other app: shown without a reload, the reader's place kept.
    const keep = await run(`const log = view.log; log.scrollTop = Math.floor((log.scrollHeight - log.clientHeight) / 2);
      window.__firstRow = log.querySelector(":scope > [data-i='0']"); return log.scrollTop;`);
    await run(`__read.messages.push({ role: "user", text: arguments[0] }, { role: "assistant", text: "Written there", model: "claude-sonnet-4-5" });
      __stamp = { at: 5000, size: 99, mine: false };`, XSS);
    await waitFor(() => run("return paneOf(view.chat).messages.length === 26"), { what: "the joined exchange", timeout: 5000 });
    const later = await run(`const log = view.log; const rows = log.querySelectorAll(":scope > [data-i]");
      return { top: log.scrollTop, rows: rows.length, same: log.querySelector(":scope > [data-i='0']") === __firstRow,
        text: rows[24].textContent, img: !!log.querySelector("img[src='x']"), at: view.chat.from.at, who: paneOf(view.chat).messages[25].who };`);
    assert.equal(later.top, keep);
    assert.equal(later.rows, 26);
    assert.equal(later.same, true, "the rows before the change are not drawn again");
    assert.ok(later.text.includes(XSS), "the other app's text shows as its characters");
    assert.equal(later.img, false);
    assert.equal(later.at, 5000);
    assert.equal(typeof later.who, "string");

    // Our own write: the stamp says mine and nothing is read.
    const reads = await calls("open_chat");
    const looks = await calls("chat_stamp");
    await run(`__stamp = { at: 6000, size: 120, mine: true }; __read.messages.push({ role: "user", text: "not read" });`);
    await waitFor(async () => (await calls("chat_stamp")) > looks, { what: "a look at our own write", timeout: 15000 });
    await sleep(300);
    assert.equal(await calls("open_chat"), reads);

    // A selection inside the messages holds the watcher back until it ends.
    await run(`const r = document.createRange(); r.selectNodeContents(view.log.querySelector(":scope > [data-i='3']"));
      const s = getSelection(); s.removeAllRanges(); s.addRange(r);
      __stamp = { at: 7000, size: 130, mine: false };`);
    const stamps = await calls("chat_stamp");
    await sleep(3500);
    assert.equal(await calls("chat_stamp"), stamps);
    await run("getSelection().removeAllRanges()");
    await waitFor(async () => (await calls("open_chat")) === reads + 1, { what: "the read after the selection", timeout: 5000 });
  });

  test("the bar says what the chat is in one line of the same height in every state", async () => {
    await liveChat([u("q"), a("x")]);
    const states = await run(`const out = [];
      const v = view;
      const from = v.chat.from;
      const take = () => { drawBar(v); const b = v.bar; out.push({ text: b.textContent, h: b.getBoundingClientRect().height,
        boxes: [...b.querySelectorAll(".from > *")].map((e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom]; }) }); };
      take();
      from.told = true; take();
      chats.splice(chats.indexOf(v.chat), 1); v.chat.more = true; take();
      from.why = "Copy: " + arguments[0]; take();
      delete from.why; from.live = false; from.app = "gemini"; take();
      from.app = "codex"; take();
      return out;`, XSS);
    const hint = "To write in Claude's app, close and reopen this chat there first.";
    assert.deepEqual(states.map((x) => x.text), [
      "Claude chat",
      "Claude chat" + hint,
      "Claude chat" + hint + "Show earlier messages",
      "Copy: " + XSS + "Show earlier messages",
      "Copy: Gemini chats can't be continued from here" + "Show earlier messages",
      "Copy of your ChatGPT chat" + "Show earlier messages",
    ]);
    for (const st of states) {
      assert.ok(st.h >= 29, `the bar is ${st.h} px high`);
      assert.equal(st.h, states[0].h);
      // On one line: every part's box overlaps every other's, top to bottom.
      assert.ok(Math.max(...st.boxes.map((x) => x[0])) < Math.min(...st.boxes.map((x) => x[1])), `one line: ${JSON.stringify(st.boxes)}`);
    }
    // A narrow view cuts the hint, not the badge.
    const narrow = await run(`const v = view; v.chat.from = { app: "claude", id: "x", live: true, told: true }; delete v.chat.more;
      v.bar.style.width = "300px"; drawBar(v);
      const hint = v.bar.querySelector(".from small"); const badge = v.bar.querySelector(".from .badge");
      const r = { h: v.bar.getBoundingClientRect().height, cut: hint.scrollWidth > hint.clientWidth, title: hint.title,
        badge: badge.scrollWidth <= badge.clientWidth + 1 };
      v.bar.style.width = ""; return r;`);
    assert.equal(narrow.h, states[0].h);
    assert.equal(narrow.cut, true);
    assert.equal(narrow.title, "To write in Claude's app, close and reopen this chat there first.");
    assert.equal(narrow.badge, true);
  });

  test("a failing stamp waits 30 seconds before the next look", async () => {
    await liveChat([u("q"), a("x")]);
    await run(`S.chatStamp = async () => { __calls.push(["chat_stamp"]); throw new Error("Error invoking remote method 'chat_stamp': Error: gone"); };`);
    await waitFor(async () => (await calls("chat_stamp")) === 1, { what: "the failing stamp" });
    await sleep(4000);
    assert.equal(await calls("chat_stamp"), 1);
  });

  test("a send links the pane first; a refusal, a failure or an original news item makes the chat a copy", async () => {
    await inPage(client, `() => {
      window.__asks = [];
      window.corvella.ask = (pane, pick, messages) => {
        window.__asks.push({ pane, messages });
        return new Promise((resolve) => window.__CORVELLA_INTERNALS__.listen("reply", ({ payload }) => {
          if (payload && payload.pane === pane && "end" in payload) resolve(payload.end);
        }));
      };
      return true;
    }`);
    const say = async (text) => {
      const n = await run("return __asks.length");
      const box = Object.values(await client.findElement("css selector", ".pane.here textarea"))[0];
      await client.elementSendKeys(box, text + ENTER);
      await waitFor(async () => (await run("return __asks.length")) === n + 1, { what: "the question to go out" });
      const pane = await run("return __asks[__asks.length - 1].pane");
      await deliver(client, "reply", { pane, news: { text: "Done." } });
      await deliver(client, "reply", { pane, end: { ok: true } });
      await waitFor(() => run("return !busy[arguments[0]]", pane), { what: "the answer's end" });
      return pane;
    };

    await liveChat([u("q"), a("x")]);
    await run(`window.__links = []; S.resume = async (pane, kind, id) => { __links.push([pane, kind, id]); return { live: true, app: "claude" }; };`);
    const pane = await say("Go on");
    assert.deepEqual(await run("return __links"), [[pane, "claude", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"]]);
    const from = await run("return view.chat.from");
    assert.equal(from.told, true);
    assert.ok(from.at > 1000 && !from.why);

    // The turn finds the chat moved on elsewhere: a copy from then on, and no more links.
    await deliver(client, "reply", { pane, news: { original: { live: false, why: "Copy: this chat moved away from Claude" } } });
    assert.equal(await run("return view.chat.from.why"), "Copy: this chat moved away from Claude");
    await say("And again");
    assert.equal(await run("return __links.length"), 1);

    // A refused link and a failing link: the send still goes out, in a copy.
    await liveChat([u("q"), a("x")]);
    await run(`S.resume = async () => ({ live: false, why: "Copy: Claude's app is writing this chat" });`);
    await say("Refused");
    assert.equal(await run("return view.chat.from.why"), "Copy: Claude's app is writing this chat");
    await liveChat([u("q"), a("x")]);
    await run(`S.resume = async () => { throw new Error("Error invoking remote method 'resume_link': Error: The transcript is not there"); };`);
    await say("Failing");
    assert.equal(await run("return view.chat.from.why"), "Copy: The transcript is not there");
    assert.equal(await run("return __asks.length"), 4);

    // The other app's chat changes while the pane is being linked: it is not read then, for it does not
    // hold the question just typed, and joining it would drop the question.
    await liveChat([u("q"), a("x")]);
    await waitFor(async () => (await calls("open_chat")) === 1, { what: "the first read" });
    await run(`S.resume = () => { __stamp = { at: 9000, size: 50, mine: false };
      const reads = __calls.filter((c) => c[0] === "open_chat").length;
      const t0 = Date.now();
      return new Promise((resolve) => { const t = setInterval(() => {
        if (__calls.filter((c) => c[0] === "open_chat").length === reads && Date.now() - t0 < 4500) return;
        clearInterval(t);
        __stamp = { ...__stamp, mine: true };
        resolve({ live: true, app: "claude" });
      }, 50); }); };`);
    await say("Slow link");
    assert.deepEqual(await run("return __asks[__asks.length - 1].messages.map((m) => m.text)"), ["q", "x", "Slow link"]);
    assert.deepEqual(await run("return paneOf(view.chat).messages.map((m) => m.text)"), ["q", "x", "Slow link", "Done."]);
  });
});
