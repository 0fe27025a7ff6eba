// Escape pressed twice while Buzz speaks, to the speakers falling silent, beside voice_hush sent at the
// same point of the same line in the same session: Buzz's runs in a chat that is still answering each
// say two lines, on a private Xvfb (xdotool presses the key) and PulseAudio server whose null sink's
// monitor is read as it fills. The figures are the time from the second press (xdotool started) and from
// sending voice_hush to the last sound. Aim: Escape within the hush's time plus 45 ms (one 30 ms look
// and a press). Runs through corvella-cmd --session (node bench/escape_bench.mjs [build folder]). It
// prints figures and never fails because the machine is slow: only a program that cannot start fails.
import { closeSync, existsSync, openSync, readSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.CORVELLA_TEST_HELPERS ??= path.join(process.argv[2] ?? path.join(here, "..", "build"), "tests");
const { claudeMissing, notBuilt } = await import("../tests/peers/session.mjs");
const { soundMissing } = await import("../tests/peers/pulse.mjs");
const { keysMissing, lineEnd, press, speakBoth, speakLines, startSpeakingSession } = await import("../tests/peers/buzz_speaking.mjs");

const ROUNDS = 5;
const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

const skipped = notBuilt || claudeMissing || soundMissing || keysMissing;
if (skipped) {
  console.log(`escape_bench: skipped (${skipped})`);
  process.exit(0);
}

// Reads the monitor's recording as it grows, every 2 ms: the moment the last loud frame was read.
function listen(file) {
  let fd, timer, lastLoud = 0;
  const buffer = Buffer.alloc(1 << 16);
  const look = () => {
    if (fd === undefined && existsSync(file)) fd = openSync(file, "r");
    if (fd === undefined) return;
    for (let n; (n = readSync(fd, buffer, 0, buffer.length, null)) > 0;) {
      for (let i = 0; i + 1 < n; i += 2) {
        if (Math.abs(buffer.readInt16LE(i)) > 250) {
          lastLoud = Date.now();
          break;
        }
      }
    }
  };
  timer = setInterval(look, 2);
  return {
    lastLoud: () => lastLoud,
    stop() {
      clearInterval(timer);
      if (fd !== undefined) closeSync(fd);
    },
  };
}

const run = await startSpeakingSession("escape-bench", { answerMs: 600000 });
const monitor = listen(run.pulse.played);
try {
  const { s, display } = run;
  const escape = [], hush = [];
  await speakBoth(s);  // opens the speakers' stream, which stays open between the rounds
  for (let round = 0; round < 2 * ROUNDS; round++) {
    const start = await speakLines(s);
    let sent;
    // Both kinds of round press once, so that the hush's rounds carry the same load.
    const first = await press(display);
    await sleep(300 - (Date.now() - first));
    if (round % 2 === 0) {
      sent = await press(display);
    } else {
      await sleep(Math.max(0, first + 300 + 40 - Date.now()));  // where the second press would be down
      sent = Date.now();
      s.send("voice_hush");
    }
    await lineEnd(s, start);
    await sleep(500);
    (round % 2 === 0 ? escape : hush).push(monitor.lastLoud() - sent);
    await sleep(700);  // the watch ends before the next run
  }
  await s.call("stop", { pane: "c1" });
  await s.end();
  const f = (x) => `${x.toFixed(0)} ms`;
  console.log(`escape_bench: ${ROUNDS} rounds each, to the last sound: Escape's second press median ` +
    `${f(median(escape))}, worst ${f(Math.max(...escape))}; voice_hush median ${f(median(hush))}, worst ` +
    `${f(Math.max(...hush))} (aim: Escape within the hush plus 45 ms)`);
} finally {
  monitor.stop();
  await run.stop();
}
