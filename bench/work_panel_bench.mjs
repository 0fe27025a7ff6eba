// How the Work panel weighs on a streamed answer: one answer of 300 tool calls, each opened, fed output
// and finished, with text between them, streamed into a fresh chat with the panel closed and then open
// on its Tasks tab, in the same window and run. Prints the longest frame of each and never fails because
// the machine is slow (node bench/work_panel_bench.mjs; CORVELLA_BUILD picks the build folder).
import { inPage, startApp, waitFor } from "../tests/pages/harness.mjs";

const RUNS = 3;
const CALLS = 300;
const PER_FRAME = 12;

const fakeAsk = `() => {
  window.__asks = [];
  window.corvella.ask = (pane) => {
    window.__asks.push({ pane });
    return new Promise((resolve) => window.__CORVELLA_INTERNALS__.listen("reply", ({ payload }) => {
      if (payload && payload.pane === pane && "end" in payload) resolve(payload.end);
    }));
  };
  return true;
}`;

// Streams the answer, one batch of news a frame, and gives the longest gap between frames.
const stream = `async (calls, perFrame, open) => {
  const I = window.__CORVELLA_INTERNALS__;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  window.__asks = [];
  fresh(view);
  view.text.value = "Do three hundred things";
  send(view);
  const pane = window.__asks[0].pane;
  W.toggle(view, open);
  if (open) W.openTab(view, "tasks");
  const kinds = ["read", "find", "run", "edit", "list", "web"];
  const wire = [];
  for (let i = 0; i < calls; i++) {
    const id = "call" + i;
    wire.push({ text: "Now step " + i + ". " });
    wire.push({ tool: { id, kind: kinds[i % kinds.length], name: "tool_" + i, input: "src/file_" + i + ".cc", state: "run" } });
    wire.push({ tool: { id, more: ("line " + i + " of the output\\n").repeat(20) } });
    wire.push({ tool: { id, state: i % 17 ? "done" : "failed" } });
  }
  const items = wire.map((news) => JSON.stringify({ pane, news }));
  const gaps = [];
  let before = null;
  let running = true;
  const tick = (t) => {
    if (before !== null) gaps.push(t - before);
    before = t;
    if (running) requestAnimationFrame(tick);
  };
  await frame();
  requestAnimationFrame(tick);
  await frame();
  const t0 = performance.now();
  for (let i = 0; i < items.length; i += perFrame) {
    for (const it of items.slice(i, i + perFrame)) I.deliver("reply", it, null);
    await frame();
  }
  await frame();
  await frame();
  running = false;
  const total = performance.now() - t0;
  I.deliver("reply", JSON.stringify({ pane, end: {} }), null);
  W.toggle(view, false);
  return { longest: Math.max(0, ...gaps), total, frames: gaps.length };
}`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await startApp();
try {
  await waitFor(() => app.client.executeScript("return typeof all === 'function' && !!view && !!view.work", []),
    { what: "the first chat", timeout: 20000 });
  await inPage(app.client, fakeAsk);
  const closed = [];
  const open = [];
  for (let r = 0; r < RUNS; r++) {
    closed.push(await inPage(app.client, stream, CALLS, PER_FRAME, false));
    open.push(await inPage(app.client, stream, CALLS, PER_FRAME, true));
  }
  const show = (name, runs) => {
    const longest = median(runs.map((x) => x.longest));
    const total = median(runs.map((x) => x.total));
    console.log(`${name}: longest frame ${longest.toFixed(1)} ms (median of ${RUNS}), whole stream ${total.toFixed(0)} ms`);
    return longest;
  };
  const c = show("panel closed (floor)", closed);
  const o = show("panel open on Tasks ", open);
  console.log(`open / closed: ${(o / c).toFixed(2)}x (aim: at most 1.5x)`);
} finally {
  await app.stop();
}
