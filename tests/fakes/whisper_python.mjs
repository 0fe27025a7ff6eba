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
