// The PC's side of the chat mirror in the real window: while the network server serves, the window sends
// its chat list's changes with remote_sync, takes in the phones' changes, and starts and stops the
// answers that a phone hands over. The backend's events are delivered as the backend delivers them.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { deliver, startApp, waitFor } from "./harness.mjs";

const pick = { kind: "claude", model: "claude-haiku-5-5", level: "low", fast: false };
// The messages carry their ids, as in a list saved once: a message without one gets it at the next save,
// which changes the chat and sends it on.
const chat = (id, title, question, reply) => ({ id, title, folder: null, panes: [{ id: `${id}-p`, pick, messages: [
  { id: `${id}-q`, role: "user", text: question }, { id: `${id}-a`, role: "assistant", text: reply, who: "Haiku", secs: 2 }] }] });
const seeded = [chat("c1", "Garden plans", "What grows in shade?", "Ferns."), chat("c2", "Bread", "Proof time?", "An hour.")];

let app;
before(async () => {
  app = await startApp({ files: { "chats.json": JSON.stringify(seeded) } });
  await waitFor(() => app.client.executeScript("return document.querySelectorAll('#chats .row').length === 2", []),
    { what: "the seeded chats", timeout: 20000 });
  // The gateway's calls that the mirror makes or causes, from here on, with their arguments as sent.
  await app.client.executeScript(`const S = window.corvella;
    window.__calls = [];
    const names = { remoteSync: "remote_sync", save: "save", ask: "ask" };
    for (const [member, cmd] of Object.entries(names)) {
      const own = S[member];
      S[member] = (...args) => {
        const shown = member === "remoteSync" ? { delta: args[0] } : member === "save" ? { chats: args[0] } : { pane: args[0] };
        window.__calls.push([cmd, JSON.parse(JSON.stringify(shown))]);
        return own.apply(S, args);
      };
    }
    return null;`, []);
});
after(() => app?.stop());

const calls = (name) => app.client.executeScript("return window.__calls.filter(([c]) => c === arguments[0]).map(([, a]) => a)", [name]);
const callsAfter = async (name, count) => waitFor(async () => {
  const list = await calls(name);
  return list.length > count && list.slice(count);
}, { what: `a ${name} call`, timeout: 10000 });

test("the window's mirror: a forced full send when serving starts, the phones' changes taken in, and a handed-over run", async () => {
  const { client } = app;
  // The server starts serving: everything is sent again, with the answers running here (none).
  let seen = (await calls("remote_sync")).length;
  await deliver(client, "remote", { what: "state", serving: true }, "main");
  let [sent] = await callsAfter("remote_sync", seen);
  assert.deepEqual(sent.delta.chats.map((c) => c.id), ["c1", "c2"]);
  assert.deepEqual(sent.delta.order, ["c1", "c2"]);
  assert.deepEqual(sent.delta.live, []);

  // A phone's change of one chat and of the order: the chat is changed in place, the list follows and is saved.
  const changed = structuredClone(seeded[1]);
  changed.panes[0].messages.push({ id: "c2-rye", role: "user", text: "And for rye?" });
  const saves = (await calls("save")).length;
  seen = (await calls("remote_sync")).length;
  await deliver(client, "remote-chats", { chats: [changed], order: ["c2", "c1"] }, "main");
  await waitFor(() => client.executeScript(
    "return JSON.stringify([...document.querySelectorAll('#chats .rtitle')].map((t) => t.textContent))", [])
    .then((t) => t === '["Bread","Garden plans"]'), { what: "the phone's order" });
  const [saved] = await callsAfter("save", saves);
  assert.equal(saved.chats.find((c) => c.id === "c2").panes[0].messages.at(-1).text, "And for rye?");
  assert.deepEqual(saved.chats.map((c) => c.id), ["c2", "c1"]);
  // What came from the phone is not sent back to it.
  await new Promise((r) => setTimeout(r, 300));
  for (const a of (await calls("remote_sync")).slice(seen)) assert.ok(!a.delta.chats?.some((c) => c.id === "c2"), JSON.stringify(a));

  // A phone gone: that chat leaves the window's list.
  await deliver(client, "remote-chats", { gone: ["c1"] }, "main");
  await waitFor(() => client.executeScript("return document.querySelectorAll('#chats .row').length === 1", []),
    { what: "the gone chat's removal" });

  // A phone hands over a run: the answer starts here at once and the running answer goes out with it.
  seen = (await calls("remote_sync")).length;
  await deliver(client, "remote", { what: "run", chat: "c2", useKey: false }, "main");
  const started = await waitFor(async () => (await calls("remote_sync")).slice(seen).find((a) => a.delta.live?.length),
    { what: "the running answer sent" });
  assert.equal(started.delta.live[0][0], "c2-p");
  assert.equal(started.delta.chats[0].panes[0].messages.at(-1).role, "assistant");
  const asked = await calls("ask");
  assert.equal(asked.at(-1).pane, "c2-p");
  // A device opening the page gets the answers being written up to now.
  seen = (await calls("remote_sync")).length;
  await deliver(client, "remote", { what: "joined" }, "main");
  [sent] = await callsAfter("remote_sync", seen);
  assert.ok(Array.isArray(sent.delta.live));
});
