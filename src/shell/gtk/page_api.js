// The shell's script interface, put into every page of our own before the page's scripts run.
// The label placeholder below is replaced with the window's label, as a JSON string, when the window is made.
(() => {
  if (window.__CORVELLA_INTERNALS__) return;
  const label = __LABEL__;
  const channel = window.webkit.messageHandlers.corvella;
  // A long answer (the chat list at start) keeps the page busy for a while: what the page has to show
  // is painted first, once it has loaded. A page that is not shown paints nothing and waits for nothing.
  const afterPaint = (value) =>
    new Promise((resolve) => {
      const go = () => resolve(value);
      if (document.visibilityState === "hidden") return go();
      const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(go, 0)));
      if (document.readyState === "complete") painted();
      else window.addEventListener("load", painted, { once: true });
      setTimeout(go, 1000);
    });
  // A long command (a save carries the whole chat list) is handed in first as the body of a request, as
  // UTF-8 bytes, and the message only names it: the shell would make a string of 28 MB into its own text
  // on the thread that paints the windows, for some 300 ms. Commands after it wait their turn, so that
  // every command reaches the shell in the order the page gave it.
  const LONG_COMMAND = 256 * 1024;
  let line = null;
  let behind = 0;
  // Bytes go in pieces of HAND_IN_BYTES, each in a request of its own: one request of 28 MB holds the
  // page's frames for over 100 ms while the engine moves it.
  const HAND_IN_BYTES = 1 << 20;
  const piece = (to, body) =>
    fetch(`ipc://localhost/${to}`, { method: "POST", body }).then((r) => (r.ok ? r.text() : Promise.reject(r.status)));
  const handIn = async (text) => {
    try {
      if (typeof text === "string" || text.length <= HAND_IN_BYTES) return JSON.stringify({ held: await piece("command", text) });
      const held = await piece("command", text.subarray(0, HAND_IN_BYTES));
      for (let at = HAND_IN_BYTES; at < text.length; at += HAND_IN_BYTES)
        await piece(`command/${encodeURIComponent(held)}`, text.subarray(at, at + HAND_IN_BYTES));
      return JSON.stringify({ held });
    } catch {
      throw "Corvella could not take the command in. Try again.";
    }
  };
  // `text` is the command's text (a string, or its UTF-8 bytes when long), or a promise of it while it
  // is still being written.
  const post = (text) => {
    if (typeof text === "string" && text.length < LONG_COMMAND && !behind) return channel.postMessage(text);
    behind++;
    const turn = Promise.all([line, text]).then(([, t]) => (typeof t !== "string" || t.length >= LONG_COMMAND ? handIn(t) : t));
    const sent = turn.then((message) => channel.postMessage(message)).finally(() => behind--);
    line = turn.then(() => {}, () => {});
    return sent;
  };
  // A command with one long list among its arguments (a save carries the whole chat list) is written a
  // few of the list's items at a time, each few in a task of their own, so that the page goes on drawing
  // meanwhile: written, joined and made into bytes in one go, 28 MB of text holds one frame for some
  // 300 ms. Each slice is made into UTF-8 bytes as it is written, and the bytes are handed in as they
  // are. The list is the one given; each of its items is written as it is when its turn comes. The bytes
  // are those of JSON.stringify for the whole command.
  const SLICE_MS = 2;
  const nextTask = () =>
    new Promise((resolve) => {
      const c = new MessageChannel();
      c.port1.onmessage = () => resolve();
      c.port2.postMessage(0);
    });
  const encoder = new TextEncoder();
  const writeInSlices = async (cmd, args, key) => {
    const list = args[key].slice();
    const rest = Object.entries(args).map(([k, v]) => [k, k === key ? null : JSON.stringify(v)]);
    let parts = [`{"cmd":${JSON.stringify(cmd)},"args":{`];
    const done = [];
    let size = 0;
    // JSON.stringify never ends a text inside a surrogate pair, so each slice is whole UTF-8 on its own.
    const toBytes = () => {
      const bytes = encoder.encode(parts.join(""));
      parts = [];
      done.push(bytes);
      size += bytes.length;
    };
    let first = true;
    for (const [k, v] of rest) {
      if (v === undefined) continue;
      parts.push(`${first ? "" : ","}${JSON.stringify(k)}:`);
      first = false;
      if (k !== key) {
        parts.push(v);
        continue;
      }
      parts.push("[");
      let since = performance.now();
      for (let i = 0; i < list.length; i++) {
        if (performance.now() - since > SLICE_MS) {
          toBytes();
          await nextTask();
          since = performance.now();
        }
        parts.push((i ? "," : "") + (JSON.stringify(list[i]) ?? "null"));
      }
      parts.push("]");
    }
    parts.push("}}");
    if (!done.length) {
      const whole = parts.join("");
      if (whole.length < LONG_COMMAND) return whole;
    }
    toBytes();
    const all = new Uint8Array(size);
    let at = 0;
    for (const bytes of done) {
      all.set(bytes, at);
      at += bytes.length;
    }
    return all;
  };
  // Text goes both ways so that objects keep the key order the page gave them. A long answer is fetched
  // from where the reply says, as its UTF-8 bytes.
  // `inSlices` names the argument that is a long list to be written in slices.
  const invoke = (cmd, args, inSlices) =>
    post(inSlices && args && Array.isArray(args[inSlices])
      ? writeInSlices(cmd, args, inSlices)
      : JSON.stringify({ cmd, args: args === undefined ? {} : args })).then(
      (reply) =>
        typeof reply === "string"
          ? JSON.parse(reply)
          : fetch(reply.at)
              .then((r) => (r.ok ? r.text() : Promise.reject(r.status)))
              .then(afterPaint)
              .then(JSON.parse, () => Promise.reject("Corvella could not hand over its answer. Try again.")),
      (err) => Promise.reject(err && typeof err === "object" && "message" in err ? err.message : String(err)));

  // event name -> list of {id, fn, target}
  const listeners = new Map();
  let nextId = 1;
  // The listener hears events from the call on, not from the shell's answer: an event that the shell
  // sends meanwhile is not lost. Refused, it hears nothing more.
  const listen = (event, fn, options) => {
    const target = options && typeof options.target === "string" ? options.target : null;
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push({ id, fn, target });
    const unlisten = () => {
      const list = listeners.get(event) || [];
      const i = list.findIndex((l) => l.id === id);
      if (i >= 0) list.splice(i, 1);
    };
    return invoke("plugin:event|listen", { event, target }).then(() => unlisten, (e) => {
      unlisten();
      return Promise.reject(e);
    });
  };
  // Called by the backend for every event. A listener with a target hears events sent to all windows
  // and those sent to its target; a listener without one hears every event of its name.
  const deliver = (event, payloadText, target) => {
    const payload = JSON.parse(payloadText);
    for (const l of (listeners.get(event) || []).slice()) {
      if (l.target !== null && target !== null && target !== l.target) continue;
      try {
        l.fn({ event, payload, target });
      } catch (e) {
        console.error(e);
      }
    }
  };
  const emit = (event, payload, target) =>
    target === undefined
      ? invoke("plugin:event|emit", { event, payload })
      : invoke("plugin:event|emit_to", { event, payload, target });

  // Drag regions: a primary press on an element marked data-corvella-drag moves the window, a double
  // press toggles maximising. Controls inside a region keep their own presses; a bare mark ("") applies
  // to presses on the marked element itself only, the mark "deep" to its children too.
  const interactive = "button,a,input,select,textarea,label,summary,[contenteditable=''],[contenteditable=true]";
  const roles = new Set(["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"]);
  const blocks = (el) =>
    el.matches(interactive) || el.isContentEditable || (el.hasAttribute("tabindex") && el.tabIndex !== -1) ||
    roles.has(el.getAttribute("role"));
  const region = (start) => {
    for (let el = start; el && el.nodeType === 1; el = el.parentElement) {
      if (el.hasAttribute("data-corvella-drag")) {
        const deep = el.getAttribute("data-corvella-drag") === "deep";
        return el === start || deep ? el : null;
      }
      if (blocks(el)) return null;
    }
    return null;
  };
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !region(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) invoke("plugin:window|internal_toggle_maximize", {}).catch(() => {});
    else if (e.detail === 1) invoke("plugin:window|start_dragging", {}).catch(() => {});
  });

  Object.defineProperty(window, "__CORVELLA_INTERNALS__", {
    value: Object.freeze({ label, invoke, listen, emit, deliver }),
    writable: false,
    configurable: false,
  });
})();
