// The message box's bottom row in narrow panes: every button stays whole and apart from the others.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startApp, waitFor } from "./harness.mjs";

// Pane widths from the narrowest column the layout allows, across both narrow rules and past them.
const WIDTHS = [265, 290, 310, 338, 360, 400, 420, 456, 500, 560, 600];

// Each shown button of the row: its box, and whether its content is wider than the button (cut).
const measure = `const w = arguments[0];
  view.el.style.flex = "none";
  view.el.style.width = w + "px";
  const row = view.el.querySelector(".brow");
  const box = (el) => { const r = el.getBoundingClientRect(); return { l: r.left, r: r.right, t: r.top, b: r.bottom }; };
  const buttons = [...row.querySelectorAll("button")].filter((b) => b.offsetParent !== null && b.getClientRects().length);
  return { row: box(row), buttons: buttons.map((b) => ({ name: b.className + " " + b.textContent.trim(),
    cut: b.scrollWidth > b.clientWidth + 1, ...box(b) })) };`;

function faults(width, { row, buttons }) {
  const out = [];
  for (const b of buttons) {
    if (b.cut) out.push(`${width}px: "${b.name}" is cut`);
    if (b.l < row.l - 0.5 || b.r > row.r + 0.5) out.push(`${width}px: "${b.name}" leaves the row`);
  }
  for (let i = 0; i < buttons.length; i++)
    for (let j = i + 1; j < buttons.length; j++) {
      const a = buttons[i];
      const b = buttons[j];
      const overlap = Math.min(a.r, b.r) - Math.max(a.l, b.l) > 0.5 && Math.min(a.b, b.b) - Math.max(a.t, b.t) > 0.5;
      if (overlap) out.push(`${width}px: "${a.name}" and "${b.name}" overlap`);
    }
  return out;
}

describe("the bottom row of a narrow pane", () => {
  let app;
  let client;
  before(async () => {
    app = await startApp();
    client = app.client;
    await waitFor(() => client.executeScript("return typeof all === 'function' && all().length === 1 && !!view && !listComing && !unread.size", []),
      { what: "the first chat" });
  });
  after(() => app?.stop());

  for (const [what, folder] of [["without a folder", null], ["with a folder in use", "/tmp/notes"]]) {
    test(`every button is whole and apart from the others, ${what}`, async () => {
      await client.executeScript("view.chat.folder = arguments[0] || undefined; drawPicks(view); return 1", [folder]);
      const found = [];
      for (const w of WIDTHS) {
        const seen = await client.executeScript(measure, [w]);
        assert.ok(seen.buttons.length >= 5, `${w}px: only ${seen.buttons.length} buttons shown`);
        found.push(...faults(w, seen));
      }
      assert.deepEqual(found, []);
    });
  }
});
