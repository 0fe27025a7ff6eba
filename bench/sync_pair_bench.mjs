// What a newly paired computer waits for, on two real `corvella-cmd --session` instances in network
// namespaces of their own, each beside rsync of the same bytes over the same link to an empty folder, in
// turn in one run: 2,000 chats, clocked from the end of A's own save (which pokes B) until B's chats.json
// holds them all; a chat list of about 28 MB the same way; and 5,000 skill files of 4 kB, from A's
// `sync_now` until every one is in place on B. Each round pairs two fresh computers for each workload,
// times the sync, then rsync of what A holds. Run as `node bench/sync_pair_bench.mjs [BUILD]` (as root);
// it prints figures and never fails because the machine is slow.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Worker } from "node:worker_threads";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.CORVELLA_TEST_HELPERS ??= path.join(process.argv[2] ?? path.join(here, "..", "build"), "tests");
const { findTool, pairedLists, startTailnet, tailnetMissing, tools } = await import("../tests/peers/tailnet.mjs");

const ROUNDS = 3;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const chatList = (count, messages, words) => Array.from({ length: count }, (_, c) => ({ id: `c${c}`,
  title: `Chat ${c}`, panes: [{ id: `p${c}`, pick: { kind: "claude" }, messages: Array.from({ length: messages },
    (__, m) => ({ id: `c${c}-m${m}`, role: m % 2 ? "assistant" : "user",
      text: `Message ${m} of chat ${c}: ${"words of a reply ".repeat(words)}` })) }] }));
const skill = (k) => path.join("skills", `s${k}`, "SKILL.md");
const FILES = 5000;
const SIZE = 4000;

// Each workload: how to put it on A and start the clock, when B holds it all, and what rsync copies.
const workloads = [
  { name: "2,000 chats", list: chatList(2000, 20, 8) },
  { name: "the 28 MB chat list", list: chatList(2000, 40, 16) },
  { name: "5,000 files of 4 kB", files: true },
].map((w) => ({ ...w, ours: [], theirs: [], bytes: 0 }));

const rsync = findTool("rsync");
const missing = tailnetMissing || (!rsync && "rsync is not installed");
if (missing) {
  console.log(`sync_pair_bench: not run: ${missing}`);
} else {
  for (let round = 0; round < ROUNDS; ++round) {
    for (const [w, work] of workloads.entries()) {
      const net = await startTailnet(`sync-pair-${round}-${w}`, ["pc-1", "pc-2"], { files: pairedLists(2, [[1, 2]]) });
      const [a, b] = net.nodes;
      const inA = (...args) => execFileSync(tools.nsenter, [`--net=/proc/${a.session.pid}/ns/net`, ...args],
        { timeout: 120000 });
      try {
        await sleep(500);
        // B's chats.json is looked at every few milliseconds, and a version not seen before is read and
        // counted on a thread of its own: a 28 MB list takes longer to parse than B takes to write its
        // next one, and the looking must not wait for it. B holds them all from the moment the version
        // that holds them all was first seen.
        const file = path.join(b.dirs.data, "chats.json");
        const identity = ({ ino, mtimeMs, size }) => `${ino}:${mtimeMs}:${size}`;
        const counter = new Worker(`
          const { parentPort } = require("node:worker_threads");
          const fs = require("node:fs");
          parentPort.on("message", (file) => {
            let fd = -1;
            try {
              fd = fs.openSync(file, "r");
              const st = fs.fstatSync(fd);
              const at = performance.timeOrigin + performance.now();
              const held = JSON.parse(fs.readFileSync(fd, "utf8")).length;
              parentPort.postMessage({ id: \`\${st.ino}:\${st.mtimeMs}:\${st.size}\`, at, held });
            } catch {
              parentPort.postMessage({ id: "", at: 0, held: -1 });
            } finally {
              if (fd >= 0) fs.closeSync(fd);
            }
          });`, { eval: true });
        const firstSeen = new Map();
        let counting = false, counted = new Set();
        counter.on("message", (m) => {
          counting = false;
          if (m.id) counted.add(m.id);
          if (m.held >= want && heldAt === null) heldAt = firstSeen.get(m.id) ?? m.at - performance.timeOrigin;
        });
        let want = Infinity, heldAt = null;
        const look = () => {
          try {
            const now = identity(statSync(file));
            if (!firstSeen.has(now)) firstSeen.set(now, performance.now());
            if (!counting && !counted.has(now)) {
              counting = true;
              counter.postMessage(file);
            }
          } catch { /* not there yet */ }
        };
        const arrived = () => {
          for (let k = FILES - 1; k >= 0; --k) {
            try {
              if (statSync(path.join(b.dirs.data, skill(k))).size !== SIZE) return false;
            } catch {
              return false;
            }
          }
          return true;
        };
        const ours = async () => {
          if (work.files) {
            for (let k = 0; k < FILES; ++k) {
              const file = path.join(a.dirs.data, skill(k));
              mkdirSync(path.dirname(file), { recursive: true });
              writeFileSync(file, randomBytes(SIZE * 3 / 4).toString("base64"));
            }
            work.bytes = FILES * SIZE;
            const start = performance.now();
            const asked = await a.session.call("sync_now");
            if (asked.ok !== null) throw new Error(`sync_now: ${JSON.stringify(asked)}`);
            while (!arrived()) await sleep(10);
            return performance.now() - start;
          }
          const saved = await a.session.call("save", { chats: work.list, last: null, trio: null });
          if (saved.ok !== null) throw new Error(`save: ${JSON.stringify(saved)}`);
          const start = performance.now();
          want = work.list.length;
          while (heldAt === null) {
            look();
            await sleep(5);
          }
          work.bytes = statSync(path.join(a.dirs.data, "chats.json")).size;
          return heldAt - start;
        };
        const theirs = () => {
          const target = net.rsyncDaemon(b, path.join(b.dirs.root, "rsync-target"), rsync);
          // The daemon answers once it listens.
          for (let tries = 0; ; ++tries) {
            try {
              inA(rsync, "--list-only", target);
              break;
            } catch (e) {
              if (tries > 100) throw e;
              execFileSync("sleep", ["0.05"]);
            }
          }
          // The list and the change index as A keeps it, whichever form that takes. The index's files are
          // copied as they stand first: A folds the store's log into its file when it likes, and a log cut
          // back while rsync reads it fails the copy. Read to their end rather than copied by size: a copy
          // by size of a log cut back meanwhile waits for bytes that never come.
          const still = path.join(a.dirs.root, "rsync-source");
          mkdirSync(still, { recursive: true });
          const index = readdirSync(path.join(a.dirs.data, "sync")).filter((f) => /^index/.test(f)).map((f) => {
            writeFileSync(path.join(still, f), readFileSync(path.join(a.dirs.data, "sync", f)));
            return path.join(still, f);
          });
          const what = work.files ? [`${path.join(a.dirs.data, "skills")}/`]
            : [path.join(a.dirs.data, "chats.json"), ...index];
          const start = performance.now();
          inA(rsync, "-a", ...what, target);
          return performance.now() - start;
        };
        // rsync copies what A holds, so each round times ours first and rsync right after, on the same link.
        try {
          work.ours.push(await ours());
        } finally {
          await counter.terminate();
        }
        work.theirs.push(theirs());
      } finally {
        await net.end();
      }
    }
  }
  for (const work of workloads) {
    const m = median(work.ours), r = median(work.theirs);
    console.log(`sync_pair_bench: ${work.name} (${(work.bytes / 1e6).toFixed(1)} MB) to a newly paired computer: ` +
      `sync ${m.toFixed(0)} ms, rsync ${r.toFixed(0)} ms, ${(m / r).toFixed(2)}x, min ${(Math.min(...work.ours) /
      Math.min(...work.theirs)).toFixed(2)}x, rounds ${JSON.stringify(work.ours.map(Math.round))} against ` +
      `${JSON.stringify(work.theirs.map(Math.round))}`);
  }
}
