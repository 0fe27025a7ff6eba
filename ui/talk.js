// Voice typing: the words spoken show up in a message box at the cursor while the user talks. The
// microphone is read here, its sound goes to the backend's recogniser, and its words come back as
// "voice" events. One run at a time in the page. Loaded before app.js.

const BARS = 14;
const QUIET = 60000;
const TAIL = 300;
const FLUSH_WAIT = 150;
const READY_WAIT = 8000;
const COLD_WAIT = 45000;
const FIRST_WORDS = "Listening. The first words take a few seconds.";

let talk = null;
const micBoxes = new Set();

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function micIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const icon = document.createElementNS(ns, "svg");
  for (const [k, val] of Object.entries({ width: 16, height: 16, viewBox: "0 0 16 16", fill: "none", stroke: "currentColor",
    "stroke-width": 1.5, "stroke-linecap": "round", "aria-hidden": "true" })) icon.setAttribute(k, val);
  for (const [tag, attrs] of [["rect", { x: 5.5, y: 1.5, width: 5, height: 8.5, rx: 2.5 }],
    ["path", { d: "M3 7.5a5 5 0 0 0 10 0M8 12.5v2.5" }]]) {
    const part = document.createElementNS(ns, tag);
    for (const [k, val] of Object.entries(attrs)) part.setAttribute(k, val);
    icon.append(part);
  }
  return icon;
}

// A view gets its button made here; any other box {text, mic} brings its own.
function addMic(box) {
  const isView = !box.mic;
  if (isView) {
    box.mic = make("button", "mic");
    box.mic.type = "button";
  }
  const bars = make("span", "bars");
  for (let i = 0; i < BARS; i++) bars.append(make("i"));
  bars.hidden = true;
  if (!box.mic.firstChild) box.mic.append(micIcon());
  box.mic.title = "Voice typing (Ctrl+D)";
  box.mic.setAttribute("aria-label", "Voice typing");
  box.mic.setAttribute("aria-pressed", "false");
  box.mic.addEventListener("click", () => pressMic(box));
  box.bars = bars;
  if (isView) box.form.querySelector(".brow").append(bars, box.mic);
  else {
    box.mic.before(bars);
    box.text.addEventListener("input", () => stopTalk(box, true));
    micBoxes.add(box);
  }
  return box;
}

// A press while a run writes elsewhere only stops that run: the next press starts one here.
function pressMic(box) {
  if (talk) stopTalk(false);
  else startTalk(box);
}

// Ctrl+D: the box with the focus, else the current view.
function micKey() {
  const focused = [...micBoxes].find((b) => b.text === document.activeElement && b.text.isConnected);
  const box = focused || all().find((x) => x.el.contains(document.activeElement)) || view;
  if (box) pressMic(box);
}

function showListening(box, on) {
  box.talking = on;
  box.mic.classList.toggle("on", on);
  box.mic.classList.remove("dim");
  box.mic.setAttribute("aria-pressed", on ? "true" : "false");
  box.bars.hidden = !on;
  box.text.classList.toggle("talking", on);
  if (on) {
    box.heldPlaceholder = box.text.placeholder;
    box.text.placeholder = FIRST_WORDS;
  } else {
    box.text.placeholder = box.heldPlaceholder ?? "";
    for (const bar of box.bars.children) bar.style.height = "";
  }
}

async function openMic() {
  const want = { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true };
  const chosen = typeof micId === "function" ? await Promise.resolve(micId()).catch(() => "") : "";
  if (chosen) {
    try {
      return await navigator.mediaDevices.getUserMedia({ audio: { ...want, deviceId: { exact: chosen } } });
    } catch (e) {
      // a chosen microphone that is gone: the default one serves
      if (!e || !["OverconstrainedError", "NotFoundError"].includes(e.name)) throw e;
    }
  }
  return navigator.mediaDevices.getUserMedia({ audio: want });
}

function micProblem(e) {
  if (e && (e.name === "NotAllowedError" || e.name === "SecurityError"))
    return "Corvella is not allowed to use the microphone. Turn it on in your desktop's settings, under Privacy, Microphone.";
  if (e && (e.name === "NotFoundError" || e.name === "OverconstrainedError")) return "No microphone was found.";
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) return "No microphone was found.";
  return plain(e);
}

const noteFor = (box) => (all().includes(box) ? box : view);

async function startTalk(box) {
  if (talk) return;
  const field = box.text;
  const t = {
    v: box, before: field.value.slice(0, field.selectionStart ?? field.value.length),
    after: field.value.slice(field.selectionEnd ?? field.value.length), text: "", last: Date.now(), queue: [],
    levels: [], turn: null, ready: false, over: false, ending: null, stream: null, ctx: null, node: null,
  };
  talk = t;
  field.focus();
  showListening(box, true);
  t.quiet = setInterval(() => {
    if (Date.now() - t.last > QUIET) stopTalk(false);
  }, 1000);
  try {
    // All at once, so that the first words are heard as early as possible.
    const mic = openMic().then((s) => (t.stream = s));
    const ctx = new AudioContext({ sampleRate: 16000 });
    t.ctx = ctx;
    const loaded = ctx.audioWorklet.addModule("mic.js");
    const started = S.voice.start().then((turn) => {
      t.turn = turn;
      // Stopped before the recogniser answered: its run must still be ended.
      if (talk !== t) S.voice.end().catch(() => {});
      else sendQueued(t);
    });
    // The microphone listens while the recogniser starts: what is said meanwhile waits in the queue.
    const listening = Promise.all([mic, loaded]).then(() => {
      if (talk === t && !t.over) listen(t);
    });
    await Promise.all([listening, started]);
  } catch (e) {
    if (talk === t) {
      closeMic(t);
      if (t.turn !== null) S.voice.end().catch(() => {});
      endTalk(t);
      note(micProblem(e), noteFor(box));
    } else closeMic(t);
    return;
  }
  if (talk !== t || t.over) closeMic(t);
}

function listen(t) {
  const node = new AudioWorkletNode(t.ctx, "mic");
  t.node = node;
  node.port.onmessage = (e) => {
    const d = e.data || {};
    if (d.flushed) {
      if (t.flushed) t.flushed();
      return;
    }
    if (!d.b) return;
    t.queue.push(new Uint8Array(d.b));
    drawLevel(t, d.loud);
    sendQueued(t);
  };
  t.source = t.ctx.createMediaStreamSource(t.stream);
  t.source.connect(node);
  node.connect(t.ctx.destination);
  if (t.ctx.state === "suspended") t.ctx.resume().catch(() => {});
}

function drawLevel(t, loud) {
  t.levels.push(Math.min(1, Math.sqrt(Math.max(0, Number(loud) || 0)) * 2.4));
  if (t.levels.length > BARS) t.levels.shift();
  const bars = t.v.bars.children;
  for (let i = 0; i < bars.length; i++) {
    const level = t.levels[i - (bars.length - t.levels.length)] ?? 0;
    bars[i].style.height = 3 + level * 15 + "px";
  }
}

function base64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// The most one voice_hear takes: 2 s of 16-bit samples at 16 kHz.
const MOST_SOUND = 64000;

// Sound waits until the recogniser's turn is known; then what is queued goes in pieces the recogniser
// takes, one call after another so that they arrive in the order spoken.
function sendQueued(t) {
  if (t.turn === null || !t.queue.length) return;
  const size = t.queue.reduce((n, b) => n + b.length, 0);
  const all = new Uint8Array(size);
  let at = 0;
  for (const b of t.queue) {
    all.set(b, at);
    at += b.length;
  }
  t.queue = [];
  for (let from = 0; from < all.length; from += MOST_SOUND) {
    const piece = all.subarray(from, Math.min(all.length, from + MOST_SOUND));
    t.sending = (t.sending || Promise.resolve()).then(() => S.voice.hear(base64(piece))).catch(() => {});
  }
}

function closeMic(t) {
  t.over = true;
  try {
    t.source?.disconnect();
    t.node?.disconnect();
  } catch {
    // already apart
  }
  if (t.node) t.node.port.onmessage = null;
  for (const track of t.stream?.getTracks() || []) track.stop();
  if (t.ctx && t.ctx.state !== "closed") t.ctx.close().catch(() => {});
}

function endTalk(t) {
  clearInterval(t.quiet);
  if (t.finished) t.finished();
  if (talk !== t) return;
  talk = null;
  closeMic(t);
  showListening(t.v, false);
}

// stopTalk(keep), or stopTalk(box, keep) to stop only a run in that box. keep: leave the box as it is
// now (the user typed, or the box went away) instead of waiting for the last words.
function stopTalk(a, b) {
  let keep = !!a;
  if (a && typeof a === "object") {
    if (!talk || talk.v !== a) return Promise.resolve();
    keep = !!b;
  }
  const t = talk;
  if (!t) return Promise.resolve();
  if (t.ending) return t.ending;
  t.ending = keep || t.turn === null ? Promise.resolve(stopAtOnce(t)) : finishTalk(t);
  return t.ending;
}

function stopAtOnce(t) {
  closeMic(t);
  if (t.turn !== null) S.voice.end().catch(() => {});
  endTalk(t);
}

async function finishTalk(t) {
  t.v.mic.classList.add("dim");
  // The end of the last word is still on its way from the microphone.
  await pause(TAIL);
  if (t.node && !t.over) {
    await new Promise((done) => {
      t.flushed = done;
      t.node.port.postMessage("flush");
      setTimeout(done, FLUSH_WAIT);
    });
    t.flushed = null;
  }
  closeMic(t);
  sendQueued(t);
  // The last words go before the end of the turn.
  await t.sending;
  if (talk === t) {
    await new Promise((done) => {
      t.finished = done;
      setTimeout(done, t.ready ? READY_WAIT : COLD_WAIT);
      S.voice.end().catch(done);
    });
  }
  endTalk(t);
}

function writeWords(t, words) {
  const box = t.v;
  const pre = words && t.before && !/\s$/.test(t.before) ? " " : "";
  const post = words && t.after && !/^\s/.test(t.after) ? " " : "";
  const head = t.before + pre + words;
  box.text.value = head + post + t.after;
  box.text.setSelectionRange(head.length, head.length);
  if (all().includes(box)) {
    size(box);
    drawGo(box);
  }
  box.text.scrollTop = box.text.scrollHeight;
}

function hearVoice(p) {
  const t = talk;
  if (!t || !p || typeof p !== "object") return;
  if (t.turn !== null && p.turn !== undefined && p.turn !== null && p.turn !== t.turn) return;
  if (p.error || p.closed) {
    endTalk(t);
    note("Voice typing stopped. " + (p.error ? String(p.error) : "Press the microphone to start it again."), noteFor(t.v));
    return;
  }
  if (p.ready) {
    t.ready = true;
    if (!t.ending) t.v.text.placeholder = "Listening";
  }
  if ("done" in p || "live" in p) {
    const words = [p.done, p.live].map((x) => String(x ?? "").trim()).filter(Boolean).join(" ");
    if (words !== t.text) {
      t.text = words;
      t.last = Date.now();
      writeWords(t, words);
    }
  }
  if (p.finished && t.finished) t.finished();
}
