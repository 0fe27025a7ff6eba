// window.corvella on a phone or another device: every call goes as a frame over the phone socket to the
// computer the page is connected to (this page's own by default, or one of the user's other computers),
// pushes come back on it, and the page reconnects by itself. Keys, limits and the PC's own settings
// are refused here at once.
(() => {
  const PC_ONLY = "Only on the computer. Keys, limits and these settings never leave your computer.";
  const LOST = "The connection to your computer was lost. Try again.";
  const SILENT = "That computer is not answering. Is Corvella open there, with its switch on the Devices page on?";

  // Local storage can be switched off; then nothing is kept.
  const stored = (key) => {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  };
  const store = (key, value) => {
    try {
      localStorage.setItem(key, value);
    } catch {}
  };
  const others = () => {
    try {
      const list = JSON.parse(stored("places"));
      return Array.isArray(list) ? list.filter((p) => p && typeof p === "object" && typeof p.id === "string" && typeof p.base === "string") : [];
    } catch {
      return [];
    }
  };
  const keep = (list) => store("places", JSON.stringify(list));
  // crypto.randomUUID needs a secure page; the random bytes do not.
  const uuid = () => {
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  };

  const home = { id: "here", base: location.origin, name: "" };
  const list = () => [home, ...others()];
  const current = () => list().find((p) => p.id === stored("place")) || home;

  let socket = null;
  let connected = false;
  let before = false; // a connection was open before in this page
  let removed = false;
  let tries = 0;
  let retry = 0;
  let state = "wait";
  let next = 1;
  const waiting = new Map(); // call id -> {resolve, reject, frame}
  let queued = [];
  const flying = new Set();
  const listeners = { reply: [], voice: [], sync: [] };

  const show = (s) => {
    state = s;
    if (typeof window.remoteLink === "function") window.remoteLink(state, current());
  };
  window.remoteNow = () => show(state);

  const call = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      const frame = JSON.stringify({ id, cmd, args });
      waiting.set(id, { resolve, reject, frame });
      if (connected) {
        flying.add(id);
        socket.send(frame);
      } else {
        queued.push(id);
      }
    });
  const refuse = (text) => () => Promise.reject(new Error(text));

  const dropFlying = () => {
    for (const id of flying) {
      const w = waiting.get(id);
      waiting.delete(id);
      if (w) w.reject(new Error(LOST));
    }
    flying.clear();
  };

  const catchUp = () =>
    call("load")
      .then((got) => {
        const chats = Array.isArray(got && got.chats) ? got.chats : [];
        const delta = { chats, order: chats.map((c) => c.id), live: (got && got.live) || [], waiting: got && got.waiting, full: true };
        for (const fn of listeners.sync) fn(delta);
        if (typeof window.remoteSwitched === "function") window.remoteSwitched(got);
      })
      .catch(() => {});

  const later = () => {
    tries += 1;
    clearTimeout(retry);
    retry = setTimeout(connect, Math.min(10000, 1000 * tries));
  };

  function connect() {
    clearTimeout(retry);
    retry = 0;
    const place = current();
    const url = place.base.replace(/^http/, "ws") + "/ws";
    let ws;
    try {
      ws = place.token ? new WebSocket(url, ["corvella", place.token]) : new WebSocket(url);
    } catch {
      socket = null;
      later();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      if (ws !== socket) return;
      connected = true;
      tries = 0;
      show("on");
      const out = queued;
      queued = [];
      for (const id of out) {
        const w = waiting.get(id);
        if (!w) continue;
        flying.add(id);
        ws.send(w.frame);
      }
      if (before) catchUp();
      before = true;
    };
    ws.onmessage = (e) => {
      if (ws !== socket) return;
      let frame;
      try {
        frame = JSON.parse(e.data);
      } catch {
        return;
      }
      if (!frame || typeof frame !== "object") return;
      if ("id" in frame) {
        const w = waiting.get(frame.id);
        if (!w) return;
        waiting.delete(frame.id);
        flying.delete(frame.id);
        if ("err" in frame) w.reject(new Error(String(frame.err)));
        else w.resolve(frame.ok);
        return;
      }
      const data = frame.data;
      if (frame.ev === "reply" || frame.ev === "replies") {
        // A frame's news comes as one message of several payloads, in the order they came.
        const all = frame.ev === "reply" ? [data] : Array.isArray(data) ? data : [];
        for (const d of all) if (d && typeof d === "object" && "news" in d) for (const fn of listeners.reply) fn(d.pane, d.news);
      } else if (frame.ev === "bye") {
        removed = data === "removed";
        // The computer closes this connection next: a call sent on it now would be lost with it, so
        // calls from here on wait for the next connection.
        connected = false;
        show(removed ? "removed" : "off");
      } else if (Object.hasOwn(listeners, frame.ev)) {
        for (const fn of listeners[frame.ev]) fn(data);
      }
    };
    ws.onclose = () => {
      if (ws !== socket) return;
      connected = false;
      dropFlying();
      if (removed) return;
      show(before ? "away" : "wait");
      if (current().id === "here") {
        fetch("/ping", { cache: "no-store" })
          .then((r) => {
            if (r.status === 401) location.replace("/pair");
          })
          .catch(() => {});
      }
      later();
    };
  }

  const places = {
    list,
    now: () => current().id,
    go(id) {
      const place = list().find((p) => p.id === id) || home;
      store("place", place.id);
      clearTimeout(retry);
      retry = 0;
      removed = false;
      tries = 0;
      before = true;
      dropFlying();
      const old = socket;
      socket = null;
      connected = false;
      if (old) old.close();
      show("wait");
      connect();
    },
    async add(base, code, name) {
      base = String(base || "").trim().replace(/\/+$/, "");
      if (!/^https?:\/\//.test(base)) base = "http://" + base;
      let r;
      try {
        r = await fetch(base + "/pair", {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ code: String(code || "").replace(/\D/g, ""), name, keep: true }),
          redirect: "manual",
          cache: "no-store",
        });
      } catch {
        throw new Error(SILENT);
      }
      if (r.type === "opaqueredirect" || (r.status >= 300 && r.status < 400)) throw new Error(SILENT);
      let body = null;
      try {
        body = await r.json();
      } catch {}
      if (!r.ok) throw new Error(body && typeof body.error === "string" && body.error ? body.error : "That did not work");
      const place = { id: uuid(), name: (body && typeof body.name === "string" && body.name) || "Computer", base, token: body && body.token };
      const kept = others();
      const at = kept.findIndex((p) => p.base === base);
      if (at >= 0) kept[at] = place;
      else kept.push(place);
      keep(kept);
      return place;
    },
    async look(place) {
      try {
        const headers = place && place.token ? { Authorization: "Bearer " + place.token } : {};
        const r = await fetch(place.base + "/ping", { cache: "no-store", redirect: "manual", headers });
        if (!r.ok) return undefined;
        return await r.json();
      } catch {
        return undefined;
      }
    },
    forget(id) {
      const was = current().id;
      keep(others().filter((p) => p.id !== id));
      if (was === id) places.go("here");
    },
  };

  const base64 = (bytes) => {
    const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let s = "";
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const unbase64 = (text) => Uint8Array.from(atob(String(text || "")), (c) => c.charCodeAt(0)).buffer;
  const pasted = (mime, bytes) => call("pasted", { mime, data: base64(bytes) });

  const PICTURES = ["image/png", "image/jpeg", "image/webp", "image/gif"];
  const readFile = async (file) => {
    if (PICTURES.includes(file.type)) {
      if (file.size > 8000000) return { problem: `${file.name} is over 8 MB` };
      try {
        const got = await pasted(file.type, await file.arrayBuffer());
        return { ...got, name: file.name };
      } catch (e) {
        return { problem: e.message };
      }
    }
    if (file.size > 1000000) return { problem: `${file.name} is over 1 MB. This version takes text files up to 1 MB.` };
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.includes(0)) return { problem: `${file.name} is not a text file or a picture` };
    return { name: file.name, text: new TextDecoder().decode(bytes) };
  };
  const readAll = (files) => Promise.all([...(files || [])].map(readFile));

  const files = () =>
    new Promise((resolve) => {
      const input = document.createElement("input");
      input.type = "file";
      input.multiple = true;
      input.addEventListener("change", () => resolve(readAll(input.files)), { once: true });
      input.addEventListener("cancel", () => resolve([]), { once: true });
      input.click();
    });

  const picture = (path) => call("picture", { path }).then(unbase64);
  const savePicture = async (path, name) => {
    const bytes = await picture(path);
    const clean = String(name || "Picture").replace(/[^\p{L}\p{N}_ -]+/gu, " ").trim() || "Picture";
    const dot = String(path).lastIndexOf(".");
    const file = `${clean}.${dot >= 0 ? String(path).slice(dot + 1) : ""}`;
    const url = URL.createObjectURL(new Blob([bytes]));
    const link = document.createElement("a");
    link.href = url;
    link.download = file;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 30000);
    return `${file} on this device`;
  };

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
      dialog.addEventListener("close", () => {
        dialog.remove();
        resolve(dialog.returnValue === "yes");
      }, { once: true });
      row.append(agree, cancel);
      dialog.append(make("b", "", title), make("p", "", detail), row);
      document.body.append(dialog);
      dialog.showModal();
      cancel.focus();
    });

  window.corvella = {
    far: true,
    places,
    load: () => call("load"),
    save: () => Promise.resolve(),
    sync: (delta) => call("sync", { delta }),
    run: (chat, useKey) => call("run", { chat, useKey }),
    models: () => call("models"),
    profile: () => call("profile"),
    warm: (pane, pick, folder) => call("warm", { pane, pick, folder }).then((r) => r, () => undefined),
    newer: () => Promise.resolve(false),
    restart: refuse(PC_ONLY),
    routes: () => call("routes"),
    choose: (messages, folder) => call("choose", { messages, folder }),
    ask: refuse("Answers run on the computer."),
    stop: (pane) => call("stop", { pane }),
    drop: (pane) => call("drop_pane", { pane }),
    usage: refuse(PC_ONLY),
    planUsage: refuse(PC_ONLY),
    burn: refuse(PC_ONLY),
    keySave: refuse(PC_ONLY),
    keyRemove: refuse(PC_ONLY),
    claudeKey: refuse(PC_ONLY),
    backup: refuse(PC_ONLY),
    files,
    dropped: (items) => readAll(items),
    pasted: (mime, bytes) => pasted(mime, bytes),
    picture,
    savePicture,
    findPicture: (address, folder) => call("find_picture", { address, folder }),
    folder: refuse("New folders are picked on the computer. Folders you used there are in this list."),
    shelf: (kind) => call("shelf", { kind }),
    macs: () => call("macs"),
    macShelf: (host) => call("mac_shelf", { host }),
    openChat: (kind, id, want) => call("open_chat", { kind, id, want }),
    chatFolder: (kind, id) => call("chat_folder", { kind, id }),
    chatStamp: (kind, id) => call("chat_stamp", { kind, id }),
    resume: (pane, kind, id) => call("resume_link", { pane, kind, id }),
    decide: (id, answer) => call("decide", { id, answer }),
    diff: (id) => call("diff", { id }),
    card: (id) => call("waiting_card", { id }),
    workList: () => call("far_list"),
    workLook: (id) => call("far_look", { id }),
    workPicture: (id, address, folder) => call("far_picture", { id, address, folder }),
    undo: (id) => call("undo", { id }),
    confirm,
    onReply: (fn) => listeners.reply.push(fn),
    voice: {
      start: () => call("voice_start"),
      hear: (audio) => call("voice_hear", { audio }),
      end: () => call("voice_end"),
    },
    onVoice: (fn) => listeners.voice.push(fn),
    onSync: (fn) => listeners.sync.push(fn),
  };

  connect();
  places.look(home).then((a) => {
    if (a && typeof a.name === "string") home.name = a.name;
    if (connected) show("on");
  });
})();
