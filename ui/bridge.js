// window.corvella: the pages' one way to the backend's commands and events, plus this window's
// drag regions and title-bar buttons. The phone builds its own gateway first, so an existing one wins.
(() => {
  if (window.corvella) return;

  const shell = window.__CORVELLA_INTERNALS__;
  const label = shell.label;
  // pane id -> the function that settles that pane's running question; a newer question replaces it.
  const waiting = new Map();

  // Pages show a failure's message to the user, so it must be the backend's sentence unchanged.
  const call = (cmd, args, inSlices) =>
    shell.invoke(cmd, args, inSlices).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });
  // An operation that sends its positional arguments as one object, keys in the order given here.
  const op = (cmd, ...keys) => (...values) => call(cmd, Object.fromEntries(keys.map((k, i) => [k, values[i]])));
  // News meant for one window: addressed to this label or to every window.
  const hear = (event, fn) => shell.listen(event, (e) => fn(e.payload), { target: label });

  const ask = (pane, pick, messages, useKey, folder, approve, on) => {
    // Stored before sending: the run may end before the command itself has answered.
    const ended = new Promise((resolve) => waiting.set(pane, resolve));
    const sent = on != null
      ? call("far_ask", { on, pane, pick, messages, useKey, approve })
      : call("ask", { pane, pick, messages, useKey, folder, approve });
    return sent.then(() => ended);
  };

  const pasted = (mime, buffer) =>
    new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(new Error(String(reader.error)));
      reader.readAsDataURL(new Blob([buffer]));
    }).then((url) => {
      const comma = url.indexOf(",");
      return call("pasted", { mime, data: comma < 0 ? "" : url.slice(comma + 1) });
    });

  const confirm = (title, detail, yes) =>
    new Promise((resolve) => {
      const make = (tag, className, text) => {
        const el = document.createElement(tag);
        if (className) el.className = className;
        if (text !== undefined) el.textContent = text;
        return el;
      };
      const dialog = make("dialog", "ask");
      const row = make("div", "crow");
      const agree = make("button", "yes", yes);
      const cancel = make("button", "solid", "Cancel");
      agree.type = cancel.type = "button";
      agree.addEventListener("click", () => dialog.close("yes"));
      cancel.addEventListener("click", () => dialog.close(""));
      dialog.addEventListener("cancel", (e) => {
        e.preventDefault();
        dialog.close("");
      });
      dialog.addEventListener("close", () => {
        dialog.remove();
        resolve(dialog.returnValue === "yes");
      }, { once: true });
      row.append(agree, cancel);
      dialog.append(make("b", "", title), make("p", "", detail), row);
      document.body.append(dialog);
      dialog.showModal();
      // A stray Enter must never say yes.
      cancel.focus();
    });

  window.corvella = {
    load: op("load"),
    loadRows: op("load_rows"),
    loadMessages: op("load_messages", "round", "at"),
    save: (chats, { last, trio } = {}) => call("save", { chats, last, trio }, "chats"),
    models: op("models"),
    // A problem here shows up again when the question itself is asked.
    warm: (pane, pick, folder) => call("warm", { pane, pick, folder }).then((r) => r, () => undefined),
    newer: op("newer"),
    restart: op("restart"),
    routes: op("routes"),
    choose: op("choose", "messages", "folder"),
    ask,
    stop: op("stop", "pane"),
    drop: op("drop_pane", "pane"),
    screenGet: op("screen_get", "pane"),
    screenSet: op("screen_set", "pane", "on", "mode"),
    screenSpoken: op("screen_spoken", "pane", "text"),
    rulesList: op("rules_list"),
    rulesWhere: op("rules_where", "folder"),
    rulesAdd: op("rules_add", "rule", "folder"),
    rulesChange: op("rules_change", "old", "new", "folder"),
    commandsGet: op("commands_get", "folder"),
    commandsSet: op("commands_set", "folder", "list"),
    skillNames: op("skill_names"),
    skillSet: op("skill_set", "name", "on"),
    skillsPage: op("skills_page"),
    skillsRescan: op("skills_rescan"),
    serverSet: op("server_set", "name", "on"),
    usage: op("usage"),
    profile: op("profile"),
    planUsage: op("plan_usage", "kind"),
    burn: op("burn", "kind"),
    keySave: op("key_save", "kind", "key"),
    keyRemove: op("key_remove", "kind"),
    claudeKey: op("claude_key", "on"),
    backup: (b) => call("backup", b),
    files: op("add_files"),
    pasted,
    // The bytes travel as base64 text on the command channel; the page gets them back as bytes.
    picture: (path) =>
      call("picture", { path }).then((b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer),
    savePicture: op("save_picture", "path", "name"),
    findPicture: op("find_picture", "address", "folder"),
    browserGo: op("browser_go", "pane", "url"),
    browserNav: op("browser_nav", "pane", "what"),
    browserClose: op("browser_close", "pane"),
    browserPlace: op("browser_place", "pane", "rect"),
    browserDev: op("browser_dev", "folder"),
    browserDevStart: op("browser_dev_start", "pane", "folder", "show"),
    browserDevStop: op("browser_dev_stop", "pane"),
    folder: op("folder"),
    shelf: op("shelf", "kind"),
    macs: op("macs"),
    macShelf: op("mac_shelf", "host"),
    openChat: op("open_chat", "kind", "id", "want"),
    chatFolder: op("chat_folder", "kind", "id"),
    chatStamp: op("chat_stamp", "kind", "id"),
    chatTextPart: op("chat_text_part", "ref", "at", "upto"),
    resume: op("resume_link", "pane", "kind", "id"),
    decide: op("decide", "id", "answer"),
    diff: op("diff", "id"),
    card: op("waiting_card", "id"),
    workList: op("far_list"),
    workLook: op("far_look", "id"),
    workPicture: op("far_picture", "id", "address", "folder"),
    undo: op("undo", "id"),
    // The chat mirror's way to the phones (live.js).
    remoteSync: op("remote_sync", "delta"),
    remoteState: op("remote_state"),
    copyCan: op("copy_can", "folder"),
    copyMake: op("copy_make", "folder", "name"),
    copyLook: op("copy_look", "path"),
    copyHandOff: op("copy_hand_off", "path", "title"),
    copyRemove: op("copy_remove", "path", "sure"),
    copyOpen: op("copy_open", "path"),
    voice: {
      start: op("voice_start"),
      hear: op("voice_hear", "audio"),
      end: op("voice_end"),
      mode: op("voice_mode", "pane", "on", "mic"),
      mics: op("voice_mics"),
      card: op("voice_card", "card"),
      say: op("voice_say", "text"),
      hush: op("voice_hush"),
      speaking: op("voice_speaking"),
      read: op("voice_read", "pane", "text", "done", "fresh"),
      steer: op("voice_steer", "pane", "text"),
      // A spoken answer to a card: the backend lets it through only where voice may answer.
      decide: (id, answer) => call("decide", { id, answer, by: "voice" }),
      onTalk: (fn) => hear("talk", fn),
    },
    confirm,
    // Every window hears every pane's news; each uses what belongs to its own panes.
    onReply: (fn) =>
      shell.listen("reply", ({ payload }) => {
        if (payload && typeof payload === "object" && "news" in payload) {
          fn(payload.pane, payload.news);
          return;
        }
        const settle = payload ? waiting.get(payload.pane) : undefined;
        if (!settle) return;
        waiting.delete(payload.pane);
        settle(payload.end);
      }),
    onVoice: (fn) => hear("voice", fn),
    onBrowser: (fn) => hear("browser", fn),
    onDrop: (over, files) => {
      hear("over", over);
      hear("dropped", files);
    },
    // The window ends even when saving fails: a broken save must not trap the user in it.
    onClose: (save) =>
      hear("closing", async () => {
        try {
          await save();
        } catch (e) {
          console.error(e);
        }
        call("window", { what: "end" }).catch(() => {});
      }),
  };

  for (const el of document.querySelectorAll(".drag")) el.setAttribute("data-corvella-drag", "");

  const svg = "http://www.w3.org/2000/svg";
  const shape = (tag, attrs) => {
    const el = document.createElementNS(svg, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    return el;
  };
  const glyphs = {
    min: () => [shape("line", { x1: 0, y1: 5.5, x2: 10, y2: 5.5 })],
    max: () => [shape("rect", { x: 0.5, y: 0.5, width: 9, height: 9 })],
    close: () => [shape("line", { x1: 0, y1: 0, x2: 10, y2: 10 }), shape("line", { x1: 10, y1: 0, x2: 0, y2: 10 })],
  };
  const bar = document.createElement("div");
  bar.className = "winbar";
  for (const [what, name] of [["min", "Minimize"], ["max", "Maximize"], ["close", "Close"]]) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = what;
    button.tabIndex = -1;
    button.title = name;
    button.setAttribute("aria-label", name);
    const icon = shape("svg", {
      width: 10, height: 10, viewBox: "0 0 10 10", fill: "none", stroke: "currentColor", "stroke-width": 1,
      "aria-hidden": "true",
    });
    icon.append(...glyphs[what]());
    button.append(icon);
    button.addEventListener("click", () => call("window", { what }).catch(() => {}));
    bar.append(button);
  }
  document.body.append(bar);
})();
