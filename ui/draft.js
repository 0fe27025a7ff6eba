// Unsent text of the message boxes, kept in local storage so that it survives a restart.
(() => {
  const PREFIX = "corvella-draft:";
  const SLOT = PREFIX + "slot";
  // Chats that have had their one chance this start to get a draft back.
  const given = new Set();
  // Once the user types anything, a draft appearing in some box would overwrite their intent.
  let typed = false;

  // A full or blocked storage only loses drafts; it never breaks typing.
  const read = (key) => {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  };
  const write = (key, text) => {
    try {
      localStorage.setItem(key, text);
    } catch {}
  };
  const drop = (key) => {
    try {
      localStorage.removeItem(key);
    } catch {}
  };
  const keys = () => {
    try {
      return Object.keys(localStorage);
    } catch {
      return [];
    }
  };

  const isSaved = (chat) => !!chat && chats.includes(chat);

  function keep(v) {
    if (v && isSaved(v.chat)) {
      const text = v.text.value;
      if (text) write(PREFIX + v.chat.id, text);
      else drop(PREFIX + v.chat.id);
    }
    // A chat that is not saved yet gets a new id at every start, so its draft follows its place.
    for (const k of keys()) if (k.startsWith(SLOT)) drop(k);
    all().forEach((x, i) => {
      if (!isSaved(x.chat) && x.text.value) write(SLOT + i, x.text.value);
    });
  }

  function giveBack() {
    if (typed || typeof all !== "function") return;
    all().forEach((v, i) => {
      const id = v.chat && v.chat.id;
      if (id == null || given.has(id)) return;
      given.add(id);
      const text = isSaved(v.chat) ? read(PREFIX + id) : read(SLOT + i);
      if (text && !v.text.value) {
        v.text.value = text;
        size(v);
        drawGo(v);
      }
    });
  }

  document.addEventListener("input", (e) => {
    typed = true;
    const v = all().find((x) => x.text === e.target);
    if (!v) return;
    given.add(v.chat.id);
    keep(v);
  }, true);

  const ownDraw = draw;
  draw = function (...args) {
    const out = ownDraw.apply(this, args);
    giveBack();
    return out;
  };

  const ownSend = send;
  send = function (v, ...rest) {
    const target = v || view;
    const out = ownSend.call(this, v, ...rest);
    if (target && target.text && !target.text.value) keep(target);
    return out;
  };

  giveBack();
})();
