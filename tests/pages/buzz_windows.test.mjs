// Buzz's bar and bubble layer in the real program under Xvfb: where they map, what they ask of the
// window manager, clicks through the layer to xev below, the layer's boxes without a compositor and its
// see-through ground with one, screen pictures that never hold them, and their going.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";
import { buildDir, deliver, inPage, kill, mappedWindows, sleep, waitFor, withApp } from "./harness.mjs";

const run = promisify(execFile);
const grabber = path.join(buildDir, "tests", "buzz_grab");

function startX(display, cmd, args) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], detached: true,
    env: { ...process.env, DISPLAY: `:${display}` } });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on("exit", resolve));
  return child;
}

async function geometry(display, id) {
  const { stdout } = await run("xwininfo", ["-id", id, "-display", `:${display}`]);
  const n = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: n("Absolute upper-left X"), y: n("Absolute upper-left Y"), w: n("Width"), h: n("Height") };
}

const xprop = async (display, id) => (await run("xprop", ["-id", id, "-display", `:${display}`])).stdout;

// A picture as screen help takes it, keeping the windows out whose ids are given.
async function grab(display, ids = []) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "buzz-grab-")), "shot");
  // A hidden run never sees the screen, whatever the variable's value: it must be absent.
  const env = { ...process.env, DISPLAY: `:${display}` };
  for (const k of ["CORVELLA_HIDDEN", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"]) delete env[k];
  await run(grabber, [file, ...ids], { env });
  const bytes = fs.readFileSync(file);
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
  const end = bytes.indexOf(10);
  const [w, h] = bytes.subarray(0, end).toString().split(" ").map(Number);
  const px = bytes.subarray(end + 1);
  return { w, h, at: (x, y) => [...px.subarray((y * w + x) * 4, (y * w + x) * 4 + 3)] };
}

// How many pixels of the rectangle differ between two pictures.
function differing(a, b, { x, y, w, h }) {
  let n = 0;
  for (let j = y; j < y + h; j++)
    for (let i = x; i < x + w; i++) if (a.at(i, j).join() !== b.at(i, j).join()) n++;
  return n;
}

async function buzzCase(composited) {
  await withApp(async (client, app) => {
    const display = app.display;
    const helpers = [];
    try {
      // xev under where the bar and a bubble will be, above the main window.
      const xev = startX(display, "xev", ["-geometry", "1000x300+0+0"]);
      helpers.push(xev);
      await waitFor(async () => (await mappedWindows(display, "Event Tester")).length === 1, { what: "xev" });
      if (composited) {
        helpers.push(startX(display, "xcompmgr", []));
        await sleep(500);
      }
      const pane = await waitFor(() => client.executeScript("return typeof paneOf === 'function' && view && paneOf(view.chat).id", []),
        { what: "the first pane" });
      await inPage(client, "(p) => screenSet(p, true, 'guide')", pane);
      const ids = await waitFor(async () => {
        const found = await mappedWindows(display, "Buzz");
        return found.length === 2 && found;
      }, { what: "the two Buzz windows" });
      const shapes = await Promise.all(ids.map((id) => geometry(display, id)));
      const bar = ids[shapes.findIndex((g) => g.w === 520)];
      const layer = ids[shapes.findIndex((g) => g.w === 1280)];
      assert.ok(bar && layer, JSON.stringify(shapes));
      assert.deepEqual(await geometry(display, bar), { x: 380, y: 6, w: 520, h: 94 });
      assert.deepEqual(await geometry(display, layer), { x: 0, y: 0, w: 1280, h: 899 });
      for (const [id, focus] of [[bar, "True"], [layer, "False"]]) {
        const props = await xprop(display, id);
        for (const state of ["_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"])
          assert.match(props, new RegExp(state), `${id} asks for ${state}`);
        assert.match(props, new RegExp(`Client accepts input or input focus: ${focus}`));
      }

      // The layer's page draws a bubble and reports its box, as the bubble page does.
      const main = await client.getWindowHandle();
      const { handle } = await client.createWindow("window");
      await client.switchToWindow(handle);
      assert.match(await client.getUrl(), /bubble\.html$/);
      await inPage(client, `() => {
        const b = document.createElement("div");
        b.id = "probe";
        b.style.cssText = "position:fixed;left:100px;top:100px;width:200px;height:80px;background:rgb(255,0,0)";
        document.body.append(b);
        return window.__CORVELLA_INTERNALS__.invoke("bubble_boxes", { boxes: [[100, 100, 200, 80]] })
          .then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100)))));
      }`);
      await client.switchToWindow(main);
      await sleep(200);

      const shown = await grab(display);
      assert.deepEqual(shown.at(200, 140), [255, 0, 0], "the bubble shows");
      // The bar's dark glass, rgba(24, 22, 18, 0.92): about (22, 20, 17) without a compositor; with one, a little
      // of what lies under it shows through (xev's white at first: 42, 40, 37).
      const near = (got, what) =>
        assert.ok(composited ? got[0] >= 20 && got[0] <= 45 && got[0] - got[2] >= 3 && got[0] - got[2] <= 7
          : got.every((c, i) => Math.abs(c - [22, 20, 17][i]) <= 2), `${what}: ${got}`);
      near(shown.at(640, 40), "the bar shows");
      const kept = await grab(display, ids);
      // Clicks: through the layer, on the bubble too, to xev; not through the bar.
      const presses = () => (xev.output.match(/ButtonPress event/g) || []).length;
      await run("xdotool", ["mousemove", "200", "140", "click", "1"], { env: { ...process.env, DISPLAY: `:${display}` } });
      await waitFor(() => presses() === 1, { what: "the click through the layer" });
      await run("xdotool", ["mousemove", "640", "40", "click", "1"], { env: { ...process.env, DISPLAY: `:${display}` } });
      await sleep(300);
      assert.equal(presses(), 1, "the bar takes its own clicks");
      // After the picture the windows are back as they were.
      const again = await grab(display);
      assert.deepEqual(again.at(200, 140), [255, 0, 0]);
      near(again.at(640, 40), "the bar after the picture");
      if (!composited) {
        // The bar's corner, outside its rounding, passes a click to the window beneath.
        await run("xdotool", ["mousemove", "388", "12", "click", "1"], { env: { ...process.env, DISPLAY: `:${display}` } });
        await waitFor(() => presses() === 2, { what: "the click through the bar's corner" });
      }

      // The pill shows while it has a state, and nothing of it stays where it no longer draws: once it is
      // shorter, or has no state at all.
      const barPage = (await client.createWindow("window")).handle;
      await client.switchToWindow(barPage);
      assert.match(await client.getUrl(), /buzzbar\.html$/);
      const pillIs = async (pill) => {
        await client.switchToWindow(barPage);
        await deliver(client, "buzzbar", { mic: false, talk: { talk: false }, pill }, "buzzbar");
        await client.switchToWindow(main);
        await sleep(600);
        return grab(display);
      };
      const waiting = await pillIs({ state: "waiting", text: "Waiting for you to say which of the two files to keep" });
      const talking = await pillIs({ state: "talking", text: "Talking" });
      const gone = await pillIs({ state: "", text: "" });
      // The bubble goes as the bubble page takes one away; nothing of it stays either.
      await client.switchToWindow(handle);
      await inPage(client, `() => {
        document.getElementById("probe").remove();
        return window.__CORVELLA_INTERNALS__.invoke("bubble_boxes", { boxes: [] })
          .then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100)))));
      }`);
      await client.switchToWindow(main);
      await sleep(200);
      const bubbleGone = await grab(display);

      // Dry run takes both windows away; the same spots then show what was under them.
      await inPage(client, "(p) => screenSet(p, true, 'dry')", pane);
      await waitFor(async () => (await mappedWindows(display, "Buzz")).length === 0, { what: "the Buzz windows gone" });
      await sleep(200);
      const bare = await grab(display);
      const bubbleBox = { x: 100, y: 100, w: 200, h: 80 }, barBox = { x: 380, y: 6, w: 520, h: 94 };
      assert.equal(differing(kept, bare, bubbleBox), 0, "no bubble pixel in the picture");
      assert.equal(differing(kept, bare, barBox), 0, "no bar pixel in the picture");
      // Outside its rounded box the bar shows what lies beneath: at the window's corner and in the bar's
      // own corner beyond its curve.
      for (const corner of [{ x: 380, y: 6, w: 5, h: 4 }, { x: 386, y: 10, w: 3, h: 3 }])
        assert.equal(differing(shown, bare, corner), 0, `the bar's corner ${JSON.stringify(corner)}`);
      const pillBox = { x: 390, y: 66, w: 200, h: 28 }, longEnd = { x: 600, y: 66, w: 150, h: 28 };
      assert.ok(differing(talking, bare, pillBox) > 200, "the pill shows");
      assert.ok(differing(waiting, bare, longEnd) > 200, "the long pill shows");
      assert.equal(differing(talking, bare, longEnd), 0, "nothing of the long pill stays beyond the short one");
      assert.equal(differing(gone, bare, pillBox), 0, "nothing of the pill stays");
      assert.equal(differing(bubbleGone, bare, bubbleBox), 0, "nothing of the bubble stays once it went");
      // Beside the bubble the layer shows what lies below: the window below itself without a compositor,
      // the see-through ground with one.
      assert.equal(differing(shown, bare, { x: 320, y: 200, w: 300, h: 60 }), 0, "the ground around the bubble");
      // The main page may blink a caret meanwhile; a layer drawn black would differ all over.
      assert.ok(differing(shown, bare, { x: 100, y: 400, w: 600, h: 200 }) < 2400, "the layer over the main window");

      // Closing the main window leaves no Buzz window behind.
      await inPage(client, "(p) => screenSet(p, true, 'guide')", pane);
      await waitFor(async () => (await mappedWindows(display, "Buzz")).length === 2, { what: "the Buzz windows again" });
      client.executeScript(`window.__CORVELLA_INTERNALS__.invoke("window", { what: "end" }).catch(() => {});`, []).catch(() => {});
      await waitFor(async () => (await mappedWindows(display, "Corvella")).length === 0, { timeout: 5000, what: "the main window's end" });
      assert.equal((await mappedWindows(display, "Buzz")).length, 0, "the Buzz windows went with it");
    } finally {
      for (const h of helpers) await kill(h);
    }
  });
}

const activeWindow = async (display) => {
  const { stdout } = await run("xprop", ["-root", "-display", `:${display}`, "_NET_ACTIVE_WINDOW"]);
  const m = stdout.match(/window id # (0x[0-9a-f]+)/);
  return m ? Number(m[1]) : 0;
};

// Under openbox: the bar shows without taking the keyboard, and hands it back to the program the user
// worked in after a click into it.
async function focusCase() {
  await withApp(async (client, app) => {
    const display = app.display;
    const env = { ...process.env, DISPLAY: `:${display}` };
    const helpers = [];
    try {
      helpers.push(startX(display, "openbox", ["--sm-disable"]));
      await waitFor(async () => (await activeWindow(display)) !== 0 || (await run("xprop", ["-root", "-display", `:${display}`])).stdout.includes("_NET_SUPPORTING_WM_CHECK"),
        { what: "openbox" });
      const xev = startX(display, "xev", ["-geometry", "300x200+900+500"]);
      helpers.push(xev);
      const below = await waitFor(async () => {
        const { stdout } = await run("xdotool", ["search", "--name", "^Event Tester$"], { env }).catch(() => ({ stdout: "" }));
        return Number(stdout.trim().split("\n")[0]) || 0;
      }, { what: "xev" });
      await run("xdotool", ["windowactivate", "--sync", String(below)], { env });
      await waitFor(async () => (await activeWindow(display)) === below, { what: "xev with the keyboard" });
      const pane = await waitFor(() => client.executeScript("return typeof paneOf === 'function' && view && paneOf(view.chat).id", []),
        { what: "the first pane" });
      await inPage(client, "(p) => screenSet(p, true, 'guide')", pane);
      const bar = await waitFor(async () => {
        const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Buzz$"], { env }).catch(() => ({ stdout: "" }));
        const ids = stdout.trim().split("\n").filter(Boolean).map(Number);
        for (const id of ids) if ((await geometry(display, "0x" + id.toString(16))).w === 520) return id;
        return 0;
      }, { what: "the bar" });
      // Until its page reports its shape the bar has none, and a click passes through it: the user clicks
      // the bar once it shows (its dark glass, as without a compositor).
      await waitFor(async () => (await grab(display)).at(640, 40).every((c, i) => Math.abs(c - [22, 20, 17][i]) <= 2),
        { what: "the bar drawn" });
      await sleep(600);
      assert.equal(await activeWindow(display), below, "the bar came without the keyboard");
      // The user clicks into the bar: it has the keyboard; then the bar gives it back.
      await run("xdotool", ["mousemove", "640", "40", "click", "1"], { env });
      await waitFor(async () => (await activeWindow(display)) === bar, { what: "the bar with the keyboard" });
      await sleep(600);
      await client.createWindow("window");  // the bubble layer
      const { handle } = await client.createWindow("window");
      await client.switchToWindow(handle);
      assert.match(await client.getUrl(), /buzzbar\.html$/);
      assert.equal(await inPage(client, "() => window.__CORVELLA_INTERNALS__.invoke('buzzbar_refocus', {})"), null);
      await waitFor(async () => (await activeWindow(display)) === below, { what: "the keyboard back with xev" });
    } finally {
      for (const h of helpers) await kill(h);
    }
  });
}

// At a scale of 2 the bar is twice as large and 12 pixels down; the layer still covers the monitor
// (GTK sizes a window of scale 2 in whole logical pixels, so an odd height loses its last pixel).
async function scaledCase() {
  await withApp(async (client, app) => {
    const pane = await waitFor(() => client.executeScript("return typeof paneOf === 'function' && view && paneOf(view.chat).id", []),
      { what: "the first pane" });
    await inPage(client, "(p) => screenSet(p, true, 'guide')", pane);
    const ids = await waitFor(async () => {
      const found = await mappedWindows(app.display, "Buzz");
      return found.length === 2 && found;
    }, { what: "the two Buzz windows" });
    const shapes = (await Promise.all(ids.map((id) => geometry(app.display, id)))).sort((a, b) => a.w - b.w || a.h - b.h);
    assert.deepEqual(shapes[0], { x: 120, y: 12, w: 1040, h: 188 });
    assert.deepEqual({ ...shapes[1], h: undefined }, { x: 0, y: 0, w: 1280, h: undefined });
    assert.ok(shapes[1].h === 898 || shapes[1].h === 899, `layer height ${shapes[1].h}`);
  }, { env: { GDK_SCALE: 2 } });
}

describe("Buzz's windows", () => {
  test("without a compositor: placed, kept above, clicked through, shaped to the bubbles, out of pictures", () =>
    buzzCase(false));
  test("over xcompmgr: the same, with the layer see-through", () => buzzCase(true));
  test("under openbox: shown without the keyboard, which the bar hands back", () => focusCase());
  test("at a scale of 2: placed in physical pixels", () => scaledCase());
});
