// Buzz's step bubbles over the monitor: one numbered bubble per step, beside its spot, with a ring at
// the spot when the step acts there. The window shows only the boxes this page reports, so after every
// change it tells the backend where it draws.
(() => {
  const B = window.BuzzPage;
  const layer = document.querySelector(".layer");
  const MARGIN = 8;
  const GAP = 16;
  const PUSH = 6;
  const FADE_MS = 260;
  const RING = 26;
  // What the ring's pulse and the bubble's rise need beyond their boxes.
  const RING_PAD = 9;
  const RING_LINE = 2;  // the ring's border (bubble.css)
  const RISE = 4;

  // id -> {bubble, ring or null, record}, in the order they came.
  const shown = new Map();
  window.placed = [];
  let talk = false;
  let reported = "[]";

  const make = (className) => {
    const el = document.createElement("div");
    el.className = className;
    return el;
  };

  // The boxes [x, y, w, h] of what shows now, in CSS pixels.
  function boxes() {
    const out = [];
    for (const el of layer.children) {
      if (el.classList.contains("bubble") && talk) continue;
      const x = parseFloat(el.style.left) || 0;
      const y = parseFloat(el.style.top) || 0;
      // The ring's outline only: a box around it would show black inside and around it.
      if (el.classList.contains("ring")) out.push(...B.ring(x + RING / 2, y + RING / 2, RING / 2, RING / 2 - RING_LINE));
      else out.push([x - 1, y - 1, el.offsetWidth + 2, el.offsetHeight + RISE + 2]);
    }
    const caption = document.querySelector(".caption.show");
    if (caption) {
      const r = caption.getBoundingClientRect();
      out.push([r.left, r.top, r.width, r.height]);
    }
    return out;
  }

  function report() {
    const list = boxes();
    const text = JSON.stringify(list);
    if (text === reported) return;
    reported = text;
    B.call("bubble_boxes", { boxes: list }).catch(() => {});
  }

  const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

  // One pass in order: each bubble below and right of its spot, else left or above, inside the page by
  // the margin, and under every earlier bubble it would cover.
  function place() {
    const r = window.devicePixelRatio || 1;
    const W = window.innerWidth;
    const H = window.innerHeight;
    const taken = [];
    const out = [];
    // Every size is read before anything moves, so that the page is laid out once.
    const sizes = [...shown.values()].map((s) => [s.bubble.offsetWidth, s.bubble.offsetHeight]);
    let i = 0;
    for (const [id, s] of shown) {
      const sx = s.record.x / r;
      const sy = s.record.y / r;
      const [w, h] = sizes[i++];
      let x = sx + GAP;
      let y = sy + GAP;
      if (x + w > W - MARGIN) x = sx - GAP - w;
      if (y + h > H - MARGIN) y = sy - GAP - h;
      const fit = () => {
        x = Math.min(Math.max(x, MARGIN), W - MARGIN - w);
        y = Math.min(Math.max(y, MARGIN), H - MARGIN - h);
      };
      fit();
      for (const t of taken) {
        if (!overlaps({ x, y, w, h }, t)) continue;
        y = t.y + t.h + PUSH;
        fit();
      }
      s.bubble.style.left = `${x}px`;
      s.bubble.style.top = `${y}px`;
      if (s.ring) {
        s.ring.style.left = `${sx - RING / 2}px`;
        s.ring.style.top = `${sy - RING / 2}px`;
      }
      taken.push({ x, y, w, h });
      out.push({ id, n: s.record.n, text: s.record.text, x, y, w, h, tx: sx, ty: sy, W, H });
    }
    window.placed = out;
    if (window.Captions) window.Captions.keepClear();
    report();
  }

  function fadeOut(s) {
    for (const el of [s.bubble, s.ring]) if (el) el.classList.remove("in");
    // A ring on its way out no longer holds the caption away.
    if (s.ring) s.ring.classList.add("out");
    B.later(() => {
      s.bubble.remove();
      if (s.ring) s.ring.remove();
      report();
    }, FADE_MS);
  }

  const valid = (b) => b && typeof b === "object" && (typeof b.id === "number" || typeof b.id === "string") &&
    Number.isFinite(b.x) && Number.isFinite(b.y);

  function drawList(list) {
    const wanted = (Array.isArray(list) ? list : []).filter(valid);
    const ids = new Set(wanted.map((b) => b.id));
    for (const [id, s] of shown) {
      if (ids.has(id)) continue;
      shown.delete(id);
      fadeOut(s);
    }
    const fresh = [];
    for (const b of wanted) {
      const s = shown.get(b.id);
      if (s) {
        s.record = b;
        continue;
      }
      const bubble = make("bubble");
      const number = document.createElement("b");
      number.textContent = `${b.n}.`;
      bubble.append(number, document.createTextNode(String(b.text ?? "")));
      const ring = b.dot === true ? make("ring") : null;
      if (ring) layer.append(ring);
      layer.append(bubble);
      shown.set(b.id, { bubble, ring, record: b });
      fresh.push(bubble, ring);
    }
    if (fresh.length) B.frame(() => fresh.forEach((el) => el && el.classList.add("in")));
    place();
  }

  function take(isTalk, list) {
    talk = isTalk === true;
    document.body.classList.toggle("talk", talk);
    drawList(list);
  }

  window.Bubbles = { place, report };
  window.addEventListener("resize", place);
  B.hear("bubbles", (p) => take(!!p && p.talk, p && p.list));
  B.call("buzzbar_state").then(
    (s) => s && typeof s === "object" && take(!!(s.talk && s.talk.talk === true), s.bubbles),
    () => {},
  );
})();
