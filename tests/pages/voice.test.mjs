// Voice typing in the real window against the real backend: WebKit's pretend microphone feeds the
// worklet, and the listener is the real script under Debian's Python with the stand-in Whisper, whose
// words the page types into the message box.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { makeWhisperPython } from "../fakes/whisper_python.mjs";
import { inPage, startApp, waitFor } from "./harness.mjs";

const root = fs.mkdtempSync(path.join(os.tmpdir(), "corvella-voice-"));
const share = path.join(root, "share"), home = path.join(root, "home");
fs.mkdirSync(home, { mode: 0o700 });
makeWhisperPython(share, home);

let app;
before(async () => {
  app = await startApp({ env: { XDG_DATA_HOME: share, HOME: home, CORVELLA_FAKE_WHISPER_TEXT: " Hello there. " } });
  await waitFor(() => app.client.executeScript("return typeof startTalk === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
    { what: "the first chat" });
});
after(async () => {
  await app?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test("the listener's words go into the box at the cursor and stay once the turn is finished", async () => {
  const { client } = app;
  await inPage(client, "() => { view.text.value = 'Say: '; view.text.focus(); view.text.setSelectionRange(5, 5); view.mic.click(); }");
  await waitFor(() => client.executeScript("return !!talk && talk.v.text.placeholder === 'Listening'", []),
    { what: "the listener's ready line", timeout: 20000 });
  await waitFor(() => client.executeScript("return view.text.value === 'Say: Hello there.'", []),
    { what: "the words in the box", timeout: 20000 });
  await inPage(client, "() => stopTalk(false)");
  assert.deepEqual(await client.executeScript("return [talk, view.text.value, view.mic.getAttribute('aria-pressed')]", []),
    [null, "Say: Hello there.", "false"]);
});

// The pretend microphone's sound while the recogniser starts waits in the page and then goes, all of it, in
// pieces the backend takes.
test("five seconds said before the recogniser's turn is known reach it whole, in pieces it takes", async () => {
  const { client } = app;
  await inPage(client, `() => {
    window.__sent = { pieces: [], answers: [] };
    const voice = window.corvella.voice, start = voice.start, hear = voice.hear;
    voice.start = () => start().then((turn) => new Promise((r) => setTimeout(() => r(turn), 5500)));
    voice.hear = (audio) => {
      window.__sent.pieces.push(atob(audio).length);
      return hear(audio).then((ok) => { window.__sent.answers.push(ok); return ok; },
        (e) => { window.__sent.answers.push(String(e.message || e)); throw e; });
    };
    view.text.value = '';
    view.mic.click();
  }`);
  await waitFor(() => client.executeScript("return !!talk && talk.turn !== null", []), { what: "the late turn", timeout: 20000 });
  await inPage(client, "() => stopTalk(false)");
  await waitFor(() => client.executeScript("return talk === null", []), { what: "the end of the run", timeout: 20000 });
  const sent = await client.executeScript("return window.__sent", []);
  const bytes = sent.pieces.reduce((n, b) => n + b, 0);
  assert.ok(bytes >= 5 * 32000, `${bytes} bytes sent`);
  assert.ok(sent.pieces.every((b) => b <= 64000), String(sent.pieces));
  assert.deepEqual(sent.answers, sent.pieces.map(() => null));
  // The listener had the turn's sound: the finished turn's words came back. The stand-in answers its
  // words for every part it is given, and when the sound comes ahead of the turn's end the listener may
  // have settled a part before the pretend microphone's last pause: then they come once for each part.
  assert.match(await client.executeScript("return view.text.value", []), /^Hello there\.( Hello there\.)*$/);
});
