// 400 skill files of 100 kB (40 MB) put in 1's data folder, until every one is in place on 2, beside
// rsync of the same skills folder to an rsync daemon in 2's namespace over the same link, in turn in one
// run; each round adds 400 new files to the folder. Run as `node bench/sync_files_bench.mjs [BUILD]` (as
// root); it prints figures and never fails because the machine is slow.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.CORVELLA_TEST_HELPERS ??= path.join(process.argv[2] ?? path.join(here, "..", "build"), "tests");
const { findTool, pairedLists, startTailnet, tailnetMissing, tools } = await import("../tests/peers/tailnet.mjs");

const ROUNDS = 3;
const FILES = 400;
const SIZE = 100_000;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const rel = (round, k) => path.join("skills", `r${round}-s${k}`, "SKILL.md");

const rsync = findTool("rsync");
const missing = tailnetMissing || (!rsync && "rsync is not installed");
if (missing) {
  console.log(`sync_files_bench: not run: ${missing}`);
} else {
  const net = await startTailnet("sync-files-bench", ["pc-1", "pc-2"], { files: pairedLists(2, [[1, 2]]) });
  const [one, two] = net.nodes;
  const target = net.rsyncDaemon(two, path.join(two.dirs.root, "rsync-target"), rsync);
  const inOne = (...args) => execFileSync(tools.nsenter, [`--net=/proc/${one.session.pid}/ns/net`, ...args],
    { timeout: 120000 });
  // Files of the round in place on 2 at their whole size.
  const arrived = (round) => {
    for (let k = 0; k < FILES; ++k) {
      try {
        if (statSync(path.join(two.dirs.data, rel(round, k))).size !== SIZE) return false;
      } catch {
        return false;
      }
    }
    return true;
  };
  try {
    await sleep(500);
    const ours = [], theirs = [];
    // Round 0 warms both up and is not counted.
    for (let round = 0; round <= ROUNDS; ++round) {
      for (let k = 0; k < FILES; ++k) {
        const file = path.join(one.dirs.data, rel(round, k));
        mkdirSync(path.dirname(file), { recursive: true });
        // Text that does not compress, as a skill's pictures or data would not.
        writeFileSync(file, randomBytes(SIZE * 3 / 4).toString("base64"));
      }
      let start = performance.now();
      const asked = await one.session.call("sync_now");
      if (asked.ok !== null) throw new Error(`sync_now: ${JSON.stringify(asked)}`);
      while (!arrived(round)) await sleep(10);
      const sync = performance.now() - start;
      start = performance.now();
      inOne(rsync, "-a", `${path.join(one.dirs.data, "skills")}/`, target);
      const copy = performance.now() - start;
      if (round > 0) {
        ours.push(sync);
        theirs.push(copy);
      }
    }
    const m = median(ours), r = median(theirs);
    console.log(`sync_files_bench: ${FILES} skill files of ${SIZE / 1000} kB: sync ${m.toFixed(0)} ms, rsync ` +
      `${r.toFixed(0)} ms, ${(m / r).toFixed(2)}x (aim: within 2x), rounds ${JSON.stringify(ours.map(Math.round))} ` +
      `against ${JSON.stringify(theirs.map(Math.round))}`);
  } finally {
    await net.end();
  }
}
