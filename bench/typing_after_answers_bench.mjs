// How fast a key shows in a new chat once four chats hold a 1 MB answer each, beside a fresh window.
// Two real programs run side by side, each in its own display, with Claude Code on their PATH talking to
// the loopback fake model server. One of them first asks four questions in four chats and the real agent
// streams a 1 MB answer into each; the other asks nothing. Then both open a fifth chat and take keys
// through the driver, in turns, one round each at a time. Each key is timed in the page from its own
// event's time stamp to the end of the first frame drawn after it, and split into the part before that
// frame begins (the key's handlers and whatever else ran) and the frame itself (style, layout, paint).
// The page's node counts and the drawings kept for chats shown before are printed beside, to see where
// the time goes. Run: node bench/typing_after_answers_bench.mjs (CORVELLA_BUILD picks the build folder).
// It prints figures and never fails because the machine is slow: only a program that cannot start fails.
import fs from "node:fs";
import { startModelServer } from "../tests/fakes/model_server.mjs";
import { claudeInstalled, claudeOnPath, inPage, sleep, startApp, waitFor } from "../tests/pages/harness.mjs";
import { bigAnswer, median, ms, pct, pick } from "./answers.mjs";

const ANSWER = 1 << 20;
const PIECES = 50000;
const CHATS = 4;
const ROUNDS = 8;
const KEYS = 40;
const KEY_EVERY = 60;
const QUESTION = "Write me the long answer for typing";

const PAINTED = `const painted = () => new Promise((r) => requestAnimationFrame(() => {
    const c = new MessageChannel();
    c.port1.onmessage = () => r();
    c.port2.postMessage(0);
  }));`;

// A new chat in the current view, its question sent through the page as the user's Send does, until the
// agent's answer has ended and is drawn.
const askOnce = `async (question, pick) => {
  ${PAINTED}
  const chat = fresh(view);
  const pane = paneOf(chat);
  pane.pick = { ...pick };
  ready(chat);
  await painted();
  view.text.value = question;
  send(view);
  for (const until = performance.now() + 600000; ; ) {
    const last = pane.messages[pane.messages.length - 1];
    if (!busy[pane.id] && last && last.role === "assistant") break;
    if (performance.now() > until) throw new Error("the answer did not end");
    await new Promise((r) => setTimeout(r, 50));
  }
  await painted();
  const last = pane.messages[pane.messages.length - 1];
  if (last.error) throw new Error("the answer failed: " + last.error);
  return last.text.length;
}`;

// A fifth, empty chat in front, with the key timing armed on its box. Every round types into the same
// one: a new chat a round would push the answers' chats out of the drawings kept for chats shown before.
const armKeys = `async () => {
  ${PAINTED}
  if (!window.__fifth) {
    window.__fifth = fresh(view);
    paneOf(window.__fifth).pick = { ...${JSON.stringify(pick)} };
  }
  await painted();
  window.__keys = [];
  window.__onKey = (e) => {
    const at = e.timeStamp;
    requestAnimationFrame(() => {
      const begun = performance.now();
      const c = new MessageChannel();
      c.port1.onmessage = () => {
        const end = performance.now();
        window.__keys.push({ total: end - at, before: begun - at, frame: end - begun });
      };
      c.port2.postMessage(0);
    });
  };
  view.text.addEventListener("keydown", window.__onKey, true);
  return true;
}`;

const takeKeys = `async () => {
  ${PAINTED}
  await painted();
  await painted();
  view.text.removeEventListener("keydown", window.__onKey, true);
  view.text.value = "";
  const kept = [...drawnChats.values()].reduce((n, store) => n + [...store.values()]
    .reduce((k, e) => k + (e.el.isConnected ? 0 : e.el.getElementsByTagName("*").length + 1), 0), 0);
  return { keys: window.__keys, nodes: document.getElementsByTagName("*").length, kept, stores: drawnChats.size };
}`;

async function typeRound(app) {
  const { client } = app;
  await inPage(client, armKeys);
  const box = Object.values(await client.findElement("css selector", ".pane.here textarea"))[0];
  for (let k = 0; k < KEYS; k++) {
    await client.elementSendKeys(box, "k");
    await sleep(KEY_EVERY);
  }
  return inPage(client, takeKeys);
}

async function open(claude) {
  const app = await startApp({ env: claude.env });
  const { client } = app;
  await waitFor(() => client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !!document.querySelector('.winbar')", []),
    { timeout: 60000, what: "the main page" });
  await client.setTimeouts(0, 600000, 600000);
  await client.setWindowRect(null, null, 1280, 840).catch(() => {});
  return app;
}

async function main() {
  if (!fs.existsSync(claudeInstalled)) {
    console.log(`Typing after long answers: skipped, it needs ${claudeInstalled}`);
    return;
  }
  const text = bigAnswer(ANSWER);
  const size = Math.ceil(text.length / PIECES);
  const pieces = [];
  for (let i = 0; i * size < text.length; i++) pieces.push(text.slice(i * size, (i + 1) * size));
  const fake = await startModelServer({ script: { turns: [{ match: { body_contains: QUESTION }, text: pieces, repeat: true, usage: { in: 50, out: 250000 } }] } });
  const claude = claudeOnPath(fake.url);
  const apps = [];
  try {
    let loaded, bare;
    try {
      loaded = await open(claude);
      apps.push(loaded);
      bare = await open(claude);
      apps.push(bare);
    } catch (e) {
      console.error(`typing after answers bench: the program could not start: ${e.message}`);
      process.exitCode = 1;
      return;
    }
    const sizes = [];
    for (let c = 0; c < CHATS; c++) sizes.push(await inPage(loaded.client, askOnce, QUESTION, pick));
    // The answers' saves come after them: they are not the keys' time.
    await sleep(3000);
    const after = [];
    const fresh = [];
    let seen = {};
    for (let r = 0; r < ROUNDS; r++) {
      const a = await typeRound(loaded);
      const b = await typeRound(bare);
      after.push(a.keys);
      fresh.push(b.keys);
      seen = { loaded: a, bare: b };
    }
    const p95 = (rounds, k = "total") => rounds.map((keys) => pct(keys.map((x) => x[k]), 95));
    const both = (what, k) => {
      const a = p95(after, k);
      const b = p95(fresh, k);
      console.log(`  ${what}: after ${ms(median(a))} (${a.map((x) => x.toFixed(0)).join(", ")}), fresh ${ms(median(b))}` +
        ` (${b.map((x) => x.toFixed(0)).join(", ")})`);
      return [a, b];
    };
    console.log(`Typing in a fifth chat after ${CHATS} answers of ${(sizes[0] / 1048576).toFixed(1)} MB streamed by the agent` +
      ` (${pieces.length} pieces each), against a fresh window; ${ROUNDS} rounds of ${KEYS} keys, p95 per round:`);
    const [a, b] = both("key to paint", "total");
    both("key to the frame's start", "before");
    both("the frame itself", "frame");
    const ratios = a.map((x, i) => x / b[i]);
    console.log(`  ratio of p95, per round: min ${Math.min(...ratios).toFixed(2)}×, median ${median(ratios).toFixed(2)}×`);
    console.log(`  elements in the page: after ${seen.loaded.nodes}, fresh ${seen.bare.nodes}; kept apart from the page for chats` +
      ` shown before: ${seen.loaded.kept} elements in ${seen.loaded.stores} chats (fresh: ${seen.bare.kept})`);
  } finally {
    for (const app of apps) await app.stop();
    await fake.close();
    claude.remove();
  }
}

main();
