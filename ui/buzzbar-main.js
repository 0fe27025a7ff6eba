// The Buzz bar's share of the chat page: a task typed into the bar that the screen did not take goes to
// its chat as the user's message, and the screen switches that the backend made itself show here.
// Loaded after screen.js; without the shell's page interface (the phone) it does nothing.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  if (!shell || typeof screenChanged !== "function") return;
  const EVERY_MS = 100;
  const LOOKS = 3000;

  const viewOfPane = (pane) => all().find((v) => v.chat && paneOf(v.chat).id === pane);
  const held = (v) => anyBusy(v) || !!v.talking;
  const pause = (ms) => new Promise((wake) => setTimeout(wake, ms));

  async function fromBar(p) {
    if (!p || typeof p.pane !== "string" || typeof p.text !== "string" || !p.text.trim()) return;
    let v = viewOfPane(p.pane);
    for (let look = 0; v && held(v) && look < LOOKS; look++) {
      await pause(EVERY_MS);
      v = viewOfPane(p.pane);
    }
    // The user's own voice typing sends what is in the box when it ends: the bar's text must not wait there.
    if (!v || v.talking) return;
    const kept = v.text.value;
    const files = v.files;
    v.text.value = p.text;
    v.files = [];
    send(v);
    if (files.length) {
      v.files = [...files, ...v.files];
      drawFiles(v);
    }
    if (kept.trim()) {
      v.text.value = kept;
      size(v);
      drawGo(v);
    }
  }

  function screens(p) {
    const list = p && Array.isArray(p.panes) ? p.panes : [];
    for (const entry of list) if (entry && typeof entry.pane === "string") screenChanged(entry.pane, entry.settings);
    for (const v of all()) drawScreen(v);
    redrawBuzzMenu();
  }

  shell.listen("buzzbar-send", (e) => fromBar(e.payload), { target: shell.label }).catch(() => {});
  shell.listen("buzzbar-screen", (e) => screens(e.payload), { target: shell.label }).catch(() => {});
})();
