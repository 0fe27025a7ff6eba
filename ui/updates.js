// Updates: the one question in the sidebar (may Corvella update by itself?), the hidden "updates" button
// that the account menu presses, and the Updates page. Follows the "updates" event; the backend decides
// everything, this only draws its last state record.
// Loaded after the main page's parts (app.js to start.js); their names are used inside these functions.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  if (!shell || !window.corvella) return;
  if (typeof ALONE !== "undefined" && ALONE) return;
  const call = (cmd, args) =>
    shell.invoke(cmd, args || {}).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });
  // The update host of the build's feed address.
  const HOST = "updates.corvella.invalid";

  let record = { state: "idle", auto: null, have: "", here: false };
  let page = null;

  const restart = $("update");
  if (!restart) return;

  // ---- the question ----
  const ask = make("div", "upd-ask");
  ask.hidden = true;
  const askNote = make("small", "", "It downloads new versions by itself. You choose when to restart.");
  const yes = make("button", "yes", "Yes");
  const no = make("button", "solid", "No");
  yes.type = no.type = "button";
  const row = make("div", "upd-row");
  row.append(yes, no);
  ask.append(make("b", "", "Update Corvella automatically?"), askNote, row);
  restart.before(ask);

  async function answer(on) {
    yes.disabled = no.disabled = true;
    try {
      take(await call("updates_auto", { on }));
    } catch (e) {
      yes.disabled = no.disabled = false;
      askNote.textContent = plain(e);
    }
  }
  yes.addEventListener("click", () => answer(true));
  no.addEventListener("click", () => answer(false));

  // ---- the menu's button ----
  const opener = make("button", "", "Updates");
  opener.type = "button";
  opener.id = "updates";
  opener.hidden = true;
  restart.after(opener);
  opener.addEventListener("click", () => showUpdates());

  function lineText(r) {
    switch (r.state) {
      case "idle":
        return r.auto === true ? "Corvella looks for a new version when it opens and every 4 hours." : "Automatic updates are off.";
      case "looking":
        return "Looking for a new version";
      case "getting":
        return `Getting Corvella ${r.version ?? ""}`;
      case "none":
        return "No update has been published yet.";
      case "newest":
        return `You have the newest version, ${r.have}.`;
      case "ready":
        return `Corvella ${r.version ?? ""} is ready. Click Restart to update.`;
      case "placed":
        return "A newer version is already in place. Click Restart to update.";
      case "failed":
        return String(r.why ?? "");
      default:
        return "";
    }
  }

  function drawPage() {
    if (!page || !page.isConnected) return;
    const r = record;
    const busy = r.state === "looking" || r.state === "getting";
    const sw = toggle(r.auto === true, "Automatic updates", async (on) => {
      try {
        take(await call("updates_auto", { on }));
        return (record.auto === true) === on;
      } catch (e) {
        return false;
      }
    });
    const swNote = make("small", "upd-note", "On: Corvella downloads a new version by itself. It never restarts by itself: you click Restart, or it is there the next time you open Corvella.");
    const line = make("div", r.state === "failed" ? "upd-line bad" : "upd-line");
    if (busy) line.append(inStep(make("span", "dots"), 1600));
    line.append(make("span", "", lineText(r)));
    const look = make("button", "solid", "Look now");
    look.type = "button";
    look.disabled = busy;
    look.addEventListener("click", async () => {
      look.disabled = true;
      try {
        record = await call("updates_look");
      } catch (e) {
        record = { ...record, state: "failed", why: plain(e) };
      }
      redraw();
    });
    const notes = make("div", "upd-notes");
    if (r.state === "ready" && Array.isArray(r.notes) && r.notes.length) {
      notes.append(make("h2", "", `New in ${r.version}`));
      const list = make("ul", "");
      for (const n of r.notes) list.append(make("li", "", n));
      notes.append(list);
    }
    const foot = make("p", "foot", `Corvella asks ${HOST} for the newest version number, and downloads from there only. It sends nothing about you or your chats.`);
    page.replaceChildren(make("h2", "", "Updates"), make("p", "", `This is Corvella ${r.have}.`), sw, swNote, line, look, notes, foot);
  }

  function redraw() {
    ask.hidden = !(record.here === true && record.auto === null);
    drawPage();
  }

  function take(r) {
    if (r && typeof r === "object") record = r;
    redraw();
  }

  async function showUpdates() {
    if (typeof talk !== "undefined" && talk && typeof stopTalk === "function") stopTalk(talk.v);
    page = make("div", "page upd-page");
    showAdmin(page);
    try {
      record = await call("updates_state");
    } catch (e) {
      page.replaceChildren(make("p", "bad", plain(e)));
      return;
    }
    redraw();
  }

  shell.listen("updates", (e) => {
    const r = e && e.payload;
    if (!r || typeof r !== "object") return;
    take(r);
    // `newer` wants the new file to have rested for 3 seconds.
    if (r.state === "ready") setTimeout(() => lookNewer(), 3500);
  });
  call("updates_state").then(take, () => {});
  window.showUpdates = showUpdates;
})();
