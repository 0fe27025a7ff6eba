// Screen help on the chat page: each pane's screen state as the backend last gave it, the bee in the
// sidebar with its Buzz menu, and Buzz's say in what a question is sent with. Loaded after the main page's
// parts (app.js to start.js), whose shared functions it uses. Without the shell's page interface (the phone)
// the bee stays hidden.
(() => {
  const here = !!window.__CORVELLA_INTERNALS__ && !!S && typeof S.screenGet === "function";
  // pane id -> {on, mode, driveOk}, as the last answer said
  const known = new Map();
  const asked = new Set();
  const LABEL = { dry: "Dry run", guide: "Guide", drive: "Drive" };
  const SWITCHES = [
    { label: "Buzz", text: "What you write in this chat goes to Buzz, who sees your screen. Dry run: it shows what it would do, and does nothing.",
      checked: (s) => s.on, on: [true, "dry"], off: [false, "dry"] },
    { label: "Guide", text: "It points and explains. It never acts.",
      checked: (s) => s.on && s.mode === "guide", on: [true, "guide"], off: [true, "dry"] },
    { label: "Drive", text: "It uses your mouse and keyboard. You allow it with a card the first time, and it asks before sending, deleting, paying or a password.",
      checked: (s) => s.on && s.mode === "drive", on: [true, "drive"], off: [true, "dry"] },
  ];
  const NOTE = "Esc twice stops it and goes back to Dry run. Moving the mouse yourself pauses it.";

  const stateOf = (pane) => known.get(pane) || { on: false, mode: "dry" };

  window.screenGet = (pane) => S.screenGet(pane);
  window.screenSet = (pane, on, mode) => S.screenSet(pane, on, mode);
  window.screenSpoken = (pane, text) => S.screenSpoken(pane, text);

  // The work panel's summaries of the screen steps.
  DID.look = ["Looking at", times("looked at the screen")];
  DID.screen = ["", (n) => `did ${n} screen step${n > 1 ? "s" : ""}`];

  function beeButton() {
    return document.getElementById("bee");
  }

  window.drawBee = () => {
    const b = beeButton();
    if (!b) return;
    if (!here) {
      b.hidden = true;
      return;
    }
    const s = view && view.chat ? stateOf(paneOf(view.chat).id) : { on: false, mode: "dry" };
    b.classList.toggle("live", !!s.on && (s.mode === "guide" || s.mode === "drive"));
    const title = s.on ? `Buzz: ${LABEL[s.mode] || LABEL.dry}` : "Buzz";
    b.title = title;
    b.setAttribute("aria-label", title);
  };

  window.drawScreen = (v) => {
    if (!here || !v || !v.chat) return;
    const pane = paneOf(v.chat).id;
    if (!known.has(pane) && !asked.has(pane)) {
      asked.add(pane);
      screenGet(pane).then(
        (s) => {
          known.set(pane, s);
          if (v.chat && paneOf(v.chat).id === pane) drawScreen(v);
        },
        () => {},
      ).finally(() => asked.delete(pane));
    }
    if (v === view) drawBee();
  };

  window.buzzOn = (chat) => !!chat && !!chat.panes && !!chat.panes[0] && !!stateOf(chat.panes[0].id).on;

  // Buzz is started only from the bee.
  window.screenButton = () => {};

  window.setScreen = async (v, on, mode) => {
    const pane = paneOf(v.chat);
    const was = stateOf(pane.id);
    if (on !== !!was.on && anyBusy(v)) {
      note("Wait for the answer to finish, then switch Buzz.", v);
      return was;
    }
    let now;
    try {
      now = await screenSet(pane.id, on, mode);
    } catch (e) {
      note(e.message, v);
      return was;
    }
    known.set(pane.id, now);
    drawScreen(v);
    // The chat's engine starts again, so that its agent lists its tools with or without the screen's.
    if (on !== !!was.on && pane.pick && pane.pick.kind !== "auto") S.warm(pane.id, pane.pick, v.chat.folder);
    return now;
  };

  function drawBuzzMenu(v) {
    const m = menuBox();
    const s = stateOf(paneOf(v.chat).id);
    const rows = SWITCHES.map((sw, i) => {
      const row = make("div", "buzzrow");
      const b = toggle(sw.checked(s), sw.label, async (next) => {
        const [on, mode] = next ? sw.on : sw.off;
        await setScreen(v, on, mode);
        if (isBuzzMenu(v)) {
          const height = m.offsetHeight;
          drawBuzzMenu(v);
          m.style.height = height + "px";
        }
        return false;
      });
      if (i > 0 && !s.on) b.disabled = true;
      row.append(b, make("small", "buzztext", sw.text));
      return row;
    });
    const parts = [...rows, make("p", "buzznote", NOTE)];
    if (typeof buzzTalkBox === "function") parts.push(buzzTalkBox(v));
    if (typeof buzzModelBox === "function") parts.push(buzzModelBox(v));
    m.replaceChildren(...parts);
  }

  function isBuzzMenu(v) {
    const m = menuBox();
    return !!m && !m.hidden && m.classList.contains("buzz") && menuOf === v;
  }

  // A switch that the backend made itself (the Buzz bar's Stop): kept as it says, and an open Buzz menu
  // of the current chat drawn again.
  window.screenChanged = (pane, settings) => {
    if (!settings || typeof settings !== "object") return;
    known.set(pane, { ...stateOf(pane), ...settings });
  };
  window.redrawBuzzMenu = () => {
    if (view && view.chat && isBuzzMenu(view)) drawBuzzMenu(view);
  };

  function openBuzzMenu() {
    const v = view;
    if (!v || !v.chat) return;
    if (isBuzzMenu(v)) {
      closeMenu();
      return;
    }
    closeMenu();
    const m = menuBox();
    menuOf = v;
    m.className = "buzz";
    drawBuzzMenu(v);
    beside(m, beeButton());
  }

  const b = beeButton();
  if (b && here) {
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      openBuzzMenu();
    });
  }
  drawBee();
})();
