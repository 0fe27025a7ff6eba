// The talk-back box in the real window: the saved switches and voice shown, a change saved beside the
// other settings and sent back as "buzz-talk", the second voice not offered without its environment, and
// the box keeping its height as it repaints.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp, waitFor } from "./harness.mjs";

describe("the talk-back box", () => {
  let app;
  const settings = () => JSON.parse(readFileSync(join(app.dirs.data, "settings.json"), "utf8"));
  const box = () => app.client.executeScript(`const b = document.getElementById("tb-test-box");
    const s = b && b.querySelector("select");
    if (!s) return { waiting: b ? b.textContent : null };
    return { switches: [...b.querySelectorAll(".tb-switch")].map((w) => [w.textContent, w.getAttribute("aria-checked")]),
      options: [...s.options].map((o) => o.textContent), value: s.value, disabled: s.disabled,
      height: getComputedStyle(b).height };`, []);

  before(async () => {
    app = await startApp({
      files: { "settings.json": JSON.stringify({ theme: "dark", buzz_talk: { talk: true, captions: false, voice: "kokoro" } }) },
    });
    await waitFor(() => app.client.executeScript("return typeof window.buzzTalkBox === 'function'", []), { what: "the main page" });
    await app.client.executeScript(`const b = window.buzzTalkBox(); b.id = "tb-test-box";
      document.body.append(b); return true;`, []);
  });
  after(async () => {
    await app?.stop();
  });

  test("the saved switches show, and only this computer's voice without the second one", async () => {
    const b = await waitFor(async () => { const got = await box(); return got.switches ? got : null; }, { what: "the box" });
    assert.deepEqual(b.switches, [["Talk back", "true"], ["Captions", "false"]]);
    assert.deepEqual(b.options, ["This computer's voice"]);
    assert.equal(b.value, "windows");
    assert.equal(b.disabled, true);
    assert.equal(b.height, "84px");
  });

  test("a change is saved alone, the other settings kept, and the box follows it", async () => {
    await app.client.executeScript(`document.querySelectorAll("#tb-test-box .tb-switch")[1].click(); return true;`, []);
    const b = await waitFor(async () => { const got = await box(); return got.switches?.[1]?.[1] === "true" ? got : null; },
      { what: "captions on" });
    assert.deepEqual(b.switches, [["Talk back", "true"], ["Captions", "true"]]);
    assert.equal(b.height, "84px");
    const s = settings();
    assert.equal(s.theme, "dark");
    assert.deepEqual(s.buzz_talk, { talk: true, captions: true, voice: "kokoro" });
  });
});
