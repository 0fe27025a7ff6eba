// Talk-back's captions on the bubble page: every word of a caption has its place from the start and
// shows once it is said, two lines at a time; the caption fades two seconds after its last word, and
// a cut ends it at once.
(() => {
  const B = window.BuzzPage;
  const box = document.querySelector(".caption");
  const lines = box.querySelector(".lines");
  const LINE = 40;
  const PAGE = 2 * LINE;
  const SPEAKING_MS = 33;
  const AFTER_MS = 100;
  const FADE_AFTER_MS = 2000;
  const KEPT = 200;

  // Every caption shown: its box, the words seen and how it ended.
  window.captions = [];
  let current = null;

  const report = () => window.Bubbles && window.Bubbles.report();

  // The rings' boxes with their pulse, as the bubble page reports them.
  const RING = 26;
  const RING_PAD = 9;
  function ringBoxes() {
    return [...document.querySelectorAll(".layer .ring:not(.out)")].map((el) => {
      const x = parseFloat(el.style.left) || 0;
      const y = parseFloat(el.style.top) || 0;
      return { x: x - RING_PAD, y: y - RING_PAD, w: RING + 2 * RING_PAD, h: RING + 2 * RING_PAD };
    });
  }
  const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  // The caption sits low unless a ring is under it there; then high, so that it never covers what Buzz
  // points at.
  function keepClear() {
    const rings = ringBoxes();
    const covers = () => {
      const r = box.getBoundingClientRect();
      const c = { x: r.left, y: r.top, w: r.width, h: r.height };
      return rings.filter((g) => overlaps(c, g)).length;
    };
    box.classList.remove("high");
    if (!rings.length) return;
    const low = covers();
    if (!low) return;
    box.classList.add("high");
    if (covers() > low) box.classList.remove("high");
  }

  function end(how) {
    const c = current;
    if (!c) return;
    current = null;
    B.cancel(c.timer);
    c.entry.how = how;
    box.classList.toggle("cut", how === "cut");
    box.classList.remove("show");
    report();
  }

  function tick() {
    const c = current;
    if (!c) return;
    const t = B.now() - c.start;
    let at = -1;
    for (let i = 0; i < c.words.length; i++) if (c.words[i].ms <= t) at = i;
    for (let i = c.shown; i <= at; i++) {
      c.words[i].el.classList.add("said");
      c.entry.seen.push(c.words[i].word);
    }
    c.shown = Math.max(c.shown, at + 1);
    const speaking = t < c.ms;
    c.words.forEach((w, i) => w.el.classList.toggle("now", speaking && i === at));
    const page = at < 0 ? 0 : c.words[at].page;
    if (page !== c.page) {
      c.page = page;
      lines.style.transform = `translateY(${-page * PAGE}px)`;
    }
    if (t >= c.ms + FADE_AFTER_MS) {
      end("faded");
      return;
    }
    c.timer = B.later(tick, speaking ? SPEAKING_MS : AFTER_MS);
  }

  function wordsOf(p) {
    const given = Array.isArray(p.words) ? p.words : [];
    const out = given
      .filter((w) => Array.isArray(w) && typeof w[0] === "string" && Number.isFinite(w[1]))
      .map(([word, ms]) => ({ word, ms }));
    if (out.length || typeof p.text !== "string") return out;
    return p.text.split(/\s+/).filter(Boolean).map((word) => ({ word, ms: 0 }));
  }

  function start(p) {
    if (current) end("replaced");
    const words = wordsOf(p);
    lines.replaceChildren();
    lines.style.transform = "";
    words.forEach((w, i) => {
      if (i) lines.append(" ");
      w.el = document.createElement("span");
      w.el.textContent = w.word;
      lines.append(w.el);
    });
    box.classList.remove("cut");
    box.classList.add("show");
    keepClear();
    const first = words.length ? words[0].el.offsetTop : 0;
    for (const w of words) w.page = Math.floor(Math.round((w.el.offsetTop - first) / LINE) / 2);
    const r = box.getBoundingClientRect();
    const entry = { id: p.id, text: typeof p.text === "string" ? p.text : words.map((w) => w.word).join(" "),
      box: { x: r.left, y: r.top, w: r.width, h: r.height }, seen: [], how: "" };
    window.captions.push(entry);
    if (window.captions.length > KEPT) window.captions.splice(0, window.captions.length - KEPT);
    const total = Number.isFinite(p.ms) ? p.ms : words.reduce((m, w) => Math.max(m, w.ms), 0);
    current = { id: p.id, words, ms: total, start: B.now(), shown: 0, page: 0, timer: 0, entry };
    report();
    tick();
  }

  B.hear("caption", (p) => {
    if (!p || typeof p !== "object") return;
    if (p.end) {
      if (p.cut && current && current.id === p.id) end("cut");
      return;
    }
    start(p);
  });
  window.Captions = { keepClear };
})();
