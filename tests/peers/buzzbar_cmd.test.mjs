// The Buzz bar's record through corvella-cmd --session: the bar follows two chats' screen-help switches,
// buzzbar_state reports it after each, and buzzbar_stop leaves neither chat in Guide or Drive and tells
// every window so (the session prints every event, whatever its window).
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { cmdDirs, cmdEnv, notBuilt, startSession } from "./session.mjs";

describe("the Buzz bar through corvella-cmd --session", { skip: notBuilt }, () => {
  test("the bar follows the switches and the Stop leaves every chat in Dry run", { timeout: 60000 }, async () => {
    const s = startSession({ env: cmdEnv(cmdDirs("buzzbar")) });
    const barPane = async () => {
      const line = await s.call("buzzbar_state", {});
      assert.ok(line.ok, JSON.stringify(line));
      assert.deepEqual(Object.keys(line.ok), ["shown", "up", "pane", "mode", "mic", "mine", "pill", "bubbles", "rect", "talk"]);
      return [line.ok.pane, line.ok.mode];
    };
    const switches = [
      [{ pane: "A", on: true, mode: "guide" }, ["A", "Guide"]],
      [{ pane: "B", on: true, mode: "drive" }, ["B", "Drive"]],
      [{ pane: "B", on: true, mode: "dry" }, ["A", "Guide"]],
      [{ pane: "B", on: true, mode: "drive" }, ["B", "Drive"]],
    ];
    for (const [args, want] of switches) {
      await s.call("screen_set", args);
      assert.deepEqual(await barPane(), want, JSON.stringify(args));
    }
    const from = s.lines.length;
    const stop = await s.call("buzzbar_stop", {});
    assert.deepEqual(stop, { answer: "buzzbar_stop", ok: null });
    const screens = s.lines.slice(from).filter((l) => l.event === "buzzbar-screen");
    assert.deepEqual(screens.map((l) => l.payload), [{ panes: [
      { pane: "A", settings: { on: true, mode: "dry" } },
      { pane: "B", settings: { on: true, mode: "dry" } },
    ] }]);
    assert.deepEqual(await barPane(), [null, null]);
    assert.deepEqual(await s.end(), { code: 0, signal: null });
  });
});
