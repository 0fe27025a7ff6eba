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
  await waitFor(() => app.client.executeScript("return typeof startTalk === 'function' && all().length === 1 && !!view", []),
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
