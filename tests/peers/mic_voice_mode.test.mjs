// Voice mode on a real microphone: an ordinary (neither hidden nor test) corvella-cmd --session against a
// PulseAudio server of the test's own, whose pipe source "TestMic" (48 kHz stereo, signed 16-bit) the
// test writes, beside a null sink whose monitor is no microphone. The stand-in Whisper logs the samples
// it was given: each is a stretch of the left channel's block average over what was written, the piece
// gives its words, and a server that goes away stops the microphone, after which voice mode looks for
// it afresh.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { open } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { makeWhisperPython } from "../fakes/whisper_python.mjs";
import { indexOf, soundMissing, startPulse } from "./pulse.mjs";
import { cmdDirs, cmdEnv, notBuilt, onPath, startSession } from "./session.mjs";

const pactl = onPath("pactl");
const talk = (check) => (l) => l.event === "talk" && l.payload.level === undefined && check(l.payload);

// `seconds` of the left channel at 48 kHz: tenths of a second of a 440 Hz tone between tenths of silence
// (which the listener takes for speech), after and before plain silence.
function leftChannel(before, seconds, after) {
  const out = [];
  for (let i = 0; i < Math.round(before * 48000); i++) out.push(0);
  for (let i = 0; i < Math.round(seconds * 48000); i++)
    out.push(Math.floor(i / 4800) % 2 ? 0 : Math.round(9000 * Math.sin((2 * Math.PI * 440 * i) / 48000)));
  for (let i = 0; i < Math.round(after * 48000); i++) out.push(0);
  return out;
}

// What the microphone makes of it at 16 kHz: each three samples' mean, in single precision as the
// capture callback works, scaled to 16 bits and cut toward zero.
function blockAverage(left) {
  const f = Math.fround;
  const out = [];
  for (let k = 0; k + 3 <= left.length; k += 3) {
    const sum = f(f(f(left[k] / 32768) + f(left[k + 1] / 32768)) + f(left[k + 2] / 32768));
    out.push(Math.trunc(f(f(sum / 3) * 32767)));
  }
  return out;
}

test("voice mode hears TestMic: the left channel's block average reaches Whisper, its words come, and a " +
  "server that goes away stops the microphone", { skip: notBuilt || soundMissing || (!pactl && "pactl is not installed") },
async () => {
  const dirs = cmdDirs("mic-voice-mode", { more: ["share"] });
  makeWhisperPython(dirs.share, dirs.home);
  const pulse = startPulse(dirs);
  try {
    await pulse.record();  // waits for the server's socket
    const fifo = path.join(dirs.root, "mic.fifo");
    execFileSync(pactl, ["load-module", "module-pipe-source", "source_name=mic", `file=${fifo}`, "rate=48000",
      "channels=2", "format=s16le", "source_properties=device.description=TestMic"], { env: pulse.env });
    const log = path.join(dirs.root, "decodes.jsonl");
    const env = cmdEnv(dirs, { CORVELLA_FAKE_WHISPER_TEXTS: JSON.stringify(["warm-up", "hello there"]),
      CORVELLA_FAKE_WHISPER_LOG: log, CORVELLA_FAKE_WHISPER_SOUND: "1", PULSE_SERVER: pulse.env.PULSE_SERVER });
    delete env.CORVELLA_HIDDEN;
    const s = startSession({ env });

    assert.deepEqual(await s.call("voice_mics"), { answer: "voice_mics", ok: ["TestMic"] });
    assert.deepEqual(await s.call("voice_mode", { pane: "p1", on: true, mic: "TestMic" }),
      { answer: "voice_mode", ok: null });
    await s.find(talk((p) => p.whisper?.ready === true), "the listener's ready line");

    // Stereo frames with a silent right channel, written through the FIFO.
    const left = leftChannel(0.5, 1, 1.5);
    const bytes = Buffer.alloc(left.length * 4);
    left.forEach((v, i) => bytes.writeInt16LE(v, i * 4));
    // Written off this thread: the source takes the sound as fast as it plays, the session's lines meanwhile.
    const writer = await open(fifo, "w");
    await writer.write(bytes);
    await writer.close();
    const words = (await s.find(talk((p) => p.said !== undefined), "the piece's words")).payload;
    assert.equal(words.said, "hello there");
    assert.equal(words.pane, "p1");

    // Every look after the warm-up is a stretch of what the microphone made, sample for sample, and one of
    // them holds the whole second of tone.
    const made = blockAverage(left);
    const heard = readFileSync(log, "utf8").trim().split("\n").map((l) => JSON.parse(l)).slice(1);
    assert.ok(heard.length > 0, "Whisper heard nothing after its warm-up");
    for (const { sound } of heard) {
      assert.ok(sound.length > 0 && indexOf(made, sound) >= 0,
        `${sound.length} samples that are no stretch of the microphone's ${made.length}`);
    }
    const toneFrom = Math.round(0.5 * 16000), toneTo = Math.round(1.5 * 16000);
    assert.ok(heard.some(({ sound }) => {
      const at = indexOf(made, sound);
      return at <= toneFrom && at + sound.length >= toneTo;
    }), `no look holds the whole tone: ${heard.map((h) => h.sound.length)}`);

    const from = s.lines.length;
    pulse.stop();
    await s.find(talk((p) => p.error !== undefined), "the microphone's end", { from, ms: 10000 });
    const ended = s.lines.slice(from).filter(talk((p) => p.error !== undefined)).map((l) => l.payload);
    assert.deepEqual(ended[0], { error: "The microphone stopped", pane: "p1" });
    // The stopped listener is not kept: turning on again looks for the microphone afresh.
    assert.deepEqual(await s.call("voice_mode", { pane: "p1", on: true, mic: "TestMic" }),
      { answer: "voice_mode", error: "The microphone \"TestMic\" was not found. Pick another one." });
    assert.deepEqual(await s.call("voice_mics"), { answer: "voice_mics", ok: [] });
    assert.equal((await s.end()).code, 0);
  } finally {
    pulse.stop();
  }
});
