// Two presses of Escape while Buzz speaks, through corvella-cmd --session on a private Xvfb, heard through
// a private PulseAudio server: the presses cut the line that plays, its caption ends as cut, the line
// behind it never plays, and the Escape watch ends soon after; in a hidden run no watch starts and the
// same presses cut nothing.
import assert from "node:assert/strict";
import { test } from "node:test";
import { buzzLines, keysMissing, lineEnd, press, speakBoth, speakLines, startSpeakingSession, watches } from "./buzz_speaking.mjs";
import { indexOf, soundMissing, voiceSamples } from "./pulse.mjs";
import { claudeMissing, notBuilt } from "./session.mjs";

const missing = notBuilt || claudeMissing || soundMissing || keysMissing;
const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));

// Escape pressed twice, 300 ms apart, once the first line's start caption is out.
async function pressWhileSpeaking(t, name, hidden) {
  const run = await startSpeakingSession(name, { hidden });
  t.after(run.stop);
  const { s, display } = run;
  // The first run opens the speakers' stream, whose start may take longer than the cut leaves of a line.
  if (!hidden) await speakBoth(s);
  const start = await speakLines(s);
  const watching = watches(s.pid);
  const first = await press(display);
  await sleep(300 - (Date.now() - first));
  const second = await press(display);
  const end = await lineEnd(s, start);
  return { ...run, start, end, second, watching };
}

test("Escape twice silences Buzz", { skip: missing, timeout: 90000 }, async (t) => {
  const { s, start, end, second, watching, pulse, dirs } = await pressWhileSpeaking(t, "escape", false);
  assert.equal(watching, 1, "a heard line starts one Escape watch");
  const cut = { id: start.payload.id, end: true, cut: true };
  assert.deepEqual(end.payload, cut);
  assert.ok(end.at - second < 250, `the cut came ${end.at - second} ms after the second press`);
  assert.deepEqual((await s.call("buzz_talk_get")).ok.caption, cut);

  // The watch ends about 600 ms after the cut.
  let gone = 0;
  for (let i = 0; i < 150 && !gone; i++) {
    await sleep(20);
    if (watches(s.pid) === 0) gone = Date.now();
  }
  assert.ok(gone, "the Escape watch did not end");
  assert.ok(gone - end.at > 450 && gone - end.at < 1500, `the watch ended ${gone - end.at} ms after the cut`);

  // Played: the first run whole, then the start of the cut line, and nothing after the cut.
  await sleep(1500);
  // The voice's sound of a line depends on the lines it made before: the cut line is its third.
  const [one, two, cutLine] = voiceSamples(dirs, [...buzzLines, buzzLines[0]]);
  const heard = pulse.left();
  const warm = indexOf(heard, one);
  assert.ok(warm >= 0 && indexOf(heard, two, warm) >= 0, "the first run was not heard whole");
  const began = indexOf(heard, cutLine.subarray(0, 4800), warm + one.length);
  assert.ok(began >= 0, "the cut line was not heard");
  assert.ok(indexOf(heard, cutLine, began) < 0, "the cut line was heard whole");
  let last = heard.length - 1;
  while (last > began && heard[last] === 0) last--;
  const silentAt = start.at + (last - began) / 48;
  assert.ok(silentAt - end.at < 60, `sound went on ${Math.round(silentAt - end.at)} ms after the cut`);
  assert.ok(!s.lines.slice(s.lines.indexOf(end)).some((l) => l.event === "caption" && l.payload.text === buzzLines[1]),
    "the line after the cut started");
  await s.call("stop", { pane: "c1" });
  assert.equal((await s.end()).code, 0);
});

test("in a hidden run Escape cuts nothing", { skip: missing, timeout: 90000 }, async (t) => {
  const { s, start, end, watching } = await pressWhileSpeaking(t, "escape-hidden", true);
  assert.equal(watching, 0);
  assert.deepEqual(end.payload, { id: start.payload.id, end: true, cut: false });
  assert.equal(watches(s.pid), 0);
  await s.call("stop", { pane: "c1" });
  assert.equal((await s.end()).code, 0);
});
