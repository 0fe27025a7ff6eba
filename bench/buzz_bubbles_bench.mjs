// What placing Buzz's step bubbles costs the bubble page: 40 bubbles at 8 spots (so that most of them
// are pushed down under others), placed again and again in the real bubble window, beside the floor
// measured in the same page and run: the same 40 elements measured and put at their spots without the
// overlap pass. Before each pass the bubbles' text changes size, so that every pass lays them out anew.
// Runs the real program through the page test harness (node bench/buzz_bubbles_bench.mjs;
// CORVELLA_BUILD picks the build folder); it prints figures and never fails because the machine is slow.
import { deliver, inPage, mappedWindows, startApp, waitFor } from "../tests/pages/harness.mjs";

const BUBBLES = 40;
const SPOTS = 8;
const RUNS = 400;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : NaN;
};
const ms = (x) => `${x.toFixed(3)} ms`;

// The page's clock counts in coarse steps: each figure is the mean of 20 passes in a row.
const TIMED = `(runs, floor) => {
  window.BuzzPage.call = () => Promise.resolve(null);
  const layer = document.querySelector(".layer");
  const bubbles = [...layer.querySelectorAll(".bubble")];
  const spots = window.placed.map((p) => [p.tx, p.ty]);
  const bare = () => {
    const sizes = bubbles.map((b) => [b.offsetWidth, b.offsetHeight]);
    bubbles.forEach((b, i) => {
      b.style.left = (spots[i][0] + 16) + "px";
      b.style.top = (spots[i][1] + 16) + "px";
      b.dataset.w = sizes[i][0];
    });
  };
  const out = [];
  for (let r = 0; r < runs; r += 20) {
    const start = performance.now();
    for (let k = 0; k < 20; k++) {
      layer.style.fontSize = (r + k) % 2 ? "14.5px" : "14px";
      if (floor) bare(); else window.Bubbles.place();
    }
    out.push((performance.now() - start) / 20);
  }
  layer.style.fontSize = "";
  return out;
}`;

const app = await startApp();
try {
  const { client } = app;
  await waitFor(() => client.executeScript("return typeof setScreen === 'function' && !!view", []), { what: "the first chat" });
  await inPage(client, "() => setScreen(view, true, 'guide')");
  await waitFor(async () => (await mappedWindows(app.display, "Buzz")).length === 2, { what: "the Buzz windows" });
  const { handle } = await client.createWindow("window");
  await client.switchToWindow(handle);
  await waitFor(() => client.executeScript("return !!window.Bubbles && document.readyState === 'complete'", []), { what: "the bubble page" });
  const list = Array.from({ length: BUBBLES }, (_, i) => ({
    id: i + 1, n: i + 1, text: `Step ${i + 1}: ${"click the button beside the field ".slice(0, 12 + (i % 5) * 9)}`,
    x: 120 + (i % SPOTS) * 140, y: 80 + ((i % SPOTS) % 3) * 200, dot: true,
  }));
  await deliver(client, "bubbles", { talk: false, list }, "buzzbubble");
  await waitFor(() => client.executeScript("return window.placed.length === arguments[0]", [BUBBLES]), { what: "the bubbles" });
  const pushed = await client.executeScript("return window.placed.filter((p) => p.y > p.ty + 16 || p.y < p.ty - 16 - p.h).length", []);
  const place = [];
  const floor = [];
  for (let round = 0; round < 3; round++) {
    place.push(...(await inPage(client, TIMED, RUNS, false)));
    floor.push(...(await inPage(client, TIMED, RUNS, true)));
  }
  const p = median(place);
  const f = median(floor);
  console.log(`Placing ${BUBBLES} bubbles at ${SPOTS} spots (${pushed} pushed under others), median of ${place.length} means of 20:`);
  console.log(`  placing, overlap pass and boxes: ${ms(p)}`);
  console.log(`  floor, measured and put at their spots: ${ms(f)}`);
  console.log(`  ratio ${(p / f).toFixed(2)} (aim: within 3x and under one frame, 16 ms)`);
} finally {
  await app.stop();
}
