// 400 chats of 20 messages saved on A, until every one is in B's chats.json, beside rsync of A's
// chats.json and sync/index.json to an rsync daemon in B's namespace over the same link, in turn in one
// run; each round adds 400 new chats to the list A saves. Run as `node bench/sync_chats_bench.mjs [BUILD]` (as
// root); it prints figures and never fails because the machine is slow.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.CORVELLA_TEST_HELPERS ??= path.join(process.argv[2] ?? path.join(here, "..", "build"), "tests");
const { findTool, pairedLists, startTailnet, tailnetMissing, tools } = await import("../tests/peers/tailnet.mjs");

const ROUNDS = 5;
const CHATS = 400;
const MESSAGES = 20;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const chats = (round) => Array.from({ length: CHATS }, (_, c) => ({ id: `r${round}-c${c}`, title: `Chat ${c}`,
  panes: [{ id: `p${c}`, pick: { kind: "claude" }, messages: Array.from({ length: MESSAGES }, (__, m) => ({
    id: `r${round}-c${c}-m${m}`, role: m % 2 ? "assistant" : "user",
    text: `Message ${m} of chat ${c} in round ${round}: ${"words of a reply ".repeat(8)}` })) }] }));

const rsync = findTool("rsync");
const missing = tailnetMissing || (!rsync && "rsync is not installed");
if (missing) {
  console.log(`sync_chats_bench: not run: ${missing}`);
} else {
  const net = await startTailnet("sync-chats-bench", ["pc-1", "pc-2"], { files: pairedLists(2, [[1, 2]]) });
  const [a, b] = net.nodes;
  const target = net.rsyncDaemon(b, path.join(b.dirs.root, "rsync-target"), rsync);
  const inA = (...args) => execFileSync(tools.nsenter, [`--net=/proc/${a.session.pid}/ns/net`, ...args],
    { timeout: 60000 });
  const count = () => {
    try { return JSON.parse(readFileSync(path.join(b.dirs.data, "chats.json"), "utf8")).length; } catch { return -1; }
  };
  try {
    await sleep(500);
    const ours = [], theirs = [], saves = [];
    let had = count();
    if (had < 0) had = 0;
    for (let round = 0; round < ROUNDS + 1; ++round) {
      // Every round saves all the chats of the rounds before it as well, so the list grows as a user's does.
      const all = [];
      for (let r = round; r >= 0; --r) all.push(...chats(r));
      let start = performance.now();
      const saved = await a.session.call("save", { chats: all, last: null, trio: null });
      if (saved.ok !== null) throw new Error(`save: ${JSON.stringify(saved)}`);
      const save = performance.now() - start;
      const want = had + CHATS;
      while (count() < want) await sleep(5);
      const sync = performance.now() - start;
      had = want;
      // A's index.json may be replaced while rsync reads it (A takes B's copies of its changes back): rsync
      // then gives up on that file, and the copy is timed again.
      let copy = NaN;
      for (let tries = 0; tries < 3 && Number.isNaN(copy); ++tries) {
        start = performance.now();
        try {
          inA(rsync, "-a", path.join(a.dirs.data, "chats.json"), path.join(a.dirs.data, "sync", "index.json"),
            target);
          copy = performance.now() - start;
        } catch (e) {
          console.log(`sync_chats_bench: rsync failed (${e.status}): ${String(e.stderr ?? "").trim()}`);
        }
      }
      if (round > 0) {
        ours.push(sync);
        if (!Number.isNaN(copy)) theirs.push(copy);
        saves.push(save);
      }
    }
    const m = median(ours), r = median(theirs);
    console.log(`sync_chats_bench: ${CHATS} chats of ${MESSAGES} messages: sync ${m.toFixed(0)} ms, rsync ` +
      `${r.toFixed(0)} ms, ${(m / r).toFixed(2)}x (aim: within 4x), rounds ${JSON.stringify(ours.map(Math.round))} ` +
      `against ${JSON.stringify(theirs.map(Math.round))}; ` +
      `the save on A takes ${median(saves).toFixed(0)} ms of the sync`);
  } finally {
    await net.end();
  }
}
