// Voice typing through corvella-cmd --session against the real listener script, run by Debian's Python in
// a virtual environment of the user's kind that holds the stand-in whisper and torch packages: voice_start,
// two seconds of tone through voice_hear and voice_end give the "voice" lines: ready, looks at the turn
// and the finished turn with the stand-in's words.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { makeWhisperPython, spokenSound as tone } from "../fakes/whisper_python.mjs";
import { cmdDirs, cmdEnv, notBuilt, startSession } from "./session.mjs";

test("a voice-typing turn gives the ready line, looks and the finished words", { skip: notBuilt }, async () => {
  const dirs = cmdDirs("voice", { more: ["share"] });
  makeWhisperPython(dirs.share, dirs.home);
  const log = path.join(dirs.root, "decodes.jsonl");
  const s = startSession({ env: cmdEnv(dirs, { CORVELLA_FAKE_WHISPER_TEXT: " Hello there. ", CORVELLA_FAKE_WHISPER_LOG: log }) });
  const voice = (check) => (l) => l.event === "voice" && check(l.payload);

  assert.deepEqual(await s.call("voice_start"), { answer: "voice_start", ok: 1 });
  await s.find(voice((p) => p.ready === true && p.card === false), "the ready line");
  for (let tenth = 0; tenth < 20; tenth++) {
    assert.deepEqual(await s.call("voice_hear", { audio: tone(0.1, tenth * 1600) }), { answer: "voice_hear", ok: null });
  }
  const look = await s.find(voice((p) => p.turn === 1 && !p.finished), "a look at the turn");
  assert.deepEqual(look.payload, { turn: 1, done: "", live: "Hello there." });
  assert.deepEqual(await s.call("voice_end"), { answer: "voice_end", ok: null });
  const finished = await s.find(voice((p) => p.finished === true), "the finished turn");
  assert.deepEqual(finished.payload, { turn: 1, done: "Hello there.", live: "", finished: true });
  // The second turn starts on the listener that is up: ready at once, with the turn's number.
  assert.deepEqual(await s.call("voice_start"), { answer: "voice_start", ok: 2 });
  await s.find(voice((p) => p.ready === true && p.card === undefined), "ready at once");
  assert.equal((await s.end()).code, 0);
  // The finished turn was heard whole, two seconds, with no earlier words.
  assert.equal(readFileSync(log, "utf8").trim().split("\n").at(-1), '{"samples": 32000, "fp16": false, "prompt": null}');
});

test("without the user's Whisper voice_start says so and the others answer null", { skip: notBuilt }, async () => {
  const dirs = cmdDirs("no-voice", { more: ["share"] });
  const s = startSession({ env: cmdEnv(dirs) });
  assert.deepEqual(await s.call("voice_start"),
    { answer: "voice_start", error: "Voice needs Whisper, and it was not found on this computer. Make it in ~/.local/share/Python/whisper: python3 -m venv ~/.local/share/Python/whisper, then ~/.local/share/Python/whisper/bin/pip install openai-whisper" });
  assert.deepEqual(await s.call("voice_hear", { audio: tone(0.1) }), { answer: "voice_hear", ok: null });
  assert.deepEqual(await s.call("voice_end"), { answer: "voice_end", ok: null });
  assert.equal((await s.end()).code, 0);
});
