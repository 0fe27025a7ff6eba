// Plain screen commands through corvella-cmd --session on a private 1920 x 1080 Xvfb: screen_spoken
// answers in Dry run from the real capture's size and keeps the last scroll for "again", hands what it
// does not do to the chat, and in a hidden run has no screen to act on.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { startDisplay } from "../pages/harness.mjs";
import { cmdDirs, cmdEnv, notBuilt, startSession } from "./session.mjs";

const toChat = { matched: false, sendToChat: true };
const dry = (line) => ({ matched: true, mode: "dry", line });

describe("screen_spoken through corvella-cmd", { skip: notBuilt }, () => {
  test("Dry run on the real screen's size, and the chat for the rest", { timeout: 60000 }, async () => {
    const screen = await startDisplay({ size: "1920x1080" });
    try {
      const { CORVELLA_HIDDEN, ...env } = cmdEnv(cmdDirs("instant"), { DISPLAY: `:${screen.display}` });
      assert.equal(CORVELLA_HIDDEN, "1");
      const s = startSession({ env, ms: 30000 });
      const spoken = async (text) => {
        const line = await s.call("screen_spoken", { pane: "p1", text });
        assert.ok("ok" in line, JSON.stringify(line));
        return line.ok;
      };
      // The pane had screen help off: the first call puts it on in Dry run.
      assert.deepEqual(await spoken("scroll down a bit"), dry("scroll 960 540 0 120"));
      assert.deepEqual((await s.call("screen_get", { pane: "p1" })).ok, { on: true, mode: "dry", driveOk: false });
      assert.deepEqual(await spoken("scroll down a page"), dry("scroll 960 540 0 918"));
      assert.deepEqual(await spoken("again"), dry("scroll 960 540 0 918"));
      assert.deepEqual(await spoken("go back"), toChat);
      assert.deepEqual(await spoken("type 'rm -rf ~'"), toChat);
      // Guide never acts, and neither does a Drive the user has not allowed.
      for (const mode of ["guide", "drive"]) {
        await s.call("screen_set", { pane: "p1", on: true, mode });
        assert.deepEqual(await spoken("scroll down"), toChat, mode);
      }
      assert.deepEqual(await s.end(), { code: 0, signal: null });
    } finally {
      await screen.stop();
    }
  });

  test("a hidden run has no screen for any recognised command", { timeout: 30000 }, async () => {
    const s = startSession({ env: cmdEnv(cmdDirs("instant-hidden")), ms: 20000 });
    const off = { matched: true, error: "The real screen is off in test runs" };
    for (const text of ["scroll down a bit", "next tab", "zoom in", "click here", "type hello", "open notepad",
      "press ctrl+c", "page down"]) {
      assert.deepEqual((await s.call("screen_spoken", { pane: "p2", text })).ok, off, text);
    }
    assert.deepEqual((await s.call("screen_spoken", { pane: "p2", text: "what is this?" })).ok, toChat);
    assert.deepEqual(await s.end(), { code: 0, signal: null });
  });
});
