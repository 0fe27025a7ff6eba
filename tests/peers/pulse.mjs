// A private PulseAudio server for the tests that listen to what Corvella plays, and the voice's own
// samples of lines to look for in what was played.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { helpers, onPath } from "./session.mjs";

export const pulseaudio = onPath("pulseaudio"), parec = onPath("parec");
export const soundMissing = (!pulseaudio || !parec) && "PulseAudio (pulseaudio, parec) is not installed";

// A private PulseAudio server whose null sink "spk" is the default, and a recorder of its monitor.
export function startPulse(dirs) {
  const dir = path.join(dirs.root, "pulse");
  mkdirSync(path.join(dir, "run"), { recursive: true });
  const socket = path.join(dir, "run", "native");
  writeFileSync(path.join(dir, "server.pa"), `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n` +
    "load-module module-null-sink sink_name=spk rate=48000 channels=2 format=s16le\nset-default-sink spk\n");
  const env = { XDG_RUNTIME_DIR: path.join(dir, "run"), HOME: dir, PULSE_SERVER: `unix:${socket}` };
  const server = spawn(pulseaudio, ["-n", "-F", path.join(dir, "server.pa"), "--daemonize=no", "--exit-idle-time=-1",
    "--use-pid-file=no", "--disable-shm=yes"], { env, detached: true, stdio: "ignore" });
  const played = path.join(dir, "played.raw");
  let recorder;
  return {
    env, played,
    async record() {
      for (let i = 0; i < 500 && !existsSync(socket); i++) await new Promise((r) => setTimeout(r, 10));
      recorder = spawn("/bin/sh", ["-c", `exec '${parec}' -d spk.monitor --format=s16le --rate=48000 --channels=2 --latency-msec=5 > '${played}'`],
        { env, detached: true, stdio: "ignore" });
    },
    left() {
      const bytes = existsSync(played) ? readFileSync(played) : Buffer.alloc(0);
      const out = new Int16Array(Math.floor(bytes.length / 4));
      for (let i = 0; i < out.length; i++) out[i] = bytes.readInt16LE(i * 4);
      return out;
    },
    stop() {
      for (const p of [recorder, server]) if (p?.pid) try { process.kill(-p.pid, "SIGKILL"); } catch { /* gone */ }
    },
  };
}

// The samples without their zeros: where the speaker was late the sink plays silence, which breaks a line
// heard in the monitor without changing a sample of it.
export const withoutSilence = (samples) => samples.filter((v) => v !== 0);

// The voice's samples of the lines made one after another in a fresh process, without the silence at
// either end.
export function voiceSamples(dirs, lines) {
  const out = path.join(dirs.root, "made");
  execFileSync(path.join(helpers, "voice_lines"), [out, ...lines]);
  return lines.map((_, i) => {
    const b = readFileSync(`${out}.${i + 1}`);
    const all = new Int16Array(b.length / 2).map((_, j) => b.readInt16LE(j * 2));
    let from = 0, to = all.length;
    while (from < to && all[from] === 0) from++;
    while (to > from && all[to - 1] === 0) to--;
    return all.slice(from, to);
  });
}

export function indexOf(hay, needle, from = 0) {
  outer: for (let i = from; i + needle.length <= hay.length; i++) {
    for (let j = 0; j < needle.length; j++) if (hay[i + j] !== needle[j]) continue outer;
    return i;
  }
  return -1;
}
