// Voice typing in the real window: WebKit's pretend microphone feeds the worklet, and a page-side
// stand-in of the recogniser's commands records what the page sends; its "voice" events are delivered
// as the backend delivers them.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { deliver, inPage, startApp, waitFor } from "./harness.mjs";

describe("voice typing", () => {
  let app;
  let client;
  before(async () => {
    app = await startApp();
    client = app.client;
    await waitFor(() => client.executeScript("return typeof startTalk === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
    await inPage(client, `() => {
      window.__voice = { starts: 0, ends: 0, heard: 0, asks: [] };
      let turn = 0;
      window.corvella.voice = {
        start: () => { window.__voice.starts++; return Promise.resolve(++turn); },
        hear: (audio) => { window.__voice.heard += atob(audio).length; return Promise.reject(new Error("ignored")); },
        end: () => { window.__voice.ends++; return Promise.resolve(null); },
      };
      window.corvella.ask = (pane, pick, messages) => { window.__voice.asks.push(messages[messages.length - 1].text); return new Promise(() => {}); };
    }`);
  });
  after(() => app?.stop());
  beforeEach(() => inPage(client, "async () => { await stopTalk(true); view.text.value = ''; }"));

  const running = () => client.executeScript(`return talk ? { turn: talk.turn, box: all().indexOf(talk.v), ending: !!talk.ending,
    placeholder: talk.v.text.placeholder, pressed: talk.v.mic.getAttribute("aria-pressed") } : null`, []);
  const say = (turn, done, live = "") => deliver(client, "voice", { turn, done, live }, "main");

  test("the words go in at the cursor, a blank added only where the typed text has none", async () => {
    const cases = [
      ["abc|def", "hello there", "abc hello there def"],
      ["abc |def", "hi", "abc hi def"],
      ["abc| def", "hi", "abc hi def"],
      ["|", "hi", "hi"],
    ];
    for (const [typed, words, want] of cases) {
      const at = typed.indexOf("|");
      await inPage(client, `(text, at) => { view.text.value = text; view.text.focus(); view.text.setSelectionRange(at, at);
        view.mic.click(); }`, typed.replace("|", ""), at);
      const run = await waitFor(async () => { const r = await running(); return r && r.turn !== null && r; }, { what: "the run's turn" });
      assert.deepEqual([run.placeholder, run.pressed], ["Listening. The first words take a few seconds.", "true"]);
      await deliver(client, "voice", { ready: true }, "main");
      const [first, ...rest] = words.split(" ");
      await say(run.turn, first, rest.join(" "));
      await say(run.turn + 100, "other turn");
      const box = await client.executeScript("return [view.text.value, view.text.selectionStart, talk.v.text.placeholder]", []);
      assert.deepEqual(box, [want, want.indexOf(words) + words.length, "Listening"]);
      await inPage(client, "() => stopTalk(true)");
    }
  });

  test("the microphone's sound reaches voice_hear; typing stops it at once and keeps the text; Send waits for the last words", async () => {
    await inPage(client, "() => { view.text.focus(); view.mic.click(); }");
    let run = await waitFor(async () => { const r = await running(); return r && r.turn !== null && r; }, { what: "a run" });
    // 16-bit samples at 16,000 a second: half a second of sound is 16,000 bytes.
    await waitFor(() => client.executeScript("return window.__voice.heard >= 16000", []), { what: "the sound" });
    assert.equal(await client.executeScript("return window.__voice.heard % 2", []), 0);
    await say(run.turn, "kept words");
    const ends = await client.executeScript("return window.__voice.ends", []);
    await inPage(client, "() => { view.text.value += '!'; view.text.dispatchEvent(new Event('input')); }");
    assert.deepEqual(await client.executeScript("return [talk, view.text.value, window.__voice.ends]", []), [null, "kept words!", ends + 1]);

    await inPage(client, "() => { view.text.value = ''; view.mic.click(); }");
    run = await waitFor(async () => { const r = await running(); return r && r.turn !== null && r; }, { what: "the second run" });
    await deliver(client, "voice", { turn: run.turn, ready: true }, "main");
    await say(run.turn, "send");
    await client.executeScript("view.form.requestSubmit(); return null;", []);
    await waitFor(async () => (await running())?.ending, { what: "the stop under way" });
    await waitFor(() => client.executeScript("return window.__voice.ends === arguments[0] + 2", [ends]), { what: "voice_end" });
    await say(run.turn, "send these words");
    assert.deepEqual(await client.executeScript("return window.__voice.asks", []), []);
    await deliver(client, "voice", { turn: run.turn, finished: true }, "main");
    await waitFor(() => client.executeScript("return window.__voice.asks.length === 1", []), { what: "the send" });
    assert.deepEqual(await client.executeScript("return [window.__voice.asks, talk]", []), [["send these words"], null]);
  });

  test("a second view's microphone stops the first; its next press starts there; the recogniser's error ends the run", async () => {
    await inPage(client, "() => { for (const v of all()) if (v.chat.loading) fresh(v); openBeside('right'); }");
    await waitFor(() => client.executeScript("return all().length === 2", []), { what: "two views" });
    await inPage(client, "() => all()[0].mic.click()");
    const run = await waitFor(async () => { const r = await running(); return r && r.turn !== null && r; }, { what: "a run in the first" });
    assert.equal(run.box, 0);
    const ends = await client.executeScript("return window.__voice.ends", []);
    await inPage(client, "() => all()[1].mic.click()");
    await waitFor(() => client.executeScript("return window.__voice.ends > arguments[0]", [ends]), { what: "voice_end" });
    assert.equal(await client.executeScript("return talk && all().indexOf(talk.v)", []), 0);
    await deliver(client, "voice", { turn: run.turn, finished: true }, "main");
    await waitFor(() => client.executeScript("return talk === null", []), { what: "the first run's end" });
    await inPage(client, "() => all()[1].mic.click()");
    const second = await waitFor(async () => { const r = await running(); return r && r.turn !== null && r; }, { what: "a run in the second" });
    assert.equal(second.box, 1);
    await deliver(client, "voice", { error: "The recogniser stopped." }, "main");
    assert.deepEqual(await client.executeScript(`return [talk, [...all()[1].list.querySelectorAll(".note")].map((n) => n.textContent),
      all()[1].mic.getAttribute("aria-pressed")]`, []), [null, ["Voice typing stopped. The recogniser stopped."], "false"]);
  });
  test("a run stopped before the recogniser gave its turn still ends the recogniser's run", async () => {
    const ends = await inPage(client, `() => {
      const real = window.corvella.voice.start;
      window.corvella.voice.start = () => new Promise((r) => { window.__late = () => r(real()); });
      view.mic.click();
      return window.__voice.ends;
    }`);
    await waitFor(() => client.executeScript("return typeof window.__late === 'function' && !!talk", []), { what: "a waiting start" });
    await inPage(client, "() => stopTalk(false)");
    assert.deepEqual(await client.executeScript("return [talk, window.__voice.ends - arguments[0]]", [ends]), [null, 0]);
    await inPage(client, "() => { const late = window.__late; window.__late = null; late(); }");
    await waitFor(() => client.executeScript("return window.__voice.ends === arguments[0] + 1", [ends]), { what: "voice_end for the late turn" });
    await inPage(client, "() => { window.corvella.voice.start = () => { window.__voice.starts++; return Promise.resolve(99); }; }");
  });
  test("a refused or missing microphone shows its note and leaves no run", async () => {
    for (const [name, want] of [
      ["NotAllowedError", "Corvella is not allowed to use the microphone. Turn it on in your desktop's settings, under Privacy, Microphone."],
      ["NotFoundError", "No microphone was found."],
    ]) {
      const got = await inPage(client, `async (name) => {
        const real = navigator.mediaDevices.getUserMedia;
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("no", name));
        for (const n of view.list.querySelectorAll(".note")) n.remove();
        try {
          await startTalk(view);
        } finally {
          navigator.mediaDevices.getUserMedia = real;
        }
        return [talk, [...view.list.querySelectorAll(".note")].map((n) => n.textContent), view.mic.getAttribute("aria-pressed")];
      }`, name);
      assert.deepEqual(got, [null, [want], "false"], name);
    }
  });

  test("a minute without new words stops the run; a recogniser that never finishes ends the stop after 8 s", async () => {
    await inPage(client, "() => { view.text.value = ''; view.mic.click(); }");
    const run = await waitFor(async () => { const r = await running(); return r && r.turn !== null && r; }, { what: "a run" });
    await deliver(client, "voice", { turn: run.turn, ready: true }, "main");
    await say(run.turn, "quiet now");
    const ends = await client.executeScript("return window.__voice.ends", []);
    await client.executeScript("talk.last = Date.now() - 61000; return null;", []);
    await waitFor(() => client.executeScript("return window.__voice.ends > arguments[0]", [ends]), { what: "the quiet stop", timeout: 5000 });
    const t0 = Date.now();
    assert.equal((await running()).ending, true);
    await waitFor(() => client.executeScript("return talk === null", []), { what: "the stop's end", timeout: 15000 });
    const took = Date.now() - t0;
    assert.ok(took > 7000 && took < 12000, `the stop ended after ${took} ms`);
    assert.equal(await client.executeScript("return view.text.value", []), "quiet now");
  });
});
