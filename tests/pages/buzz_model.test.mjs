// The Buzz model box in the real window: Auto and Buzz's list from the stored model lists, a choice
// saved with the other settings kept, the line under the picker, the fixed heights, and a refused
// choice shown once with the old state kept. The page's own `models` call refreshes the lists at its
// start (the agents are not there, so their stored lists stay; the model servers' list is this
// computer's), and the box is made once that is done.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp, waitFor } from "./harness.mjs";

const models = JSON.stringify([
  { id: "claude", models: [{ id: "claude-haiku-5-5", name: "Haiku", levels: ["low"] }] },
  { id: "codex", models: [{ id: "gpt-x", name: "GPT-X" }, { id: "gpt-x-mini", name: "GPT-X mini" }] },
]);

describe("the Buzz model box", () => {
  let app;
  const settings = () => JSON.parse(readFileSync(join(app.dirs.data, "settings.json"), "utf8"));
  const box = () => app.client.executeScript(`const b = document.getElementById("bm-test-box");
    const s = b && b.querySelector("select");
    return s ? { options: [...s.options].map((o) => o.textContent), value: s.value, label: s.getAttribute("aria-label"),
      note: b.querySelector(".bm-note").textContent, err: b.querySelector(".bm-err")?.textContent ?? "",
      noteHeight: getComputedStyle(b.querySelector(".bm-note")).height,
      em: parseFloat(getComputedStyle(b.querySelector(".bm-note")).fontSize),
      testHeight: getComputedStyle(b.querySelector(".bm-test")).height } : { waiting: b ? b.textContent : null };`, []);
  const choose = (value) => app.client.executeScript(`const s = document.querySelector("#bm-test-box select");
    s.value = arguments[0]; s.dispatchEvent(new Event("change")); return true;`, [value]);

  before(async () => {
    app = await startApp({
      files: { "models.json": models, "settings.json": JSON.stringify({ theme: "dark", buzz_winner: "codex|gpt-x-mini" }) },
    });
    await waitFor(() => app.client.executeScript("return typeof window.buzzModelBox === 'function' && typeof all === 'function' && all().length === 1", []),
      { what: "the main page" });
    await waitFor(() => readFileSync(join(app.dirs.data, "models.json"), "utf8") !== models, { what: "the page's models call" });
    await app.client.executeScript(`const b = window.buzzModelBox(); b.id = "bm-test-box";
      document.body.append(b); return true;`, []);
  });
  after(async () => {
    await app?.stop();
  });

  test("Auto names the winner, the list shows which entries are not confirmed", async () => {
    const b = await waitFor(async () => { const got = await box(); return got.options ? got : null; }, { what: "the picker" });
    assert.deepEqual(b.options, ["Auto (now ChatGPT GPT-X mini)", "Claude Haiku 5.5", "Claude Sonnet 5.5",
      "ChatGPT GPT-X mini (not confirmed)"]);
    assert.equal(b.value, "auto");
    assert.equal(b.label, "Buzz model");
    assert.equal(b.note, "Auto uses the winner of your last speed test: ChatGPT GPT-X mini.");
    assert.equal(b.testHeight, "210px");
    assert.ok(Math.abs(parseFloat(b.noteHeight) - 3.4 * b.em) < 0.5, `${b.noteHeight} for ${b.em}px type`);
  });

  test("a choice is saved beside the other settings and its note shows", async () => {
    await choose("claude|claude-sonnet-5-5");
    // The picker shows the choice at once; the note comes with the answer.
    const b = await waitFor(async () => { const got = await box(); return got.note === "Slower, reads busy screens better" ? got : null; },
      { what: "the chosen model's note" });
    assert.equal(b.value, "claude|claude-sonnet-5-5");
    assert.deepEqual(settings(), { theme: "dark", buzz_winner: "codex|gpt-x-mini", buzz_model: "claude|claude-sonnet-5-5" });
  });

  test("a model that is not in the list is refused, said once, and the old choice stays", async () => {
    await app.client.executeScript(`const o = document.createElement("option"); o.value = "codex|gpt-x";
      document.querySelector("#bm-test-box select").append(o); return true;`, []);
    await choose("codex|gpt-x");
    const b = await waitFor(async () => { const got = await box(); return got.err ? got : null; }, { what: "the refusal" });
    assert.equal(b.err, "That model is not in Buzz's list");
    assert.equal(b.value, "claude|claude-sonnet-5-5");
    assert.equal(settings().buzz_model, "claude|claude-sonnet-5-5");
    await choose("auto");
    const autoNote = "Auto uses the winner of your last speed test: ChatGPT GPT-X mini.";
    const again = await waitFor(async () => { const got = await box(); return got.note === autoNote ? got : null; }, { what: "Auto again" });
    assert.equal(again.value, "auto");
    assert.equal(again.err, "");
  });
});
