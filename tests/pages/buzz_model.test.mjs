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

// The window on these settings, with a Buzz model box of that id put on the page once the page's own
// models call is done.
async function startWithBox(settings, id) {
  const app = await startApp({ files: { "models.json": models, "settings.json": JSON.stringify(settings) } });
  await waitFor(() => app.client.executeScript("return typeof window.buzzModelBox === 'function' && typeof all === 'function' && all().length === 1", []),
    { what: "the main page" });
  await waitFor(() => readFileSync(join(app.dirs.data, "models.json"), "utf8") !== models, { what: "the page's models call" });
  await app.client.executeScript(`const b = window.buzzModelBox(); b.id = arguments[0];
    document.body.append(b); return true;`, [id]);
  return app;
}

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
    app = await startWithBox({ theme: "dark", buzz_winner: "codex|gpt-x-mini" }, "bm-test-box");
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

// The speed test's area: the approval card with the plan's count of messages, its switches and buttons,
// and the results table of the last test with the best line. Nothing here runs a test: that sends real
// messages, which the peer test does against the fake model server.
describe("the Buzz model box's speed test area", () => {
  let app;
  const results = {
    rows: [
      { id: "claude|claude-haiku-5-5", name: "Claude Haiku 5.5", ok: [true, true, true, true, false], right: 4, firstMs: 1234, totalMs: 5678 },
      { id: "claude|claude-sonnet-5-5", name: "Claude Sonnet 5.5", ok: [true, false, false, false, false], right: 1, firstMs: 950, totalMs: 12000 },
    ],
    best: "claude|claude-haiku-5-5",
    perfect: false,
  };
  const area = () => app.client.executeScript(`const t = document.querySelector("#bm-area-box .bm-test");
    if (!t) return null;
    const card = t.querySelector(".bm-card");
    const button = (text) => [...t.querySelectorAll("button")].find((b) => b.textContent === text);
    return {
      text: t.textContent,
      card: card ? [...card.children].slice(0, 2).map((c) => c.textContent) : null,
      switches: [...t.querySelectorAll(".bm-switches .switch")].map((s) => [s.textContent, s.getAttribute("aria-checked")]),
      runDisabled: button("Run the test")?.disabled ?? null,
      table: [...t.querySelectorAll(".bm-table tr")].map((r) => [...r.children].map((c) => c.textContent)),
      best: t.querySelector(".bm-best")?.textContent ?? null,
      bestDisabled: t.querySelector(".bm-best button")?.disabled ?? null,
    };`, []);
  const click = (text) => app.client.executeScript(`const b = [...document.querySelectorAll("#bm-area-box button")]
    .find((x) => x.textContent === arguments[0] || x.querySelector(".swlabel")?.textContent === arguments[0]);
    if (!b) return false; b.click(); return true;`, [text]);

  before(async () => {
    app = await startWithBox({ buzz_winner: results.best, buzz_results: results }, "bm-area-box");
  });
  after(async () => {
    await app?.stop();
  });

  test("the last results show as a table with the best line", async () => {
    const a = await waitFor(async () => { const got = await area(); return got?.table.length ? got : null; }, { what: "the table" });
    assert.deepEqual(a.table, [["Model", "Right", "First action", "Total"], ["Claude Haiku 5.5", "4/5", "1.2 s", "5.7 s"],
      ["Claude Sonnet 5.5", "1/5", "0.9 s", "12.0 s"]]);
    assert.equal(a.best, "Claude Haiku 5.5 got the most right, but nobody got all 5.Use the best");
    assert.ok(await click("Use the best"));
    const used = await waitFor(async () => { const got = await area(); return got?.bestDisabled ? got : null; }, { what: "the best in use" });
    assert.match(used.best, /Using the best$/);
    assert.equal(JSON.parse(readFileSync(join(app.dirs.data, "settings.json"), "utf8")).buzz_model, results.best);
  });

  test("the card counts the messages of the ticked models before anything is sent", async () => {
    assert.ok(await click("Test Buzz models"));
    const two = await waitFor(async () => { const got = await area(); return got?.card?.[0].includes("10") ? got : null; }, { what: "the plan" });
    assert.deepEqual(two.card, ["This sends 10 real messages on your plans (2 models x 5 tasks).",
      "The tasks use made-up screens, not yours. Allow it?"]);
    assert.deepEqual(two.switches, [["Claude Haiku 5.5", "true"], ["Claude Sonnet 5.5", "true"],
      ["ChatGPT GPT-X mininot confirmed", "false"]]);
    assert.equal(two.runDisabled, false);

    assert.ok(await click("Claude Sonnet 5.5"));
    const one = await waitFor(async () => { const got = await area(); return got?.card?.[0].includes("(1 models") ? got : null; }, { what: "one model" });
    assert.equal(one.card[0], "This sends 5 real messages on your plans (1 models x 5 tasks).");

    assert.ok(await click("Claude Haiku 5.5"));
    const none = await waitFor(async () => { const got = await area(); return got?.runDisabled === true ? got : null; }, { what: "nothing ticked" });
    assert.match(none.card[0], /^This sends 0 real messages/);

    assert.ok(await click("Cancel"));
    const idle = await waitFor(async () => { const got = await area(); return got && got.card === null ? got : null; }, { what: "idle again" });
    assert.match(idle.text, /^Test Buzz models/);
    assert.equal(idle.table.length, 3);
    assert.equal(JSON.parse(readFileSync(join(app.dirs.data, "settings.json"), "utf8")).buzz_results.rows[0].firstMs, 1234,
      "the results stay as the last test left them");
  });
});
