// Talk-back's settings through corvella-cmd --session: a change is saved beside the other settings and
// sent to every window as "buzz-talk", the second voice is not chosen without its environment, {} saves
// and still sends, buzz_talk_get adds whether the second voice is ready, and buzz_quiet answers null.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { indexOf, soundMissing, startPulse, voiceSamples, withoutSilence } from "./pulse.mjs";
import { claudeMissing, claudeVia, cmdDirs, cmdEnv, notBuilt, startSession } from "./session.mjs";

test("talk-back's settings are saved and sent", { skip: notBuilt, timeout: 60000 }, async () => {
  const dirs = cmdDirs("talkback", { files: { "settings.json": JSON.stringify({ theme: "dark" }) } });
  const s = startSession({ env: cmdEnv(dirs) });
  const saved = () => JSON.parse(readFileSync(path.join(dirs.data, "settings.json"), "utf8"));
  const rest = { second: false, speaking: false, caption: null };
  const set = async (args, want) => {
    const from = s.lines.length;
    assert.deepEqual(await s.call("buzz_talk_set", args), { answer: "buzz_talk_set", ok: want }, JSON.stringify(args));
    const sent = await s.find((l) => l.event === "buzz-talk", "the buzz-talk event", { from });
    assert.deepEqual(sent.payload, want);
  };

  await set({ talk: true }, { talk: true, captions: false, voice: "windows", ...rest });
  assert.deepEqual(saved(), { theme: "dark", buzz_talk: { talk: true, captions: false, voice: "windows" } });
  await set({ voice: "kokoro" }, { talk: true, captions: false, voice: "windows", ...rest });
  await set({}, { talk: true, captions: false, voice: "windows", ...rest });
  assert.deepEqual(saved().buzz_talk, { talk: true, captions: false, voice: "windows" });
  assert.deepEqual(await s.call("buzz_talk_set", { talk: "yes" }), { answer: "buzz_talk_set",
    error: "invalid args `talk` for command `buzz_talk_set`: invalid type: string \"yes\", expected a boolean" });
  assert.deepEqual(await s.call("buzz_talk_get"), { answer: "buzz_talk_get",
    ok: { talk: true, captions: false, voice: "windows", ...rest, ready: false } });
  assert.deepEqual(await s.call("buzz_quiet"), { answer: "buzz_quiet", ok: null });
  assert.equal((await s.end()).code, 0);
});

// A Buzz run that fails along the way (the chat is still answering its question, slowly, through the real
// Claude Code) says the failed run's line as two Buzz lines, heard in the sink's monitor bit for bit
// (apart from the silence the sink plays where the speaker was late).
test("a failed Buzz run is heard as its two lines", { skip: notBuilt || claudeMissing || soundMissing, timeout: 90000 },
  async (t) => {
    const fake = await startModelServer();
    fake.setScript({ turns: [{ match: {}, delay_ms: 30000, text: "Slowly." }] });
    const dirs = cmdDirs("talkback-run", { files: { "settings.json": JSON.stringify({ buzz_talk: { talk: true } }) } });
    const pulse = startPulse(dirs);
    t.after(() => {
      pulse.stop();
      return fake.close();
    });
    await pulse.record();
    const env = { ...cmdEnv(dirs, { ...claudeVia(fake), ...pulse.env }), HOME: dirs.home };
    delete env.CORVELLA_HIDDEN;  // a hidden run never plays its lines
    const s = startSession({ env });
    s.send("ask", { pane: "c1", pick: { kind: "claude", model: "claude-haiku-5-5" },
      messages: [{ role: "user", text: "Wait" }], useKey: false, approve: "ask" });
    for (let i = 0; i < 3000 && fake.requests().length === 0; i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(fake.requests().length > 0, `the chat's question did not reach the model: ${JSON.stringify(s.lines)}`);
    // Screen help goes on only now: a question asked with it on would go to Buzz first.
    await s.call("screen_set", { pane: "c1", on: true, mode: "dry" });
    const run = await s.call("buzz_run", { pane: "c1", task: "Scroll down" }, { ms: 30000 });
    assert.deepEqual(run, { answer: "buzz_run", error: "This chat is still answering" });
    const [first, second] = voiceSamples(dirs, ["Something went wrong.", "It is written in the chat."]).map(withoutSilence);
    let at = -1;
    for (let i = 0; i < 300 && at < 0; i++) {
      await new Promise((r) => setTimeout(r, 100));
      const heard = withoutSilence(pulse.left());
      const one = indexOf(heard, first);
      at = one < 0 ? -1 : indexOf(heard, second, one + first.length);
    }
    assert.ok(at >= 0, "the two lines were not heard as the voice makes them");
    await s.call("stop", { pane: "c1" });  // the chat's slow answer is not waited for
    assert.equal((await s.end()).code, 0);
  });
