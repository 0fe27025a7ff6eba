// The user's Python with Whisper, as the speech listener's tests stand it in: a virtual environment of
// Debian's Python (by path: another python3 may come first on PATH, without numpy) under `share`/Python,
// which sees Debian's numpy, holding the stand-in whisper and torch packages of fakes/python, and the
// stand-in's base model under `home`.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export function makeWhisperPython(share, home) {
  const venv = path.join(share, "Python", "whisper");
  execFileSync("/usr/bin/python3", ["-m", "venv", "--system-site-packages", "--without-pip", venv]);
  const lib = path.join(venv, "lib");
  const packages = path.join(lib, readdirSync(lib).find((d) => d.startsWith("python3.")), "site-packages");
  cpSync(fileURLToPath(new URL("python", import.meta.url)), packages, { recursive: true });
  mkdirSync(path.join(home, ".cache", "whisper"), { recursive: true });
  writeFileSync(path.join(home, ".cache", "whisper", "base.pt"), "stand-in");
}

// Base64 of `seconds` of 16-bit sound at 16 kHz from sample `from` on: tenths of a second of tone between
// tenths of silence, which count as speech.
export function spokenSound(seconds, from = 0) {
  const samples = Buffer.alloc(Math.round(seconds * 16000) * 2);
  for (let i = 0; i < samples.length / 2; i++) {
    const at = from + i;
    samples.writeInt16LE(Math.floor(at / 1600) % 2 ? Math.round(9000 * Math.sin(at * 0.0864)) : 0, i * 2);
  }
  return samples.toString("base64");
}

// A 16 kHz mono WAV file of `seconds` of a 440 Hz tone at `level` of full scale; `then` adds parts of
// [seconds, level] after it (level 0 for silence).
export function toneWav(file, seconds, level = 0.3, then = []) {
  const parts = [[seconds, level], ...then];
  const n = parts.reduce((sum, [s]) => sum + Math.round(s * 16000), 0);
  const data = Buffer.alloc(n * 2);
  let i = 0;
  for (const [s, l] of parts) {
    for (const end = i + Math.round(s * 16000); i < end; i++)
      data.writeInt16LE(Math.round(l * 32767 * Math.sin((2 * Math.PI * 440 * i) / 16000)), i * 2);
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(16000, 24);
  head.writeUInt32LE(32000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([head, data]));
  return file;
}
