// Remakes docs/main-dark.png and docs/main-light.png: the main page at 1280x840 with a question and a
// streamed Markdown answer, in the dark and the light colour scheme. Run as `node docs/screenshots.mjs`
// (CORVELLA_BUILD picks the build folder). WebKitGTK follows the GTK theme for prefers-color-scheme.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { inPage, screenshot, sleep, startApp, waitFor } from "../tests/pages/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const QUESTION = "How do I keep a log file from growing forever on a small Linux server?";
const ANSWER = [
  "## Rotate it with logrotate",
  "",
  "The simplest fix is to let **logrotate** cut the file on a schedule and keep only a few old copies:",
  "",
  "1. Put a rule for your file in `/etc/logrotate.d/myapp`.",
  "2. Pick how often to rotate and how many copies to keep.",
  "3. Compress the old copies, so they take little room.",
  "",
  "```conf",
  "/var/log/myapp/*.log {",
  "    weekly",
  "    rotate 4",
  "    compress",
  "    missingok",
  "    notifempty",
  "}",
  "```",
  "",
  "Run `logrotate -d /etc/logrotate.d/myapp` once to see what it *would* do before you trust it.",
].join("\n");

// The page's `ask` is not answered by this backend yet: this one settles, as the gateway does, with the
// end record of the pane's "reply" events, so that the answer can be streamed in through delivery.
const fakeAsk = `() => {
  window.__asks = [];
  window.corvella.ask = (pane) => {
    window.__asks.push({ pane });
    return new Promise((resolve) => window.__CORVELLA_INTERNALS__.listen("reply", ({ payload }) => {
      if (payload && payload.pane === pane && "end" in payload) resolve(payload.end);
    }));
  };
  return true;
}`;

// Asks the question and streams the answer in small pieces, a few a frame, then ends it.
const streamAnswer = `async (question, answer) => {
  const I = window.__CORVELLA_INTERNALS__;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  fresh(view);
  view.text.value = question;
  send(view);
  const pane = window.__asks[0].pane;
  const words = answer.match(/\\S+\\s*|\\s+/g);
  for (let i = 0; i < words.length; i += 4) {
    I.deliver("reply", JSON.stringify({ pane, news: { text: words.slice(i, i + 4).join("") } }), null);
    await frame();
  }
  await new Promise((r) => setTimeout(r, 1200));
  I.deliver("reply", JSON.stringify({ pane, end: { tokens: 182 } }), null);
  for (let i = 0; i < 10; i++) await frame();
  return pane;
}`;

async function shoot(theme, file) {
  const app = await startApp({ env: { GTK_THEME: theme } });
  const { client } = app;
  try {
    await waitFor(() => client.executeScript("return typeof all === 'function' && all().length === 1 && !!view", []),
      { timeout: 20000, what: "the main page" });
    await client.setWindowRect(null, null, 1280, 840).catch(() => {});
    await inPage(client, fakeAsk);
    await inPage(client, streamAnswer, QUESTION, ANSWER);
    await waitFor(() => client.executeScript(
      "return !busy[view.chat.panes[0].id] && !!document.querySelector('.pane.here .msg.answer pre')", []), { what: "the answer" });
    // No caret or focus ring in the picture.
    await client.executeScript("document.activeElement && document.activeElement.blur()", []);
    await sleep(400);
    const dark = await client.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches", []);
    const size = await client.executeScript("return [innerWidth, innerHeight]", []);
    fs.writeFileSync(path.join(here, file), await screenshot(client));
    console.log(`${file}: ${size[0]}x${size[1]}, ${dark ? "dark" : "light"} scheme`);
  } finally {
    await app.stop();
  }
}

await shoot("Adwaita:dark", "main-dark.png");
await shoot("Adwaita", "main-light.png");
