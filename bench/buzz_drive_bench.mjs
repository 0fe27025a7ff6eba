// One Buzz step in Drive, on the road the user waits on: Buzz's own Claude Code streams a click line from
// the loopback fake, the line runs while the model is still writing, and the click reaches an xev window
// on a private Xvfb. The figure is the time from the moment the fake sent the click's piece to the click
// at the X server, beside the fake's own time from the request to sending that piece, in the same runs.
// Aim: the click within 150 ms of its piece. Runs through corvella-cmd --session (node
// bench/buzz_drive_bench.mjs [build folder]). It prints figures and never fails because the machine is
// slow: only a program that cannot start fails.
import { execFile, spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { startModelServer } from "../tests/fakes/model_server.mjs";
import { kill, startDisplay, waitFor } from "../tests/pages/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.CORVELLA_TEST_HELPERS ??= path.join(process.argv[2] ?? path.join(here, "..", "build"), "tests");
const { claudeMissing, claudeVia, cmdDirs, cmdEnv, notBuilt, startSession } = await import("../tests/peers/session.mjs");

const RUNS = 5;
const PIECE_MS = 400;
const run = promisify(execFile);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

if (notBuilt || claudeMissing) {
  console.log(`buzz_drive_bench: skipped (${notBuilt || claudeMissing})`);
  process.exit(0);
}

// Each run clicks its own point, so that each request is told apart by what only it holds.
const point = (i) => [200 + 40 * i, 300];
const turns = [];
for (let i = RUNS; i >= 0; i--) {
  const [x, y] = point(i);
  turns.push({ match: { body_contains: `1. click ${x} ${y}` }, text: ["done"] });
  turns.push({ match: { body_contains: `Task: Click number ${i} ` }, text: [`click ${x} ${y} "Spot"\n`, "say \"Clicking\""],
    piece_delay_ms: PIECE_MS });
}

const fake = await startModelServer({ script: { turns } });
const screen = await startDisplay();
const xev = spawn("xev", ["-display", `:${screen.display}`, "-geometry", "1280x900+0+0", "-event", "button"],
  { detached: true, stdio: ["ignore", "pipe", "ignore"] });
const clicks = [];
xev.stdout.setEncoding("utf8").on("data", (t) => {
  for (const _ of t.matchAll(/^ButtonPress event/gm)) clicks.push(Date.now());
});
try {
  await waitFor(async () => {
    try {
      await run("xdotool", ["search", "--name", "Event Tester"], { env: { ...process.env, DISPLAY: `:${screen.display}` } });
      return true;
    } catch {
      return false;
    }
  }, { what: "the xev window" });
  const dirs = cmdDirs("buzz-drive-bench", { more: ["bin"] });
  const { CORVELLA_HIDDEN: _, ...env } = cmdEnv(dirs, { ...claudeVia(fake, dirs.bin), DISPLAY: `:${screen.display}` });
  const s = startSession({ env, ms: 120000 });
  await s.call("screen_set", { pane: "bench", on: true, mode: "drive" });

  // Run 0 takes the Drive card's yes and starts Buzz's process; the measured runs come after it.
  const from = s.lines.length;
  s.send("buzz_run", { pane: "bench", task: "Click number 0 " });
  const card = await s.find((l) => l.event === "reply" && l.payload.news?.change?.state === "waiting", "the Drive card",
    { from, ms: 90000 });
  await s.call("decide", { id: card.payload.news.change.id, answer: "yes" });
  await s.until((l) => l.answer === "buzz_run", "the first run's answer", { from, ms: 90000 });

  const toClick = [];
  const fakeTime = [];
  for (let i = 1; i <= RUNS; i++) {
    const before = clicks.length;
    const answer = await s.call("buzz_run", { pane: "bench", task: `Click number ${i} ` }, { ms: 90000 });
    if (!answer.ok) throw new Error(`run ${i}: ${JSON.stringify(answer)}`);
    await waitFor(() => clicks.length > before, { what: `the click of run ${i}`, timeout: 5000 });
    const asked = fake.requests().find((r) => JSON.stringify(r.body ?? "").includes(`Task: Click number ${i} `));
    const pieceLeft = asked.sent[2];
    toClick.push(clicks[before] - pieceLeft);
    fakeTime.push(pieceLeft - asked.time);
  }
  await s.end();
  const f = (x) => `${x.toFixed(1)} ms`;
  console.log(`Buzz step in Drive, ${RUNS} runs: from the click's piece leaving the fake to the click at the X server ` +
    `median ${f(median(toClick))}, worst ${f(Math.max(...toClick))} (aim: within 150 ms); the fake's own time from ` +
    `the request to that piece median ${f(median(fakeTime))} (${PIECE_MS} ms between its stream events)`);
} finally {
  await kill(xev);
  await screen.stop();
  await fake.close();
}
