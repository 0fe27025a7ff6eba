// The Buzz bar's page: the bee to drag the bar by, the box to tell Buzz what to do, the talk-back,
// microphone and Stop buttons, and the status pill. It never guesses a state: it draws what the backend
// sends ("buzzbar") and what it answers.
(() => {
  const B = window.BuzzPage;
  const $ = (s) => document.querySelector(s);
  const bee = $(".bee");
  const box = $(".box");
  const talkButton = $(".talk");
  const micButton = $(".mic");
  const stopButton = $(".stop");
  const pill = $(".pill");
  const pillText = $(".pill .text");
  const bars = [...document.querySelectorAll(".sign i")];

  const PROBLEM_MS = 4000;
  const RESTORE_MS = 700;
  const SHAPE = [0.55, 1, 0.8, 0.45];
  const BUTTONS = {
    mic: {
      on: ["Microphone on: tap to stop listening", "Stop listening"],
      off: ["Microphone off: tap to talk", "Talk to Buzz"],
    },
    talk: {
      on: ["Talk back on: tap to make Buzz silent", "Buzz talks back. Tap to turn it off"],
      off: ["Talk back off: tap to hear Buzz", "Let Buzz talk back"],
    },
  };

  let now = { pill: { state: "", text: "" } };
  let shownState = "";
  let problemUntil = 0;
  let problemTimer = 0;
  // What the box held before the microphone wrote into it; null when nothing is kept.
  let typed = null;
  // {x: screen x at the press, moved}; the drag's latest movement waits for the next frame.
  let drag = null;
  let pending = null;
  let frameAsked = false;
  // Drag moves go one after another, so that a late move never lands after the drag's end.
  let dragLine = Promise.resolve();
  const seen = [];
  window.seen = seen;

  const ignore = () => {};
  const talkOn = (s) => !!(s && s.talk && typeof s.talk === "object" && s.talk.talk === true);
  const refocus = () => B.call("buzzbar_refocus").catch(ignore);

  function setButton(button, on, texts) {
    const [label, tip] = on ? texts.on : texts.off;
    button.classList.toggle("on", on);
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.setAttribute("aria-label", label);
    button.setAttribute("data-tip", tip);
  }

  function restBars() {
    for (const bar of bars) bar.style.height = "";
  }

  function showPill(state, text) {
    shownState = state;
    const look = state === "" ? "off" : /^[a-z]+$/.test(state) ? state : "shown";
    pill.className = `pill ${look}`;
    // An empty text leaves the old words in the hidden pill, so that nothing jumps as it fades.
    if (text && pillText.textContent !== text) pillText.textContent = text;
    if (state !== "listening") restBars();
    if (text && seen[seen.length - 1] !== text) seen.push(text);
  }

  function draw(state) {
    if (!state || typeof state !== "object") return;
    now = state;
    setButton(micButton, state.mic === true, BUTTONS.mic);
    setButton(talkButton, talkOn(state), BUTTONS.talk);
    if (B.now() < problemUntil) return;
    const p = state.pill && typeof state.pill === "object" ? state.pill : {};
    showPill(typeof p.state === "string" ? p.state : "", typeof p.text === "string" ? p.text : "");
  }

  // Holds the pill for four seconds; the states that come meanwhile show when it ends.
  function problem(error, state = "problem") {
    const message = error instanceof Error ? error.message : String(error ?? "");
    problemUntil = B.now() + PROBLEM_MS;
    B.cancel(problemTimer);
    showPill(state, message.replace(/^Error: /, "") || "Something went wrong");
    problemTimer = B.later(() => {
      problemUntil = 0;
      draw(now);
    }, PROBLEM_MS);
  }

  function level(l) {
    if (shownState !== "listening" || typeof l !== "number" || !Number.isFinite(l)) return;
    const loud = Math.min(1, Math.max(0, l) * 1.6);
    bars.forEach((bar, i) => {
      bar.style.height = `${Math.round(3 + loud * 11 * SHAPE[i])}px`;
    });
  }

  function heard(words) {
    if (!words || typeof words !== "object") return;
    const live = typeof words.live === "string" ? words.live : null;
    const said = typeof words.said === "string" ? words.said : null;
    if (live === null && said === null) return;
    if (typed === null) typed = box.value;
    box.value = said ?? live;
    if (said === null) return;
    B.later(() => {
      if (box.value !== said) return;
      box.value = typed ?? "";
      typed = null;
    }, RESTORE_MS);
  }

  function sendBox() {
    const text = box.value.trim();
    if (!text) return;
    box.value = "";
    typed = null;
    B.call("buzzbar_send", { text })
      .then((answer) => {
        if (!answer || typeof answer !== "object") return;
        if (answer.error != null) problem(String(answer.error));
        // An instant command is done at once: its sign is the only word the user gets.
        else if (typeof answer.sign === "string") problem(answer.sign, answer.mode === "dry" ? "doing" : "problem");
      }, problem)
      .then(refocus);
  }

  function storedMic() {
    try {
      const raw = localStorage.getItem("mic");
      const mic = raw === null ? null : JSON.parse(raw);
      return typeof mic === "string" ? mic : null;
    } catch {
      return null;
    }
  }

  box.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      sendBox();
    } else if (e.key === "Escape") {
      e.preventDefault();
      box.value = "";
      typed = null;
      box.blur();
      refocus();
    }
  });
  // Only the user's own typing fires this: what the page writes into the box does not.
  box.addEventListener("input", () => {
    typed = null;
    B.call("buzz_quiet").catch(ignore);
  });

  talkButton.addEventListener("click", () => {
    B.call("buzz_talk_set", { talk: !talkOn(now) }).catch(problem).then(refocus);
  });
  micButton.addEventListener("click", () => {
    B.call("buzzbar_mic", { on: now.mic !== true, mic: storedMic() }).catch(problem).then(refocus);
  });
  stopButton.addEventListener("click", () => {
    B.call("buzzbar_stop").catch(problem);
  });

  const sendDrag = (dx, end) => {
    dragLine = dragLine.then(() => B.call("buzzbar_drag", { dx, end })).catch(ignore);
    return dragLine;
  };
  bee.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    drag = { x: e.screenX, moved: false, dx: 0 };
    try {
      bee.setPointerCapture(e.pointerId);
    } catch {
      // a pointer the page no longer holds: the drag goes on without capture
    }
  });
  bee.addEventListener("pointermove", (e) => {
    if (!drag) return;
    drag.dx = e.screenX - drag.x;
    if (Math.abs(drag.dx) > 2) drag.moved = true;
    if (!drag.moved) return;
    pending = drag.dx;
    if (frameAsked) return;
    frameAsked = true;
    B.frame(() => {
      frameAsked = false;
      if (pending === null) return;
      const dx = pending;
      pending = null;
      sendDrag(dx, false);
    });
  });
  const release = (e) => {
    if (!drag) return;
    const was = drag;
    drag = null;
    pending = null;
    const dx = e.type === "pointerup" ? e.screenX - was.x : was.dx;
    (was.moved ? sendDrag(dx, true) : Promise.resolve()).then(refocus);
  };
  bee.addEventListener("pointerup", release);
  bee.addEventListener("pointercancel", release);

  // The window's shape: the bar and, while it shows, the pill. Reported whenever either changes, so
  // that a pill that shrinks or goes leaves nothing of itself on the screen.
  const barEl = $(".bar");
  let shapeSent = "";
  const shape = () => {
    const list = [];
    for (const [el, r] of [[barEl, 25], [pill, 14]]) {
      if (getComputedStyle(el).visibility === "hidden") continue;
      const b = el.getBoundingClientRect();
      if (b.width > 0 && b.height > 0) list.push(...B.rounded(b.left, b.top, b.width, b.height, r));
    }
    const text = JSON.stringify(list);
    if (text === shapeSent) return;
    shapeSent = text;
    B.shape(list);
  };
  const shapeSoon = () => requestAnimationFrame(shape);
  new ResizeObserver(shapeSoon).observe(barEl);
  new ResizeObserver(shapeSoon).observe(pill);
  new MutationObserver(shapeSoon).observe(pill, { attributes: true, attributeFilter: ["class"] });
  pill.addEventListener("transitionend", shapeSoon);
  shapeSoon();

  B.hear("buzzbar", draw);
  B.hear("buzzbar-level", level);
  B.hear("buzzbar-words", heard);
  B.hear("talk", (t) => {
    const w = t && typeof t === "object" ? t.whisper : null;
    if (!w || typeof w !== "object" || !(w.error || w.closed)) return;
    problem(`Voice stopped. ${w.error ? String(w.error) : "Whisper closed."}`);
    B.call("buzzbar_mic", { on: false, mic: null }).catch(ignore);
  });
  B.call("buzzbar_state").then(draw, ignore);
  draw(now);
})();
