// How long joining the other app's newest messages into a long chat takes: a chat of 2,000 messages shown,
// the newest 40 read back from the other app with one new exchange at the end. The floor, measured in the
// same page and in alternating rounds, is a JSON.parse(JSON.stringify(...)) copy of the same chat. Runs
// the real program through the page test harness (node bench/join_bench.mjs; CORVELLA_BUILD picks the
// build folder). It prints figures and never fails because the machine is slow.
import { inPage, startApp, waitFor } from "../tests/pages/harness.mjs";

const ROUNDS = 20;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const ms = (x) => `${x.toFixed(3)} ms`;

const app = await startApp();
try {
  await waitFor(() => app.client.executeScript("return typeof all === 'function' && !!view && typeof joinNewest === 'function'", []),
    { timeout: 30000, what: "the page" });
  const got = await inPage(app.client, `(rounds) => {
    const E = [];
    for (let i = 0; i < 1000; i++) {
      E.push({ role: "user", text: i % 7 === 0 ? "yes" : "Question " + i + " about the part of the code we are changing" });
      E.push({ role: "assistant", text: "An answer of a few lines. ".repeat(20) + i, who: "Claude Sonnet", used: { kind: "claude" } });
    }
    const F = JSON.parse(JSON.stringify(E.slice(-38)));
    F.push({ role: "user", text: "And one more thing" }, { role: "assistant", text: "Written in the other app." });
    const join = [];
    const copy = [];
    let n = 0;
    // The page's clock ticks in whole milliseconds: each figure is the mean of REPS calls.
    const REPS = 50;
    for (let i = 0; i < rounds; i++) {
      let t0 = performance.now();
      for (let r = 0; r < REPS; r++) n += joinNewest(E, F).length;
      join.push((performance.now() - t0) / REPS);
      t0 = performance.now();
      for (let r = 0; r < REPS; r++) n += JSON.parse(JSON.stringify(E)).length;
      copy.push((performance.now() - t0) / REPS);
    }
    return { join, copy, n };
  }`, ROUNDS);
  const f = median(got.copy);
  const j = median(got.join);
  console.log(`floor, a JSON copy of the 2,000-message chat: median ${ms(f)} (min ${ms(Math.min(...got.copy))})`);
  console.log(`joinNewest with a 40-message read: median ${ms(j)} (min ${ms(Math.min(...got.join))}), ${(j / f).toFixed(2)}x the floor (aim: within 2x)`);
} finally {
  await app.stop();
}
