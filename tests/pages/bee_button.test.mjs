// The Buzz button in the real window: its bee is there, 20 by 20, and drawn.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, waitFor } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());

test("the Buzz button shows the bee", async () => {
  const { client } = app;
  await waitFor(() => client.executeScript("const i = document.querySelector('#bee img'); return !!i && i.complete", []),
    { what: "the bee's picture" });
  const got = await client.executeScript(`const img = document.querySelector("#bee img");
    const box = img.getBoundingClientRect(), button = document.getElementById("bee").getBoundingClientRect();
    const c = document.createElement("canvas");
    c.width = c.height = 20;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0, 20, 20);
    const px = g.getImageData(0, 0, 20, 20).data;
    let inked = 0;
    for (let i = 3; i < px.length; i += 4) if (px[i] > 0) inked++;
    return { natural: img.naturalWidth > 0, size: [box.width, box.height], inside: box.left >= button.left && box.right <= button.right
      && box.top >= button.top && box.bottom <= button.bottom, visible: getComputedStyle(img).visibility, inked };`, []);
  assert.deepEqual({ ...got, inked: got.inked > 100 }, { natural: true, size: [20, 20], inside: true, visible: "visible", inked: true });
});
