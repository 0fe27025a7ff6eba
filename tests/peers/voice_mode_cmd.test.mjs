// Voice mode through corvella-cmd --session in a hidden test run, against the real listener script run by
// Debian's Python with the stand-in whisper and torch packages (whose decode answers one scripted text a
// call): tones and an espeak-ng recording fed to the fake microphone give the "talk" news of each piece,
// talking over the program's speech hushes it, and the moves to another pane and off say so.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { makeWhisperPython, toneWav } from "../fakes/whisper_python.mjs";
import { cmdDirs, cmdEnv, notBuilt, onPath, startSession } from "./session.mjs";

const espeak = onPath("espeak-ng");

export { toneWav };

// A test run of voice mode: the scripted listener's texts in order, one a decode; the first answers the
// listener's own warm-up look.
export function voiceRun(name, texts, extra = {}) {
  const dirs = cmdDirs(name, { more: ["share"] });
  makeWhisperPython(dirs.share, dirs.home);
  const log = path.join(dirs.root, "decodes.jsonl");
  const env = cmdEnv(dirs, { CORVELLA_TEST: "1", CORVELLA_FAKE_WHISPER_TEXTS: JSON.stringify(texts),
    CORVELLA_FAKE_WHISPER_LOG: log, ...extra });
  return { dirs, log, env };
}

const sleep = (ms) => new Promise((wake) => setTimeout(wake, ms));
const talk = (check) => (l) => l.event === "talk" && l.payload.level === undefined && check(l.payload);

test("fed sound gives each piece's words and intent, talking over speech hushes it, moves and off say so",
  { skip: notBuilt || (!espeak && "espeak-ng is not installed") }, async () => {
    const { dirs, log, env } = voiceRun("voice-mode",
      ["warm-up", "um", "um, stop please", "yeah", "yeah sure", "no I", "no I mean yes", "please"]);
    const tone = toneWav(path.join(dirs.root, "tone.wav"), 0.3);
    const spoken = path.join(dirs.root, "please.wav");
    execFileSync(espeak, ["-w", spoken, "stop please"]);
    const s = startSession({ env });

    assert.deepEqual(await s.call("voice_mode", { pane: "p1", on: true }), { answer: "voice_mode", ok: null });
    await s.find(talk((p) => p.state === "listening" && p.pane === "p1"), "the loop's first listening");
    await s.find(talk((p) => p.whisper?.ready === true && p.pane === "p1"), "the listener's ready line");
    await s.find((l) => l.event === "talk" && typeof l.payload.level === "number", "a level");

    // One piece a tone: hearing, the live look's words, then the words with their intent.
    const pieces = [["um", "um, stop please", "stop"], ["yeah", "yeah sure", "yes"], ["no I", "no I mean yes", "other"]];
    for (const [live, said, intent] of pieces) {
      await sleep(600);  // the segmenter's 360 ms of sound before a piece fill again
      const from = s.lines.length;
      const fed = await s.call("voice_test_feed", { path: tone });
      assert.ok(fed.ok > Date.now() - 1000 && fed.ok < Date.now() + 1000, JSON.stringify(fed));
      await s.find(talk((p) => p.state === "hearing" && p.pane === "p1"), "hearing", { from });
      await s.find(talk((p) => p.live === live), `the live words ${live}`, { from });
      const words = (await s.find(talk((p) => p.said !== undefined), `the words ${said}`, { from })).payload;
      assert.deepEqual(Object.keys(words), ["said", "intent", "ms", "whisperMs", "at", "state", "pane"]);
      assert.equal(words.said, said);
      assert.equal(words.intent, intent);
      assert.equal(words.state, "listening");
      assert.equal(words.pane, "p1");
      assert.ok(words.ms >= 800 && words.ms < 5000, `ms ${words.ms}`);
      assert.ok(Number.isInteger(words.whisperMs) && Math.abs(words.at - Date.now()) < 10000);
    }
    // The warm-up, then per piece its live look and one look at the whole piece: the early one, reused.
    const samples = readFileSync(log, "utf8").trim().split("\n").map((l) => JSON.parse(l).samples);
    assert.deepEqual(samples, [32000, 8000, 12800, 8000, 12800, 8000, 12800]);

    // The program speaks; the user talks over it.
    let from = s.lines.length;
    assert.deepEqual(await s.call("voice_say", { text: "This is a long line that the speaker reads out for a while, " +
      "with more words after the first ones, so that it is still being read." }), { answer: "voice_say", ok: null });
    await s.find(talk((p) => p.state === "speaking"), "speaking", { from });
    await s.call("voice_test_feed", { path: spoken });
    await s.find(talk((p) => p.hushed === true && p.state === "hearing" && p.pane === "p1"), "hushed", { from });
    await s.find(talk((p) => p.said !== undefined), "the words said over the speech", { from });
    const said = (await s.call("voice_test_log")).ok;
    assert.equal(said.spoken.length, 1);
    assert.equal(said.spoken[0].cut, true);
    assert.equal(said.busy, false);

    // voice_mode's own news, which names the pane first (the loop's names it last).
    const own = (at) => s.lines.slice(at).filter(talk((p) => Object.keys(p)[0] === "pane")).map((l) => l.payload);
    // To another pane: the old one is off, the new one listens; the same pane again says nothing.
    from = s.lines.length;
    assert.deepEqual(await s.call("voice_mode", { pane: "p2", on: true }), { answer: "voice_mode", ok: null });
    assert.deepEqual(own(from), [{ pane: "p1", state: "off" }, { pane: "p2", state: "listening" }]);
    from = s.lines.length;
    assert.deepEqual(await s.call("voice_mode", { pane: "p2", on: true }), { answer: "voice_mode", ok: null });
    assert.deepEqual(own(from), []);
    // A microphone of "" is another one than none: a new listener, the Whisper listener kept.
    from = s.lines.length;
    assert.deepEqual(await s.call("voice_mode", { pane: "p2", on: true, mic: "" }), { answer: "voice_mode", ok: null });
    await s.find(talk((p) => p.state === "listening"), "the new loop listening", { from });
    assert.deepEqual(own(from), [{ pane: "p2", state: "off" }, { pane: "p2", whisper: { ready: true } }]);
    // Off from any pane.
    from = s.lines.length;
    assert.deepEqual(await s.call("voice_mode", { pane: "other", on: false }), { answer: "voice_mode", ok: null });
    assert.deepEqual(own(from), [{ pane: "p2", state: "off" }]);
    assert.equal((await s.end()).code, 0);
  });

test("a hidden run without the test hooks never opens a microphone and has no test hooks", { skip: notBuilt },
  async () => {
    const { dirs, env } = voiceRun("voice-hidden", ["warm-up"]);
    delete env.CORVELLA_TEST;
    const s = startSession({ env });
    assert.deepEqual(await s.call("voice_mode", { pane: "p1", on: true }),
      { answer: "voice_mode", error: "A test run never opens the real microphone" });
    assert.deepEqual(await s.call("voice_test_feed", { path: toneWav(path.join(dirs.root, "t.wav"), 0.1) }),
      { answer: "voice_test_feed", error: "Only in a test run" });
    assert.deepEqual(await s.call("voice_test_log"), { answer: "voice_test_log", error: "Only in a test run" });
    assert.equal((await s.end()).code, 0);
  });
