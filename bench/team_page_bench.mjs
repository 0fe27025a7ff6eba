// What the Team mode panel costs the page while a job runs: the script time of each "team" event for a
// job of ten working tasks, three events a second, beside the floor measured in the same window and run:
// the same panel with only its one-second clock running. Also says whether any row moved. Runs the real
// program through the page test harness (node bench/team_page_bench.mjs; CORVELLA_BUILD picks the build
// folder); it prints figures and never fails because the machine is slow.
import { inPage, startApp, waitFor } from "../tests/pages/harness.mjs";

const TASKS = 10;
const SECONDS = 10;
const EVERY = 333;
// The page's clock counts whole milliseconds: each event and each tick is timed as the mean of this many
// in a row. Each of them must do the work of a real one: every event is a new snapshot seen EVERY ms after
// the one before, every tick sees the clock a second on, so that each writes what a real one would
// (a tick repeated at the same instant would find every clock already showing its second).
const REPEAT = 300;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : NaN;
};
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : NaN;
};
const ms = (x) => `${x.toFixed(3)} ms`;

// Runs fn(r) for r = 0 .. repeat-1, each seeing Date.now() r * step ms on, and answers the mean script
// time of one, the page's own reactions to it in that task included: the mutation observers and
// promise jobs it set off run before the awaited end.
const timed = `window.__timed = async (repeat, step, fn) => {
  const real = Date.now;
  const t0 = performance.now();
  try {
    for (let r = 0; r < repeat; r++) {
      Date.now = () => real.call(Date) + r * step;
      fn(r);
    }
  } finally {
    Date.now = real;
  }
  await null;
  return (performance.now() - t0) / repeat;
}; return true;`;

// Times every one-second interval set from now on: the panel's clock is the only one while it runs.
const timeClock = `(repeat) => {
  window.__ticks = [];
  const set = window.setInterval;
  window.setInterval = (fn, period, ...rest) => set((...a) => {
    if (period !== 1000) return fn(...a);
    window.__timed(repeat, 1000, () => fn(...a)).then((t) => window.__ticks.push(t));
  }, period, ...rest);
  return true;
}`;

const run = `async (tasks, seconds, every, withEvents, repeat) => {
  const I = window.__CORVELLA_INTERNALS__;
  const now = Date.now();
  const task = (i, k) => ({ id: "t" + i, title: "Task number " + i, brief: "Do part " + i + " of the job.", files: ["src/f" + i + ".cc"],
    depends_on: i ? ["t" + (i - 1)] : [], tier: ["think", "code", "quick"][i % 3], check: i % 2 ? "tests" : null,
    status: k % 2 && i % 3 === 0 ? "checking" : "working", company: ["claude", "codex", "gemini"][i % 3],
    model: ["claude-sonnet-5", "gpt-5.5-codex", "gemini-3-pro"][i % 3], paid: i % 4 === 0, tin: 1000 * k + i * 37, tout: 300 * k,
    usd: 0.01 * k, started: now - 5000 - i * 1000, ended: 0, note: k ? "Round " + k + ": wrote " + (k * 3) + " lines" : "",
    pane: "team:bench:t" + i, branch: "corvella/team-bench-0000/t" + i, worktree: "", moved: [], fix: false, round: 0 });
  const job = (k) => JSON.stringify({ job: { id: "bench", text: "A big job of ten parts", folder: "/tmp/bench", branch: "main",
    state: "running", error: "", tasks: Array.from({ length: tasks }, (_, i) => task(i, k)),
    roles: { planner: { n: 1, tin: 5000, tout: 900, usd: 0 } }, checks: k, verdict: "", notes: ["note " + k], merged: [], now: Date.now() } });
  I.deliver("team", job(0), null);
  const boxes = () => [...document.querySelectorAll('.team-card[data-job="bench"] .team-task')]
    .map((r) => [r, ...r.children].map((x) => [x.offsetLeft, x.offsetTop, x.offsetWidth, x.offsetHeight].join()).join("|"));
  const before = boxes();
  window.__ticks.length = 0;
  const events = [];
  const layouts = [];
  const reads = [];
  await new Promise((done) => {
    let k = 0;
    const end = Date.now() + seconds * 1000;
    const next = async () => {
      if (Date.now() >= end) return done();
      if (withEvents) {
        const texts = Array.from({ length: repeat }, () => job(++k));
        events.push(await window.__timed(repeat, every, (r) => I.deliver("team", texts[r], null)));
        // The shell reads each event's text before any listener sees it: this much of an event is
        // not the panel's to save.
        reads.push(await window.__timed(repeat, every, (r) => JSON.parse(texts[r])));
        const t1 = performance.now();
        document.querySelector('.team-card[data-job="bench"]').getBoundingClientRect();
        layouts.push(performance.now() - t1);
      }
      setTimeout(next, every);
    };
    next();
  });
  const after = boxes();
  return { events, layouts, reads, ticks: [...window.__ticks], rows: before.length, moved: before.filter((b, i) => b !== after[i]).length };
}`;

const app = await startApp();
try {
  await waitFor(() => app.client.executeScript("return typeof showTeam === 'function' && !!view", []), { what: "the page", timeout: 30000 });
  await app.client.executeScript(timed, []);
  await inPage(app.client, timeClock, REPEAT);
  await inPage(app.client, "() => showTeam()");
  const floor = await inPage(app.client, run, TASKS, SECONDS, EVERY, false, REPEAT);
  const loaded = await inPage(app.client, run, TASKS, SECONDS, EVERY, true, REPEAT);
  const tick = median(floor.ticks);
  const event = median(loaded.events);
  const per = (xs) => xs.reduce((a, b) => a + b, 0) / SECONDS;
  console.log(`team panel, ${TASKS} working tasks, ${SECONDS} s each phase`);
  console.log(`  floor, clock only: ${floor.ticks.length} ticks, median ${ms(tick)}, p95 ${ms(pct(floor.ticks, 95))} per tick; ${ms(per(floor.ticks))} script per second`);
  console.log(`  with events: ${loaded.events.length} events, median ${ms(event)}, p95 ${ms(pct(loaded.events, 95))} script per event; ` +
    `style and layout after it median ${ms(median(loaded.layouts))}`);
  console.log(`    of which reading the event's text (JSON.parse of the snapshot): median ${ms(median(loaded.reads))}; ` +
    `the panel's own part: median ${ms(median(loaded.events.map((x, i) => x - loaded.reads[i])))}`);
  console.log(`  clock beside the events: median ${ms(median(loaded.ticks))} per tick; ` +
    `${ms(per(loaded.events) + per(loaded.ticks))} script per second`);
  console.log(`  one event against one clock tick: ${(event / tick).toFixed(2)}x (aim: within 1.5x)`);
  console.log(`  rows moved: ${floor.moved} of ${floor.rows} with the clock, ${loaded.moved} of ${loaded.rows} with the events`);
} finally {
  await app.stop();
}
