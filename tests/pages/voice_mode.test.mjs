// Voice mode in the real window, in a hidden test run: the fake microphone plays tones, the real listener
// script under Debian's Python hears them as the stand-in Whisper's scripted words, and the real Claude
// Code answers against the loopback fake. Spoken yes, no and stop on change cards, words said while an
// answer is written, stop, reading an answer aloud, and another microphone from the menu.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { startModelServer } from "../fakes/model_server.mjs";
import { makeWhisperPython, toneWav } from "../fakes/whisper_python.mjs";
import { claudeInstalled, claudeOnPath, inPage, sleep, startApp, waitFor } from "./harness.mjs";

const ENTER = "\uE007";
const codexInstalled = fileURLToPath(new URL(
  "../../node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex", import.meta.url));

// Every decode of the listener in order: its warm-up, then per piece its live look and the whole piece.
const pieces = ["yes", "yes", "stop", "yes", "also the tests", "stop"];
const heard = ["warm-up", ...pieces.flatMap((w) => [w, w])];

const edit = (id, to) => [
  { tool_calls: [{ id: `toolu_read_${id}`, name: "mcp__corvella__read_file", input: { path: "hello.txt" } }] },
  { tool_calls: [{ id: `toolu_edit_${id}`, name: "mcp__corvella__edit_file", input: { path: "hello.txt", old_text: "Hello", new_text: to } }] },
];

describe("voice mode in a chat", { skip: !existsSync(claudeInstalled) && "Claude Code is not installed" }, () => {
  let app, fake, claude, root, folder, tone, twoTones;
  const file = () => join(folder, "hello.txt");

  before(async () => {
    root = mkdtempSync(join(tmpdir(), "corvella-voice-mode-"));
    const share = join(root, "share"), home = join(root, "home");
    mkdirSync(home, { mode: 0o700 });
    makeWhisperPython(share, home);
    tone = toneWav(join(root, "tone.wav"), 0.3);
    // Two pieces close together: the second one comes within the 2 s after the first.
    twoTones = toneWav(join(root, "two.wav"), 0.3, 0.3, [[1.0, 0], [0.3, 0.3]]);
    folder = realpathSync(mkdtempSync(join(tmpdir(), "corvella-work-")));
    fake = await startModelServer({ script: { turns: [] } });
    claude = claudeOnPath(fake.url);
    app = await startApp({
      env: { ...claude.env, CORVELLA_HIDDEN: "1", XDG_DATA_HOME: share, HOME: home, CORVELLA_FAKE_WHISPER_TEXTS: JSON.stringify(heard) },
      files: { "settings.json": JSON.stringify({ folders: [folder] }) },
    });
    await waitFor(() => app.client.executeScript("return !!window.voiceMode && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    await inPage(app.client, "(f) => { view.chat.folder = f; delete view.chat.approve; return true; }", folder);
    await inPage(app.client, `() => { window.__said = [];
      window.corvella.voice.onTalk((t) => { if (t && t.said !== undefined) window.__said.push(t.said); });
      view.el.querySelector("button.voice").click(); return true; }`);
    await waitFor(() => app.client.executeScript("return voiceMode.state === 'listening'", []),
      { timeout: 30000, what: "voice mode listening" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    claude?.remove();
    for (const dir of [root, folder]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const call = (cmd, args = {}) => inPage(app.client, "(c, a) => window.__CORVELLA_INTERNALS__.invoke(c, a)", cmd, args);
  const spoken = async () => (await call("voice_test_log")).spoken.map((r) => r.text);
  const heardCount = () => app.client.executeScript("return window.__said.length", []);
  // Feeds the sound once speech has ended, and waits until the page has heard `pieces` more pieces.
  async function speak(path, pieces = 1) {
    await waitFor(async () => !(await call("voice_test_log")).busy, { what: "speech to end" });
    await sleep(600);  // the segmenter's sound before a new piece
    const from = await heardCount();
    await call("voice_test_feed", { path });
    await waitFor(async () => (await heardCount()) >= from + pieces, { timeout: 20000, what: "the words heard" });
  }
  const lastAnswer = () => app.client.executeScript(`const p = view.chat.panes[0]; const m = p.messages[p.messages.length - 1];
    return { role: m.role, text: m.text || "", busy: !!busy[p.id], error: m.error || null,
      changes: (m.changes || []).map((c) => ({ id: c.id, act: c.act, state: c.state, voice: c.voice || null })),
      said: (m.steps || []).filter((s) => s.kind === "said").map((s) => s.text) };`, []);
  const waitingCard = () => waitFor(async () => (await lastAnswer()).changes.find((c) => c.state === "waiting"),
    { timeout: 60000, what: "a waiting card" });
  const cardNote = (text) => waitFor(async () => (await lastAnswer()).changes.some((c) => c.voice === text) || null,
    { timeout: 20000, what: `the card's note ${text}` });
  const ask = async (text) => {
    const box = Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
    await app.client.elementSendKeys(box, text + ENTER);
  };
  const ended = () => waitFor(async () => {
    const m = await lastAnswer();
    return !m.busy && m.role === "assistant" ? m : null;
  }, { timeout: 60000, what: "the answer to end" });
  const clickNo = () => inPage(app.client, `() => { const b = [...document.querySelectorAll(".pane.here .card.waiting button[data-answer='no']")].pop();
    if (!b) return false; b.click(); return true; }`);

  test("a spoken yes answers an edit card after 2 s; yes then stop leaves the next one waiting", async () => {
    writeFileSync(file(), "Hello world\n");
    fake.setScript({ turns: [...edit("a", "Goodbye"), { text: ["Changed."] },
      ...edit("b", "Bye"), { text: ["Left it."] }] });
    await ask("Change the greeting");
    await waitingCard();
    await cardNote("Listening: say yes or no");
    await waitFor(async () => (await spoken()).includes("Change hello.txt. Allow?"), { what: "the card read out" });
    await speak(tone);
    await cardNote('Heard "yes". Allowing… say stop to cancel');
    await sleep(1000);
    assert.equal(readFileSync(file(), "utf8"), "Hello world\n", "nothing is written during the 2 s");
    const first = await ended();
    assert.equal(first.text, "Changed.");
    assert.deepEqual(first.changes.map((c) => [c.act, c.state, c.voice]), [["edit", "done", null]]);
    assert.equal(readFileSync(file(), "utf8"), "Goodbye world\n");

    writeFileSync(file(), "Hello world\n");
    await ask("Change it again");
    await waitingCard();
    await cardNote("Listening: say yes or no");
    await speak(twoTones, 2);
    await cardNote('Heard "stop". Not allowed. It waits for a click.');
    await sleep(2500);
    const still = await lastAnswer();
    assert.equal(still.changes[0].state, "waiting");
    assert.ok((await spoken()).includes("Okay, I did not allow it."));
    assert.ok(await clickNo());
    await ended();
    assert.equal(readFileSync(file(), "utf8"), "Hello world\n");
  });

  test("a delete card needs a click: it says so, and a spoken yes does not answer it", async () => {
    fake.setScript({ turns: [{ tool_calls: [{ id: "toolu_del", name: "mcp__corvella__delete_file", input: { path: "hello.txt" } }] },
      { text: ["Kept."] }] });
    await ask("Delete the greeting");
    await waitingCard();
    await cardNote("Deleting needs a click.");
    await waitFor(async () => (await spoken()).includes("Delete hello.txt. Deleting needs a click."), { what: "the click read out" });
    await speak(tone);
    await waitFor(async () => (await spoken()).includes("This one needs a click."), { what: "needs a click said" });
    await sleep(2500);
    assert.equal((await lastAnswer()).changes[0].state, "waiting");
    // The backend refuses a spoken answer for it, whatever the page does.
    const id = (await lastAnswer()).changes[0].id;
    await assert.rejects(inPage(app.client, "(id) => window.corvella.voice.decide(id, 'yes')", id), /This one needs a click/);
    assert.ok(existsSync(file()));
    assert.ok(await clickNo());
    await ended();
    assert.ok(existsSync(file()));
  });

  test("words said while Claude answers wait for its end and go as one message; stop stops an answer", async () => {
    fake.setScript({ turns: [{ text: ["Working ", "on ", "it ", "slowly ", "now."], piece_delay_ms: 1200 }, { text: ["Tests too."] },
      { text: ["never"], delay_ms: 60000 }] });
    await ask("Do the work");
    await waitFor(async () => (await lastAnswer()).busy || null, { what: "the answer to start" });
    await speak(tone);
    await waitFor(async () => (await lastAnswer()).said.includes("also the tests (sent when this answer ends)") || null,
      { timeout: 30000, what: "the said step" });
    await waitFor(() => app.client.executeScript(`const ms = view.chat.panes[0].messages;
      return ms.length >= 2 && ms[ms.length - 2].role === "user" && ms[ms.length - 2].text === "also the tests" && ms[ms.length - 1].text === "Tests too."`, []),
    { timeout: 60000, what: "the queued words sent after the answer" });
    await ended();

    await ask("Take your time");
    await waitFor(async () => (await lastAnswer()).busy || null, { what: "the long answer to start" });
    await speak(tone);
    // A stopped answer that wrote nothing leaves the chat.
    await waitFor(() => app.client.executeScript("return !busy[paneOf(view.chat).id]", []), { timeout: 20000, what: "the answer to stop" });
    assert.deepEqual(await app.client.executeScript("return paneOf(view.chat).messages.filter((m) => /never/.test(m.text || ''))", []), []);
  });

  test("spoken answers reads the answer's sentences in order", async () => {
    fake.setScript({ turns: [{ text: ["The first ", "sentence is here. ", "A second ", "one follows. ", "And the end"], piece_delay_ms: 200 }] });
    await inPage(app.client, "() => { view.chat.speak = true; return true; }");
    const before = (await spoken()).length;
    await ask("Tell me");
    await ended();
    const read = await waitFor(async () => {
      const now = (await spoken()).slice(before);
      return now.includes("And the end") ? now : null;
    }, { what: "the answer read aloud" });
    assert.deepEqual(read.filter((t) => /sentence|follows|end/.test(t)), ["The first sentence is here.", "A second one follows.", "And the end"]);
    await inPage(app.client, "() => { delete view.chat.speak; return true; }");
  });

  test("another microphone from the menu restarts voice mode on it in the same chat", async () => {
    await inPage(app.client, `() => { localStorage.setItem("mic", JSON.stringify("A gone microphone"));
      window.__modes = []; const was = window.corvella.voice.mode;
      window.corvella.voice.mode = (pane, on, mic) => { window.__modes.push([pane === voiceMode.pane || pane === paneOf(view.chat).id, on, mic]); return was(pane, on, mic); };
      view.el.querySelector("button.voice").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
      return true; }`);
    const items = await waitFor(() => app.client.executeScript(`const m = document.getElementById("menu");
      const b = [...m.querySelectorAll(".mics button")]; return !m.hidden && b.length ? b.map((x) => x.textContent) : null;`, []),
    { what: "the microphone list" });
    assert.equal(items[0], "System defaultThe one your desktop uses");
    await inPage(app.client, `() => { document.querySelector("#menu .mics button").click(); return true; }`);
    await waitFor(() => app.client.executeScript("return voiceMode.state === 'listening' && window.__modes.length === 2", []),
      { timeout: 20000, what: "voice mode back on" });
    assert.deepEqual(await app.client.executeScript("return [window.__modes, localStorage.getItem('mic'), !!voiceMode.view]", []),
      [[[true, false, null], [true, true, null]], '""', true]);
  });
});

describe("voice mode steering a ChatGPT answer", { skip: !existsSync(codexInstalled) && "Codex is not installed" }, () => {
  let app, fake, root;
  before(async () => {
    root = mkdtempSync(join(tmpdir(), "corvella-voice-codex-"));
    const share = join(root, "share"), home = join(root, "home"), codexHome = join(root, "codex-home"), bin = join(root, "bin");
    for (const d of [home, codexHome, bin, join(root, "tmp")]) mkdirSync(d, { mode: 0o700 });
    makeWhisperPython(share, home);
    symlinkSync(codexInstalled, join(bin, "codex"));
    fake = await startModelServer({ script: { turns: [{ text: ["One ", "two ", "three ", "four ", "five."], piece_delay_ms: 900 },
      { text: "Done", repeat: true }] } });
    // The last three settings keep Codex off the network at start, so it reaches only the fake.
    writeFileSync(join(codexHome, "config.toml"),
      `model = "gpt-5.5"\nmodel_provider = "fake"\ncheck_for_update_on_startup = false\n\n` +
      `[model_providers.fake]\nname = "fake"\nbase_url = "${fake.url}/v1"\nenv_key = "OPENAI_API_KEY"\nwire_api = "responses"\n` +
      `[features]\nplugins = false\n[analytics]\nenabled = false\n`);
    app = await startApp({
      env: { PATH: `${bin}:${process.env.PATH}`, CODEX_HOME: codexHome, OPENAI_API_KEY: "sk-dummy", TMPDIR: join(root, "tmp"),
        CORVELLA_HIDDEN: "1", XDG_DATA_HOME: share, HOME: home,
        CORVELLA_FAKE_WHISPER_TEXTS: JSON.stringify(["warm-up", "mention pineapple", "mention pineapple"]) },
    });
    await waitFor(() => app.client.executeScript("return !!window.voiceMode && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    await app.client.executeScript(`choose(view, { kind: "codex", model: "gpt-5.5", level: null, fast: false });
      view.el.querySelector("button.voice").click();`, []);
    await waitFor(() => app.client.executeScript("return voiceMode.state === 'listening'", []),
      { timeout: 30000, what: "voice mode listening" });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test("words said while it answers go into the running answer, or else into the next message", async (t) => {
    const box = Object.values(await app.client.findElement("css selector", ".pane.here textarea"))[0];
    await app.client.elementSendKeys(box, "Count slowly" + ENTER);
    await waitFor(() => app.client.executeScript("const p = paneOf(view.chat); return !!busy[p.id] && !!busy[p.id].m.text", []),
      { timeout: 60000, what: "the answer to start writing" });
    await sleep(600);
    // What the backend answered each steer: taken, the app-server's refusal, or nothing found to steer.
    await inPage(app.client, `() => { const was = window.corvella.voice.steer; window.__steered = [];
      window.corvella.voice.steer = (pane, words) => was(pane, words).then((r) => { window.__steered.push(r); return r; });
      return true; }`);
    await inPage(app.client, "(f) => window.__CORVELLA_INTERNALS__.invoke('voice_test_feed', { path: f })", toneWav(join(root, "tone.wav"), 0.3));
    // The step is on the answer, which may have been finished and filed by the time it is looked at.
    await waitFor(() => app.client.executeScript(`const p = paneOf(view.chat); const m = busy[p.id] && busy[p.id].m;
      return [...(m ? [m] : []), ...p.messages].some((x) => (x.steps || []).some((s) => s.kind === "said"))`, []),
    { timeout: 45000, what: "the said step" });
    const steered = await app.client.executeScript("return window.__steered", []);
    assert.equal(steered.length, 1, JSON.stringify(steered));
    // The answer was running: only the app-server may turn the words away, never our lookup of its turn.
    assert.notEqual(steered[0], false, "the running answer was not found to steer");
    if (steered[0] !== true) t.diagnostic(`the app-server refused turn/steer: ${steered[0].refused}`);
    // Refused words (the turn was about to end) wait for the end like any other engine's, and are sent
    // as the next message.
    const after = await waitFor(async () => {
      const got = await app.client.executeScript(`const ms = paneOf(view.chat).messages;
        return { busy: !!busy[paneOf(view.chat).id], queued: voiceMode.queue.size, texts: ms.map((m) => m.role + ":" + (m.text || "")),
          said: ms.flatMap((m) => (m.steps || []).filter((s) => s.kind === "said").map((s) => s.text)) };`, []);
      return !got.busy && !got.queued && (got.texts.length === 2 || got.texts.length === 4) ? got : null;
    }, { timeout: 60000, what: "the answer to end" });
    if (steered[0] === true) assert.deepEqual([after.said, after.texts.length], [["mention pineapple"], 2], JSON.stringify(after));
    else {
      assert.deepEqual(after.said, ["mention pineapple (sent when this answer ends)"]);
      assert.equal(after.texts[2], "user:mention pineapple");
    }
    assert.ok(fake.requests().some((r) => JSON.stringify(r.body ?? "").includes("mention pineapple")), "the model saw the words");
  });
});
