// Forking a chat in the real window: what the fork keeps, its pick and its summary of a long chat, the
// last one made by the real Claude Code against the loopback fake.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, deliver, inPage, startApp, waitFor } from "./harness.mjs";

const run = promisify(execFile);
const pgrep = (...args) => run("pgrep", args).then(({ stdout }) => stdout.split("\n").filter(Boolean), () => []);
const LOCAL = { kind: "local", model: "127.0.0.1:11434#m", level: null, fast: false };

// Records `ask` and settles it with the pane's "reply" end, as the gateway does.
const fakeAsk = (client) =>
  inPage(client, `() => {
    window.__asks = [];
    window.__dropped = [];
    window.corvella.ask = (pane, pick, messages, useKey, folder, approve) => {
      window.__asks.push({ pane, pick, messages, useKey, folder, approve });
      return new Promise((resolve) => window.__CORVELLA_INTERNALS__.listen("reply", ({ payload }) => {
        if (payload && payload.pane === pane && "end" in payload) resolve(payload.end);
      }));
    };
    window.corvella.drop = (pane) => { window.__dropped.push(pane); return Promise.resolve(null); };
    return true;
  }`);

// A chat in the list and on show, made of these messages and chat keys.
const chatOf = (client, messages, keys = {}) => inPage(client, `(messages, keys, pick) => {
  const chat = fresh(view);
  Object.assign(chat, keys);
  paneOf(chat).pick = pick;
  paneOf(chat).messages = messages;
  chats.unshift(chat);
  drawView(view);
  return chat.id;
}`, messages, keys, LOCAL);

const forkOf = (client, id, upto, kind) => inPage(client, `(id, upto, kind) => {
  const f = forkChat(findChat(id), upto ?? undefined, kind ?? undefined);
  return f ? JSON.parse(JSON.stringify({ ...f, at: chats.indexOf(f), src: chats.findIndex((c) => c.id === id), shown: view.chat === f })) : null;
}`, id, upto ?? null, kind ?? null);

const notes = (client) => client.executeScript("return [...view.list.querySelectorAll('.note')].map((n) => n.textContent)", []);

describe("forking a chat", () => {
  let app;
  let client;
  before(async () => {
    app = await startApp();
    client = app.client;
    await waitFor(() => client.executeScript("return typeof forkChat === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    await fakeAsk(client);
  });
  after(() => app?.stop());

  test("the fork keeps the messages up to the chosen one, a cut title, and the careful chat's privacy", async () => {
    const title = "T".repeat(100);
    const id = await chatOf(client, [
      { role: "user", text: "one", id: "m1" },
      { role: "assistant", text: "two", status: "x", since: 1, gap: true, id: "m2",
        changes: [{ id: "c1", act: "edit", file: "a.txt", state: "waiting" }], steps: [{ kind: "read", text: "a", t0: 5 }] },
    ], { title, folder: "/tmp", pinned: true, more: "x", want: 3 });
    const first = await forkOf(client, id, 0);
    assert.equal(first.panes[0].messages.length, 1);
    assert.equal(first.title, "T".repeat(92) + " (fork)");
    assert.equal(first.private, true, "a chat with a folder is careful, and so is its fork");
    assert.equal(first.forkOf, id);
    assert.equal(first.at, first.src + 1, "right under its source");
    assert.equal(first.shown, true);
    for (const k of ["pinned", "more", "want"]) assert.equal(first[k], undefined);
    const whole = await forkOf(client, id);
    const m = whole.panes[0].messages[1];
    assert.deepEqual(m, { role: "assistant", text: "two", changes: [{ id: "c1", act: "edit", file: "a.txt", state: "refused" }],
      steps: [{ kind: "read", text: "a", done: true }] });
    assert.notEqual(whole.id, first.id);
    assert.notEqual(whole.panes[0].id, first.panes[0].id);
    const source = await client.executeScript("return findChat(arguments[0]).panes[0].messages[1]", [id]);
    assert.equal(source.changes[0].state, "waiting");
    assert.equal(source.id, "m2");
    const plain = await chatOf(client, [{ role: "user", text: "hi" }]);
    const open = await forkOf(client, plain);
    assert.equal(open.title, "New chat (fork)");
    assert.equal(open.private, undefined);
  });

  test("an answer still being written stays out; nothing to fork and no model give a note", async () => {
    await inPage(client, "() => { const c = fresh(view); paneOf(c).pick = arguments[0]; view.text.value = 'Going'; send(view); return true; }", LOCAL);
    const pane = await waitFor(() => client.executeScript("return window.__asks.length && window.__asks[window.__asks.length - 1].pane", []),
      { what: "the question" });
    const f = await inPage(client, "() => { const f = forkChat(view.chat); return f.panes[0].messages.map((m) => m.role); }");
    assert.deepEqual(f, ["user"]);
    await inPage(client, "() => { show(chatOfPane(arguments[0])); return true; }", pane);
    await deliver(client, "reply", { pane, end: {} });
    const none = await chatOf(client, []);
    assert.equal(await forkOf(client, none), null);
    assert.deepEqual(await notes(client), ["There is nothing to fork yet."]);
    await inPage(client, "() => { groups = groups.filter((g) => g.id !== 'gemini'); return true; }");
    const hi = await chatOf(client, [{ role: "user", text: "hi" }]);
    assert.equal(await forkOf(client, hi, 0, "gemini"), null);
    assert.ok((await notes(client)).includes("Gemini has no models right now."));
  });

  test("to another company: the saved pick with Fast off, or the first model at high", async () => {
    await inPage(client, `() => {
      groups = [{ id: "codex", models: [{ id: "gpt-a", levels: ["low", "high"], level: "low" }, { id: "gpt-b", levels: ["xhigh"], level: "xhigh" }] }];
      keepIn("picks", { codex: { kind: "codex", model: "gpt-b", level: "xhigh", fast: true } });
      return true;
    }`);
    const id = await chatOf(client, [{ role: "user", text: "hi" }]);
    assert.deepEqual((await forkOf(client, id, 0, "codex")).panes[0].pick, { kind: "codex", model: "gpt-b", level: "xhigh", fast: false });
    await inPage(client, `() => { keepIn("picks", { codex: { kind: "codex", model: "gone", level: "low", fast: true } }); return true; }`);
    assert.deepEqual((await forkOf(client, id, 0, "codex")).panes[0].pick, { kind: "codex", model: "gpt-a", level: "high", fast: false });
    // The message menu of the ChatGPT fork on show offers the other companies, in order.
    const items = await inPage(client, `() => {
      const el = view.log.querySelector(".msg[data-i='0']");
      el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 30 }));
      const items = [...menuBox().querySelectorAll("button .it")].map((b) => b.textContent);
      closeMenu();
      return items;
    }`);
    assert.deepEqual(items, ["Fork from here", "Fork to Claude", "Fork to Gemini"]);
    // The chat list's menu forks the whole chat.
    const listed = await inPage(client, `(id) => {
      drawChats();
      const row = document.querySelector('#chats .row[data-id="' + id + '"]');
      row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 40, clientY: 200 }));
      const item = [...menuBox().querySelectorAll("button")].find((b) => b.querySelector(".it")?.textContent === "Fork");
      if (!item) return null;
      item.click();
      return { title: view.chat.title, forkOf: view.chat.forkOf, n: paneOf(view.chat).messages.length };
    }`, id);
    assert.deepEqual(listed, { title: "New chat (fork)", forkOf: id, n: 1 });
  });

  test("above 20,000 letters the fork is summarised on its own pane, and its first question sends the summary", async () => {
    const long = (n) => [{ role: "user", text: "a".repeat(n - 10), files: [{ name: "f.txt", text: "b".repeat(5) }] },
      { role: "assistant", text: "c".repeat(5) }];
    const even = await forkOf(client, await chatOf(client, long(20000)));
    assert.equal(even.panes[0].forkSum, undefined);
    const fork = await forkOf(client, await chatOf(client, long(20001)));
    assert.deepEqual(fork.panes[0].forkSum, { state: "making" });
    const sumPane = `${fork.panes[0].id}:fork-summary`;
    const asked = await waitFor(() => client.executeScript("return window.__asks.find((a) => a.pane === arguments[0])", [sumPane]),
      { what: "the summary question" });
    assert.deepEqual(asked.pick, { kind: "claude", model: "claude-haiku-5-5", level: "low", fast: false });
    assert.equal(asked.useKey, false);
    assert.equal(asked.folder ?? null, null);
    assert.equal(asked.messages.length, 1);
    assert.match(asked.messages[0].text, /^Summarize this chat so another AI can carry on from its end\..*\n\nUser: a+\n\nAssistant: ccccc$/s);
    // The fork's question waits for the summary, then sends it in place of the earlier chat.
    await inPage(client, "() => { view.text.value = 'Next'; send(view); return true; }");
    await deliver(client, "reply", { pane: sumPane, news: { text: "  The user wants a's. " } });
    await deliver(client, "reply", { pane: sumPane, end: {} });
    const q = await waitFor(() => client.executeScript("return window.__asks.find((a) => a.pane === arguments[0])", [fork.panes[0].id]),
      { what: "the fork's question" });
    assert.deepEqual(q.messages, [
      { role: "user", text: "[A summary of the earlier chat this one was forked from, made to save tokens:]\nThe user wants a's." },
      { role: "user", text: "Next" },
    ]);
    assert.deepEqual(await client.executeScript("return window.__dropped", []), [sumPane]);
    assert.deepEqual(await client.executeScript("return findChat(arguments[0]).panes[0].forkSum", [fork.id]),
      { state: "done", text: "The user wants a's.", letters: 20001 + 4 });
    await deliver(client, "reply", { pane: fork.panes[0].id, end: {} });
    // A summary that fails leaves the whole earlier chat to go.
    const failed = await forkOf(client, await chatOf(client, long(20001)));
    const fp = `${failed.panes[0].id}:fork-summary`;
    await waitFor(() => client.executeScript("return window.__asks.some((a) => a.pane === arguments[0])", [fp]), { what: "the summary" });
    await deliver(client, "reply", { pane: fp, end: { error: "Stopped" } });
    await waitFor(() => client.executeScript("return findChat(arguments[0]).panes[0].forkSum.state === 'failed'", [failed.id]),
      { what: "the failed summary" });
    await inPage(client, "() => { view.text.value = 'Go on'; send(view); return true; }");
    const whole = await waitFor(() => client.executeScript("return window.__asks.find((a) => a.pane === arguments[0])", [failed.panes[0].id]),
      { what: "the question" });
    assert.equal(whole.messages.length, 3);
    await deliver(client, "reply", { pane: failed.panes[0].id, end: {} });
  });
});

describe("a long fork summarised by the real Claude Code", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app;
  let fake;
  let claude;
  before(async () => {
    fake = await startModelServer({ script: { turns: [{ match: { body_contains: "Summarize this chat" }, text: ["The user ", "likes a's."] }] } });
    claude = claudeOnPath(fake.url);
    app = await startApp({ env: claude.env });
    await waitFor(() => app.client.executeScript("return typeof forkChat === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
  });

  test("20,001 letters: the summary comes back and its Claude Code ends with its pane", async () => {
    // The summary runs on the small model, as does the Auto router kept ready beside it; only a chat's
    // process has a door of the tool server, so only the summary's names one.
    const summaries = () => pgrep("-f", `${join(claude.bin, "claude")} .*--model claude-haiku-5-5 .*--strict-mcp-config`)
      .then((l) => l.length);
    await inPage(app.client, `() => {
      window.__dropped = [];
      const real = window.corvella.drop;
      window.corvella.drop = (pane) => { window.__dropped.push(pane); return real(pane); };
      return true;
    }`);
    const id = await chatOf(app.client, [{ role: "user", text: "a".repeat(20001) }]);
    const fork = await forkOf(app.client, id);
    const sum = await waitFor(() => app.client.executeScript(
      "const s = findChat(arguments[0]).panes[0].forkSum; return s && s.state !== 'making' && s", [fork.id]),
    { timeout: 60000, what: "the summary" });
    assert.deepEqual(sum, { state: "done", text: "The user likes a's.", letters: 20001 });
    const asked = fake.requests().find((r) => r.path === "/v1/messages" && JSON.stringify(r.body).includes("Summarize this chat"));
    assert.ok(asked, "Claude Code asked the fake for the summary");
    assert.equal(asked.body.model, "claude-haiku-5-5");
    assert.deepEqual(await app.client.executeScript("return window.__dropped", []), [`${fork.panes[0].id}:fork-summary`]);
    await waitFor(async () => (await summaries()) === 0, { timeout: 10000, what: "the summary's Claude Code to end" });
  });
});
