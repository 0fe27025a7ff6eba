// The talk-back box of the Buzz menu: the switches "Talk back" and "Captions" and the choice of Buzz's
// voice (this computer's voice, or the second voice when it is on this computer). It reads the settings
// with buzz_talk_get, sends each change alone through buzz_talk_set and follows the "buzz-talk" event.
// It repaints only itself, and at one size, so the menu around it never moves.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  if (!shell) return;
  const call = (cmd, args) => shell.invoke(cmd, args).then(undefined, (reason) => {
    throw new Error(typeof reason === "string" ? reason : String(reason));
  });

  // st: the last settings record; err: a failure shown once; boxes: the repaint of each box on screen.
  const TB = { st: null, err: "", asking: false };
  const boxes = new Set();

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  function repaintAll() {
    for (const repaint of [...boxes]) repaint();
  }

  function take(st) {
    if (st && typeof st === "object") TB.st = st;
  }

  function lookUp() {
    if (TB.asking) return;
    TB.asking = true;
    call("buzz_talk_get", {}).then(take, (e) => {
      TB.err = e.message;
    }).finally(() => {
      TB.asking = false;
      repaintAll();
    });
  }

  function change(args) {
    return call("buzz_talk_set", args).then((st) => {
      take(st);
      return true;
    }, (e) => {
      TB.err = e.message;
      return false;
    }).finally(repaintAll);
  }

  function switchRow(on, label, key) {
    const b = el("button", "switch tb-switch");
    b.type = "button";
    b.setAttribute("role", "switch");
    b.setAttribute("aria-checked", on ? "true" : "false");
    b.append(el("span", "knob"), el("span", "swlabel", label));
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      change({ [key]: b.getAttribute("aria-checked") !== "true" });
    });
    return b;
  }

  function paint() {
    const box = document.createDocumentFragment();
    const st = TB.st;
    if (!st) {
      box.append(el("div", "tb-wait", "Looking up talk-back"));
      lookUp();
      return box;
    }
    const row = el("div", "tb-row");
    row.append(switchRow(!!st.talk, "Talk back", "talk"), switchRow(!!st.captions, "Captions", "captions"));
    const voice = el("div", "tb-row");
    const select = el("select", "tb-voice");
    select.setAttribute("aria-label", "Buzz's voice");
    const mine = el("option", "", "This computer's voice");
    mine.value = "windows";
    select.append(mine);
    if (st.second) {
      const second = el("option", "", "The second voice");
      second.value = "kokoro";
      select.append(second);
    }
    select.value = st.second && st.voice === "kokoro" ? "kokoro" : "windows";
    select.disabled = !st.second;
    select.addEventListener("click", (e) => e.stopPropagation());
    select.addEventListener("change", () => change({ voice: select.value }));
    voice.append(el("span", "tb-label", "Voice"), select);
    const err = el("div", "tb-err", TB.err);
    TB.err = "";
    box.append(row, voice, err);
    return box;
  }

  shell.listen("buzz-talk", (e) => {
    take(e && e.payload);
    repaintAll();
  });

  window.buzzTalkBox = () => {
    const wrap = el("div", "tb");
    const repaint = () => {
      // A box that was shown and has left the page is forgotten.
      if (wrap.dataset.shown && !wrap.isConnected) {
        boxes.delete(repaint);
        return;
      }
      wrap.replaceChildren(paint());
    };
    boxes.add(repaint);
    repaint();
    wrap.dataset.shown = "1";
    return wrap;
  };
})();
