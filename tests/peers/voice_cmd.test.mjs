// Voice typing through corvella-cmd --session against the real listener script, run by Debian's Python in
// a virtual environment of the user's kind that holds the stand-in whisper and torch packages: voice_start,
// two seconds of tone through voice_hear and voice_end give the "voice" lines: ready, looks at the turn
// and the finished turn with the stand-in's words.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { cmdDirs, cmdEnv, notBuilt, startSession } from "./session.mjs";

const python = "/usr/bin/python3";
const source = fileURLToPath(new URL("../..", import.meta.url));

// Base64 of `seconds` of 16-bit sound at 16 kHz from sample `from` on: tenths of a second of tone between
// tenths of silence, which count as speech.
function tone(seconds, from = 0) {
  const samples = Buffer.alloc(Math.round(seconds * 16000) * 2);
  for (let i = 0; i < samples.length / 2; i++) {
    const at = from + i;
    samples.writeInt16LE(Math.floor(at / 1600) % 2 ? Math.round(9000 * Math.sin(at * 0.0864)) : 0, i * 2);
  }
  return samples.toString("base64");
}

test("a voice-typing turn gives the ready line, looks and the finished words", { skip: notBuilt }, async () => {
  const dirs = cmdDirs("voice", { more: ["share"] });
  const venv = path.join(dirs.share, "Python", "whisper");
  execFileSync(python, ["-m", "venv", "--system-site-packages", "--without-pip", venv]);
  const lib = path.join(venv, "lib");
  const packages = path.join(lib, readdirSync(lib).find((d) => d.startsWith("python3.")), "site-packages");
  cpSync(path.join(source, "tests/fakes/python"), packages, { recursive: true });
  mkdirSync(path.join(dirs.home, ".cache/whisper"), { recursive: true });
  writeFileSync(path.join(dirs.home, ".cache/whisper/base.pt"), "stand-in");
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
  assert.ok(existsSync(log));
});

test("without the user's Whisper voice_start says so and the others answer null", { skip: notBuilt }, async () => {
  const dirs = cmdDirs("no-voice", { more: ["share"] });
  const s = startSession({ env: cmdEnv(dirs) });
  assert.deepEqual(await s.call("voice_start"),
    { answer: "voice_start", error: "Voice needs Whisper, and it was not found on this computer" });
  assert.deepEqual(await s.call("voice_hear", { audio: tone(0.1) }), { answer: "voice_hear", ok: null });
  assert.deepEqual(await s.call("voice_end"), { answer: "voice_end", ok: null });
  assert.equal((await s.end()).code, 0);
});
