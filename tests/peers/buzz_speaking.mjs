// Buzz speaking aloud on a private X display and PulseAudio server, and the Escape key as a hand presses
// it there: for the tests and the benchmark of the Escape watch.
import { execFile } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { promisify } from "node:util";
import { startModelServer } from "../fakes/model_server.mjs";
import { startDisplay } from "../pages/harness.mjs";
import { startPulse } from "./pulse.mjs";
import { claudeVia, cmdDirs, cmdEnv, onPath, startSession } from "./session.mjs";

const run = promisify(execFile);
const xdotool = onPath("xdotool");
export const keysMissing = !xdotool && "xdotool is not installed";
export const buzzLines = ["Something went wrong.", "It is written in the chat."];
const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));

// How many Escape watch threads the process runs.
export function watches(pid) {
  const dir = `/proc/${pid}/task`;
  if (!existsSync(dir)) return 0;
  let n = 0;
  for (const task of readdirSync(dir)) {
    try {
      if (readFileSync(`${dir}/${task}/comm`, "utf8").trim() === "escape watch") n++;
    } catch {
      // the thread ended while it was looked at
    }
  }
  return n;
}

// One press as a hand makes it (a tap of press and release within a millisecond may fall between two
// looks): the key goes down, stays 80 ms and comes up. Gives the moment xdotool was started to press it.
export async function press(display) {
  const env = { ...process.env, DISPLAY: `:${display}` };
  const down = Date.now();
  await run(xdotool, ["keydown", "Escape"], { env });
  await sleep(80);
  await run(xdotool, ["keyup", "Escape"], { env });
  return down;
}

// A corvella-cmd --session with talk-back on, on a private Xvfb and PulseAudio server, whose chat "c1" is
// still answering (slowly, through the real Claude Code) with screen help on: every Buzz run there fails
// along the way and says its two lines. Lines carry the time they were read; `stop` ends the servers.
export async function startSpeakingSession(name, { hidden = false, answerMs = 30000 } = {}) {
  const fake = await startModelServer();
  fake.setScript({ turns: [{ match: {}, delay_ms: answerMs, text: "Slowly." }] });
  const screen = await startDisplay();
  const dirs = cmdDirs(name, { files: { "settings.json": JSON.stringify({ buzz_talk: { talk: true } }) } });
  const pulse = startPulse(dirs);
  const stop = async () => {
    pulse.stop();
    await screen.stop();
    await fake.close();
  };
  await pulse.record();
  const env = { ...cmdEnv(dirs, { ...claudeVia(fake), ...pulse.env, DISPLAY: `:${screen.display}` }), HOME: dirs.home };
  if (!hidden) delete env.CORVELLA_HIDDEN;  // a hidden run never plays its lines
  const s = startSession({ env, stamp: true });
  s.send("ask", { pane: "c1", pick: { kind: "claude", model: "claude-haiku-5-5" },
    messages: [{ role: "user", text: "Wait" }], useKey: false, approve: "ask" });
  for (let i = 0; i < 3000 && fake.requests().length === 0; i++) await sleep(10);
  if (fake.requests().length === 0) {
    await stop();
    throw new Error(`the chat's question did not reach the model: ${JSON.stringify(s.lines)}`);
  }
  // Screen help goes on only now: a question asked with it on would go to Buzz first.
  await s.call("screen_set", { pane: "c1", on: true, mode: "dry" });
  return { s, display: screen.display, pulse, dirs, stop };
}

// One Buzz run that fails: the start caption of its first line.
export function speakLines(s) {
  const from = s.lines.length;
  s.send("buzz_run", { pane: "c1", task: "Scroll down" });
  return s.find((l) => l.event === "caption" && l.payload.text === buzzLines[0], "the first line's caption",
    { from, ms: 30000 });
}

// The end caption of the line that `start` began.
export function lineEnd(s, start) {
  return s.find((l) => l.event === "caption" && l.payload.id === start.payload.id && l.payload.end,
    "the line's end", { from: s.lines.indexOf(start) });
}

// One failing run heard to its end: the speakers' stream is open for a run that follows within 3 seconds.
export async function speakBoth(s) {
  const first = await speakLines(s);
  const second = await s.find((l) => l.event === "caption" && l.payload.text === buzzLines[1], "the second line's caption",
    { from: s.lines.indexOf(first) });
  await lineEnd(s, second);
}
