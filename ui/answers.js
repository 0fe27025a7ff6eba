// The answer stream (the backend's news taken into the message, redraws spaced) and an answer's text as drawn.
// Reads app.js's state and helpers, views.js's swap and open-chats.js's chatOfPane; messages.js's pictures when it draws.

// ---- the answer stream ----
function addStep(m, s, now) {
  m.steps = m.steps || [];
  let st = m.steps.find((x) => x.id === s.id);
  if (!st) {
    if (!s.kind || m.steps.length >= 200) return;
    st = { id: s.id, kind: s.kind, text: "", t0: now };
    m.steps.push(st);
  }
  for (const [k, val] of Object.entries(s)) {
    if (k === "more" || k === "id" || val === null || val === "" || (Array.isArray(val) && !val.length)) continue;
    st[k] = val;
  }
  if (s.more) st.text = ((st.text || "") + s.more).slice(0, 8000);
  if (s.done && st.ms == null) st.ms = now - (st.t0 || now);
}

function hearNews(pane, n) {
  if (typeof copyNews === "function") copyNews(pane, n);
  const job = busy[pane];
  if (!job || !n || typeof n !== "object") return;
  const m = job.m;
  const now = Date.now();
  if (typeof n.text === "string") job.extra += n.text.length / 4;
  if (n.step && typeof n.step.more === "string") job.extra += n.step.more.length / 4;
  if (typeof n.tokens === "number") {
    job.tok = Math.round(Math.max(n.tokens, job.tok + job.extra));
    job.extra = 0;
  }
  if ("who" in n) {
    if (n.who) {
      m.who = n.who;
      delete m.level;
    } else {
      m.who = nameOf(m.used);
      m.level = m.used?.level;
    }
  }
  if (Array.isArray(n.plan)) m.plan = n.plan;
  if (n.note) m.note = n.note;
  if (n.ctx && typeof n.ctx === "object") {
    // A local model's memory size becomes one line, said once per chat.
    const line = typeof ctxLine === "function" ? ctxLine(pane, n.ctx) : "";
    if (line) m.ctx = line;
  } else if (typeof n.ctx === "string" && n.ctx) m.ctx = n.ctx;
  if (typeof n.text === "string" && n.text) {
    if (m.gap && m.text && !m.text.endsWith("\n")) m.text += "\n\n" + n.text.replace(/^\s+/, "");
    else m.text += n.text;
    delete m.gap;
    if (m.first == null) m.first = now - job.t0;
    delete m.status;
  }
  if (n.status) {
    m.status = n.status;
    m.since = now;
    m.gap = true;
  }
  if (n.step && n.step.id != null) {
    addStep(m, n.step, now);
    m.gap = true;
  }
  if (n.tool && typeof W !== "undefined" && W && W.tool) W.tool(pane, n.tool, m);
  if (n.made && n.made.path) {
    m.made = m.made || [];
    if (!m.made.some((p) => p.path === n.made.path)) m.made.push(n.made);
  }
  if (n.paid) m.paid = true;
  if (n.usage) {
    if (typeof n.usage.out === "number") {
      job.tok = n.usage.out;
      job.extra = 0;
    }
    if (typeof n.usage.usd === "number") m.usd = n.usage.usd;
  }
  const chat = chatOfPane(pane);
  if (n.change && n.change.id != null) {
    const { diff, ...rest } = n.change;
    if ("diff" in n.change) diffs.set(rest.id, Array.isArray(diff) ? diff : []);
    m.changes = m.changes || [];
    const had = m.changes.find((c) => c.id === rest.id);
    if (had) Object.assign(had, rest);
    else m.changes.push(rest);
    m.status = "Working";
    m.gap = true;
    stopDraw(job);
    if (chat) swap(paneOf(chat), m);
    return;
  }
  if (!isWaiting(m)) drawSoon(job);
}

// A redraw of a growing answer costs the browser what it adds (its finished blocks are kept in parts, so
// the blocks drawn before cost next to nothing), and a key typed meanwhile waits for that frame to end.
// So pieces are gathered and drawn in a frame of their own, right before the browser draws it (no key or
// timer can read the sizes in between and lay the page out twice), spaced so that such frames take a third
// of the time at most (at least a redraw a second), and never in the frame that shows a key just typed.
// Spaced wider, each redraw would gather more and make a longer frame for a key to wait behind.
const DRAW_GAP = 40;
const DRAW_SHARE = 2;
const DRAW_LATEST = 1000;
const HOLD_FRAMES = 8;
let typedAt = -Infinity;
for (const type of ["keydown", "input"]) window.addEventListener(type, () => (typedAt = performance.now()), true);
// When the frame before this one began: a key handled since then is shown in this frame. Every answer's
// callback in one frame gets the same stamp, so each of them sees the same frame before.
const paintFrames = { stamp: null, at: -Infinity, before: -Infinity };
function frameBegins(stamp) {
  if (stamp === paintFrames.stamp) return;
  paintFrames.stamp = stamp;
  paintFrames.before = paintFrames.at;
  paintFrames.at = performance.now();
}

function drawSoon(job) {
  if (job.wait) return;
  const draw = () => {
    stopDraw(job);
    const chat = chatOfPane(job.pane);
    if (busy[job.pane] !== job || !chat || isWaiting(job.m)) return;
    const t0 = performance.now();
    job.drawnAt = t0;
    swap(paneOf(chat), job.m);
    // What the browser's part of the frame cost, known once it has drawn it. Making the pieces costs the
    // same in any batches and does not count: spacing redraws by the whole would make each batch bigger
    // and the next frame longer still.
    const mine = performance.now() - t0;
    const c = new MessageChannel();
    c.port1.onmessage = () => (job.cost = performance.now() - t0 - mine);
    c.port2.postMessage(0);
  };
  const last = job.drawnAt ?? -Infinity;
  let held = 0;
  const frame = (stamp) => {
    frameBegins(stamp);
    const now = performance.now();
    const due = last + Math.min(DRAW_LATEST, Math.max(DRAW_GAP, DRAW_SHARE * (job.cost || 0)));
    // A key typed since the last frame is shown in this one first; a key in every frame holds the answer
    // back a few frames only.
    const typed = typedAt > paintFrames.before;
    if (now >= due && typed && held < HOLD_FRAMES) held++;
    else if (now >= due) return draw();
    job.wait.frame = requestAnimationFrame(frame);
  };
  // Frames stop while the page is hidden; the answer is still drawn, later.
  const late = Math.max(0, last + DRAW_LATEST - performance.now()) + 500;
  job.wait = { frame: requestAnimationFrame(frame), timer: setTimeout(draw, late) };
}

function stopDraw(job) {
  if (!job.wait) return;
  cancelAnimationFrame(job.wait.frame);
  clearTimeout(job.wait.timer);
  job.wait = 0;
}

// ---- answer rendering ----
// Answers are drawn only as elements and text nodes made here: no text of a model is ever parsed as HTML.
const MARK_A = "\uE000";
const MARK_B = "\uE001";
// Only web addresses become links: a mail, file or app address in a model's text stays words.
const SAFE = /^https?:$/i;

function safeHref(address) {
  const a = String(address || "").trim();
  if (!/^https?:\/\//i.test(a)) return null;
  try {
    const u = new URL(a);
    return SAFE.test(u.protocol) ? u.href : null;
  } catch {
    return null;
  }
}

function mdLink(text, href) {
  const a = make("a", "", text);
  a.href = href;
  a.rel = "noopener noreferrer";
  return a;
}

// Text that may hold picture marks: each mark becomes a place for its picture.
function mdMarks(s, ctx) {
  const out = [];
  const re = new RegExp(`${MARK_A}(\\d+)${MARK_B}`, "g");
  let at = 0;
  let hit;
  while ((hit = re.exec(s))) {
    if (hit.index > at) out.push(document.createTextNode(s.slice(at, hit.index)));
    const pic = ctx && ctx.pics ? ctx.pics[Number(hit[1])] : null;
    const slot = make("span", "pic");
    if (pic) {
      slot.dataset.n = hit[1];
      slot.dataset.name = pic[0];
      slot.dataset.address = pic[1];
    }
    out.push(slot);
    at = hit.index + hit[0].length;
  }
  if (at < s.length) out.push(document.createTextNode(s.slice(at)));
  return out;
}

const INLINE = /\[([^\]\n]*)\]\(([^)\s]*)\)|(^|[\s(])(https?:\/\/[^\s<)]+)|\*\*(.+?)\*\*|(^|[\s(])\*([^*\s][^*]*?)\*/i;

function mdRich(s, ctx) {
  const out = [];
  while (s) {
    const hit = INLINE.exec(s);
    if (!hit) break;
    let start = hit.index;
    if (hit[0].startsWith("[")) {
      out.push(...mdMarks(s.slice(0, start), ctx));
      const href = safeHref(hit[2]);
      out.push(href ? mdLink(hit[1], href) : document.createTextNode(hit[1]));
    } else if (hit[4]) {
      out.push(...mdMarks(s.slice(0, start) + hit[3], ctx));
      const href = safeHref(hit[4]);
      out.push(href ? mdLink(hit[4], href) : document.createTextNode(hit[4]));
    } else if (hit[5] !== undefined) {
      out.push(...mdMarks(s.slice(0, start), ctx));
      const b = make("strong");
      b.append(...mdRich(hit[5], ctx));
      out.push(b);
    } else {
      out.push(...mdMarks(s.slice(0, start) + hit[6], ctx));
      const e = make("em");
      e.append(...mdRich(hit[7], ctx));
      out.push(e);
    }
    s = s.slice(start + hit[0].length);
  }
  if (s) out.push(...mdMarks(s, ctx));
  return out;
}

function mdInline(line, ctx) {
  const out = [];
  const parts = line.split(/(`[^`\n]+`)/);
  parts.forEach((p, i) => {
    if (i % 2 === 1) out.push(make("code", "", p.slice(1, -1)));
    else if (p) out.push(...mdRich(p, ctx));
  });
  return out;
}

// Pictures are lifted out before the prose is read, so that Markdown inside their names stays theirs.
function takePictures(prose, ctx) {
  return prose.split(/(`[^`\n]+`)/).map((part, i) => i % 2 === 1 ? part : part.replace(
    /!\[([^\]\n]*)\]\((<[^>\n]*>|(?:[^()\n]|\([^()\n]*\))*)\)/g, (_, name, address) => {
      let a = address;
      if (a.startsWith("<")) a = a.slice(1, -1);
      else a = a.replace(/\s+"[^"]*"\s*$/, "");
      ctx.pics.push([name, a.trim()]);
      return `${MARK_A}${ctx.pics.length - 1}${MARK_B}`;
    })).join("");
}

function mdProse(text, ctx, out) {
  text = takePictures(text, ctx);
  let para = null;
  let list = null;
  let table = null;
  const close = (what) => {
    if (what.includes("p")) para = null;
    if (what.includes("l")) list = null;
    if (what.includes("t")) table = null;
  };
  for (const line of text.split("\n")) {
    if (/^\s*\|.*\|\s*$/.test(line)) {
      close("pl");
      if (/^[\s|:\-]+$/.test(line) && table) continue;
      if (/^[\s|:\-]+$/.test(line)) continue;
      const cells = line.trim().slice(1, -1).split("|").map((c) => c.trim());
      if (!table) {
        const wrap = make("div", "tablewrap");
        const t = make("table");
        wrap.append(t);
        out.append(wrap);
        table = { t, rows: 0 };
      }
      const tr = make("tr");
      for (const c of cells) {
        const td = make(table.rows === 0 ? "th" : "td");
        td.append(...mdInline(c, ctx));
        tr.append(td);
      }
      table.t.append(tr);
      table.rows++;
      continue;
    }
    const li = /^\s*([-*•]|(\d+)[.)])\s+(.*)$/.exec(line);
    if (li) {
      close("pt");
      const numbered = li[2] !== undefined;
      if (!list || list.numbered !== numbered) {
        const el = make(numbered ? "ol" : "ul");
        if (numbered && Number(li[2]) !== 1) el.start = Number(li[2]);
        out.append(el);
        list = { el, numbered };
      }
      const item = make("li");
      item.append(...mdInline(li[3], ctx));
      list.el.append(item);
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    if (h) {
      close("plt");
      const el = make("h3", "mdh");
      el.append(...mdInline(h[2], ctx));
      out.append(el);
      continue;
    }
    if (!line.trim()) {
      close("pt");
      continue;
    }
    close("lt");
    if (!para) {
      para = make("p");
      out.append(para);
    } else para.append(make("br"));
    para.append(...mdInline(line, ctx));
  }
}

function codeBox(head, code) {
  const box = make("div", "code");
  const top = make("div", "chead");
  top.append(make("span", "", head || "code"));
  const copy = make("button", "copy", "Copy");
  copy.type = "button";
  top.append(copy);
  const pre = make("pre");
  pre.append(make("code", "", code));
  box.append(top, pre);
  return box;
}

// Markdown as elements. ctx, when given, collects the pictures written into the text.
function md(text, ctx) {
  ctx = ctx || { pics: [] };
  ctx.pics = ctx.pics || [];
  const clean = String(text || "").replace(/[\uE000\uE001]/g, "");
  const lines = clean.split("\n");
  const k = mdCut(lines);
  if (k === 0) return mdBlocks(lines, ctx);
  const out = mdBlocks(lines.slice(0, k), ctx);
  inParts(out, [...out.childNodes], []);
  out.append(mdBlocks(lines.slice(k), ctx));
  return out;
}

// A long answer's blocks that can no longer change (those before its last cut) are held in parts of
// PART_BLOCKS under one element each: a parent of thousands of blocks costs every frame that adds to it
// a walk over all of them, in layout and in paint, and the browser lays out and paints a part only while
// it is on the screen, so the text an answer adds below the view costs next to nothing. Only whole parts
// are made, counted from the start, so an answer drawn as it streams and drawn at once is made of the
// same elements. A part is a box of its own, which keeps the margins of the blocks at its two ends
// inside it; it takes them over (by the kinds it names, see style.css), so that they meet the margins
// next to it as between siblings.
const PART_BLOCKS = 100;
const edgeKind = (n) => (n.tagName === "H3" ? "h" : n.tagName === "UL" || n.tagName === "OL" ? "list" : n.classList?.contains("code") ? "code" : "p");
// The browser knows a part's height only once it has laid the part out: a part above the view laid out
// at last, as the log scrolls up to it, would push what is in view by the difference from its guessed
// height. The log moves by as much, so what the user reads stays where it is. A part out of the page
// has no height, and the height it has when it comes back is its first.
const partHeights = new WeakMap();
const partSizes = new ResizeObserver((entries) => {
  for (const e of entries) {
    const part = e.target;
    const h = e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height;
    const was = partHeights.get(part);
    if (!h) partHeights.delete(part);
    else partHeights.set(part, h);
    if (!h || was === undefined || h === was) continue;
    const log = part.closest(".log");
    if (log && part.getBoundingClientRect().top < log.getBoundingClientRect().top) log.scrollTop += h - was;
  }
});
// Moves `fresh` (finished blocks, in order, already in `parent`) into parts; `loose` holds the finished
// blocks not yet in a part and is kept up to date.
function inParts(parent, fresh, loose) {
  for (const n of fresh) {
    loose.push(n);
    if (loose.length < PART_BLOCKS) continue;
    const part = make("div", "mdpart");
    part.dataset.top = edgeKind(loose[0]);
    part.dataset.end = edgeKind(loose[loose.length - 1]);
    parent.insertBefore(part, loose[0]);
    part.append(...loose);
    partSizes.observe(part);
    loose.length = 0;
  }
  return loose;
}

// A message's text is drawn up to DRAWN characters. Another app's chat can hold a message of a hundred
// megabytes, and the browser builds, lays out and keeps every element of a text it is given: drawn whole,
// such a message held the window for minutes and gigabytes. The rest waits for "Show all", which draws it
// in pieces of at most DRAWN characters, each held by an empty box of about its height until it comes near
// the view and then drawn in parts (see inParts), one piece per frame: what is never scrolled to is never
// built.
const DRAWN = 200000;

// Where the piece of `text` that starts at `from` ends (exclusive) and where the next one starts. For
// Markdown it ends at the last point where no block is open, as md() cuts, so that the pieces draw as the
// whole would; failing that (and in plain text) after its last line end, failing that at DRAWN characters,
// never inside a surrogate pair.
// `more`: the text goes on past its end (its rest is still with the backend).
function pieceAt(text, from, markdown, more) {
  if (text.length - from <= DRAWN && !more) return { end: text.length, next: text.length };
  const chunk = text.slice(from, from + DRAWN);
  if (markdown) {
    const lines = chunk.split("\n");
    const k = mdCut(lines);
    if (k > 0) {
      let len = k - 1;
      for (let i = 0; i < k; i++) len += lines[i].length;
      return { end: from + len, next: from + len + 1 };
    }
  }
  const nl = chunk.lastIndexOf("\n");
  if (nl >= 0) return { end: from + nl + 1, next: from + nl + 1 };
  let end = from + DRAWN;
  const c = text.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--;
  return { end, next: end };
}

const laterParts = new WeakMap();
const nearView = new IntersectionObserver((entries) => {
  for (const e of entries) if (e.isIntersecting) fillSoon(e.target);
}, { rootMargin: "1500px 0px" });
const toFill = new Set();
let filling = 0;
function fillSoon(part) {
  toFill.add(part);
  if (!filling) filling = requestAnimationFrame(fillOne);
}
function fillOne() {
  filling = 0;
  const [part] = toFill;
  if (!part) return;
  toFill.delete(part);
  const job = laterParts.get(part);
  if (job && part.isConnected && job.piece === undefined) {
    // A piece still with the backend: asked for once, drawn when it comes.
    if (!job.asking) {
      job.asking = job.get().then((piece) => {
        job.piece = piece;
        fillSoon(part);
      }, (e) => {
        laterParts.delete(part);
        nearView.unobserve(part);
        part.style.height = "";
        part.className = "mnote";
        part.textContent = plain(e);
      });
    }
  } else if (job && part.isConnected) {
    laterParts.delete(part);
    nearView.unobserve(part);
    // Markdown comes in parts of its own (md() makes them), which take the holder's place: a part
    // inside a part would be guessed at and measured twice over. Plain text gets one part.
    const drawn = document.createDocumentFragment();
    job.draw(job.piece, drawn);
    let nodes = [...drawn.childNodes];
    if (!job.markdown) {
      const one = make("div", "mdpart");
      one.append(drawn);
      partSizes.observe(one);
      nodes = [one];
    }
    const log = part.closest(".log");
    const above = !!log && part.getBoundingClientRect().top < log.getBoundingClientRect().top;
    const was = part.getBoundingClientRect().height;
    part.replaceWith(...nodes);
    // A holder above the view that is drawn now would push what is read by the difference.
    if (above && nodes.length) {
      const range = document.createRange();
      range.setStartBefore(nodes[0]);
      range.setEndAfter(nodes[nodes.length - 1]);
      log.scrollTop += range.getBoundingClientRect().height - was;
    }
  }
  if (toFill.size) filling = requestAnimationFrame(fillOne);
}

// A message that another app's chat holds can come cut: its first DRAWN characters in `text` and
// `rest` = {ref, at, left} for the backend's part that follows (at: its first byte; left: its length).
// Such a message is drawn from its text and the rest fetched in parts; anything that sends the chat on
// makes it whole first (wholeChat).
function keepRest(out, m) {
  const r = m && m.rest;
  if (r && typeof r === "object" && typeof r.ref === "string" && Number.isSafeInteger(r.at) && Number.isSafeInteger(r.left)) {
    out.rest = { ref: r.ref, at: r.at, left: r.left };
  }
  return out;
}

const utf8 = new TextEncoder();
const utf8Length = (text) => utf8.encode(text).length;

// The parts of a cut message's rest, from byte `at` on, as they come: {text, next, end}.
async function* restParts(ref, at) {
  for (;;) {
    const got = await S.chatTextPart(ref, at, 0);
    yield got;
    if (got.end || got.next <= at) return;
    at = got.next;
  }
}

// All of a chat's cut messages made whole, as the backend keeps them.
async function wholeChat(chat) {
  for (const pane of chat.panes || []) {
    for (const m of pane.messages || []) {
      if (!m.rest) continue;
      const parts = [m.text || ""];
      for await (const got of restParts(m.rest.ref, m.rest.at)) parts.push(got.text);
      m.text = parts.join("");
      delete m.rest;
    }
  }
}
const isCutChat = (chat) => !!chat && (chat.panes || []).some((p) => (p.messages || []).some((m) => m && m.rest));

// Draws `text` into `body` with draw(piece, into), cut as said above; `rest`: the part still with the backend.
function drawCut(body, text, draw, markdown, rest) {
  if (rest) return drawCutRest(body, text, draw, markdown, rest);
  const first = pieceAt(text, 0, markdown);
  draw(text.slice(0, first.end), body);
  if (first.next >= text.length) return;
  const row = make("div", "cut");
  const left = text.length - first.next;
  row.append(make("span", "", `${left.toLocaleString("en-US")} more characters are not shown.`));
  const all = make("button", "", "Show all");
  all.type = "button";
  all.addEventListener("click", () => {
    // Finding the cuts of a huge text takes a while too: the parts are made a few at a time.
    let at = first.next;
    let last = row;
    const more = () => {
      if (!last.isConnected) return;
      const parts = [];
      for (const until = performance.now() + 20; at < text.length && performance.now() < until;) {
        const p = pieceAt(text, at, markdown);
        const part = make("div", "later");
        // Held at about the height it will take, so that the holders below stay out of reach until it is drawn.
        part.style.height = `${Math.ceil((p.end - at) / 80) * 22}px`;
        laterParts.set(part, { piece: text.slice(at, p.end), draw, markdown });
        parts.push(part);
        at = p.next;
      }
      last.after(...parts);
      if (last === row) row.remove();
      last = parts[parts.length - 1];
      for (const part of parts) nearView.observe(part);
      if (at < text.length) setTimeout(more, 0);
    };
    more();
  });
  row.append(all);
  body.append(row);
}

// A holder for the piece of bytes [from, to) of a cut message's rest, about `chars` long.
function restHolder(ref, from, to, chars, draw, markdown) {
  const part = make("div", "later");
  part.style.height = `${Math.ceil(chars / 80) * 22}px`;
  laterParts.set(part, { get: () => S.chatTextPart(ref, from, to).then((got) => got.text), draw, markdown });
  return part;
}

function drawCutRest(body, text, draw, markdown, rest) {
  const first = pieceAt(text, 0, markdown, true);
  draw(text.slice(0, first.end), body);
  const row = make("div", "cut");
  const left = text.length - first.next + rest.left;
  row.append(make("span", "", `${left.toLocaleString("en-US")} more characters are not shown.`));
  const all = make("button", "", "Show all");
  all.type = "button";
  all.addEventListener("click", async () => {
    all.disabled = true;
    // The pieces' cuts are found as the whole text would be cut, from the parts as they come; only
    // where each piece starts and ends is kept, and a piece is fetched again when it comes into view.
    let buffer = text.slice(first.next);
    let at = rest.at - utf8Length(buffer);
    let last = row;
    const place = (parts) => {
      if (!parts.length) return;
      last.after(...parts);
      if (last === row) row.remove();
      last = parts[parts.length - 1];
      for (const part of parts) nearView.observe(part);
    };
    try {
      for await (const got of restParts(rest.ref, rest.at)) {
        if (!last.isConnected) return;
        buffer += got.text;
        const parts = [];
        while (buffer.length > DRAWN || (got.end && buffer.length)) {
          const p = pieceAt(buffer, 0, markdown);
          const to = at + utf8Length(buffer.slice(0, p.end));
          parts.push(restHolder(rest.ref, at, to, p.end, draw, markdown));
          at = p.next === p.end ? to : at + utf8Length(buffer.slice(0, p.next));
          buffer = buffer.slice(p.next);
        }
        place(parts);
      }
    } catch (e) {
      const said = make("div", "mnote", plain(e));
      last.after(said);
      if (last === row) row.remove();
    }
  });
  row.append(all);
  body.append(row);
}

function mdBlocks(lines, ctx) {
  const out = document.createDocumentFragment();
  let chunk = [];
  let code = null;
  for (const line of lines) {
    if (line.startsWith("```")) {
      if (code === null) {
        if (chunk.length) mdProse(chunk.join("\n"), ctx, out);
        chunk = [];
        code = { head: line.slice(3).trim(), lines: [] };
      } else {
        out.append(codeBox(code.head, code.lines.join("\n")));
        code = null;
      }
      continue;
    }
    if (code) code.lines.push(line);
    else chunk.push(line);
  }
  if (code) out.append(codeBox(code.head, code.lines.join("\n")));
  else if (chunk.length) mdProse(chunk.join("\n"), ctx, out);
  return out;
}

// How many whole lines at the start of `lines` can be drawn once and for all while text is still coming:
// the lines up to the last point where no paragraph, list, table or code block is open. The last line is
// never counted, as more may join it.
function mdCut(lines) {
  let cut = 0;
  let code = false;
  let list = false;
  for (let i = 0; i < lines.length - 1; i++) {
    const line = lines[i];
    if (line.startsWith("```")) {
      if (!code) cut = i;
      code = !code;
      if (!code) cut = i + 1;
      continue;
    }
    if (code || /^\s*\|.*\|\s*$/.test(line)) list = false;
    else if (/^\s*([-*•]|(\d+)[.)])\s+(.*)$/.test(line)) list = true;
    else if (/^(#{1,6})\s+(.*)$/.test(line)) {
      list = false;
      cut = i + 1;
    } else if (!line.trim()) {
      if (!list) cut = i + 1;
    } else list = false;
  }
  return cut;
}

// The text of an answer while it is written. Blocks that can no longer change are drawn once and kept;
// only the open block at the end is drawn again, so a long answer costs no more per redraw than its last
// paragraph. What it shows is what md() gives for the whole text.
const liveBodies = new WeakMap();
function liveText(body, pane, m, chat, text) {
  const key = `${m.look ? 1 : 0}|${Object.keys(m.pics || {}).length}|${isCareful(chat) ? 1 : 0}`;
  let st = liveBodies.get(body);
  if (!st || st.key !== key || text.length < st.cut || !text.startsWith(st.done)) {
    body.replaceChildren();
    st = { key, cut: 0, done: "", open: [], loose: [], pics: [], seen: new Set() };
    liveBodies.set(body, st);
  }
  const clean = (t) => t.replace(/[\uE000\uE001]/g, "");
  const lines = text.slice(st.cut).split("\n");
  const k = mdCut(lines);
  // The nodes of the open block are known by name: counting a long answer's children would cost as much
  // as drawing it.
  const open = st.open.filter((n) => n.parentNode === body);
  if (k > 0) {
    for (const n of open) n.remove();
    open.length = 0;
    const finished = lines.slice(0, k).join("\n");
    const ctx = { pics: st.pics };
    const frag = mdBlocks(clean(finished).split("\n"), ctx);
    fillPics(frag, pane, m, ctx, chat, true, st.seen);
    const done = [...frag.childNodes];
    body.append(frag);
    inParts(body, done, st.loose);
    st.cut += finished.length + 1;
    st.done = text.slice(0, st.cut);
  }
  const ctx = { pics: st.pics.slice() };
  const frag = mdBlocks(clean(lines.slice(k).join("\n")).split("\n"), ctx);
  fillPics(frag, pane, m, ctx, chat, true, new Set(st.seen));
  const fresh = [...frag.childNodes];
  st.open = fresh.map((n, i) => {
    const was = open[i];
    if (!was) {
      body.append(n);
      return n;
    }
    if (was.isEqualNode(n)) return was;
    patch(was, n);
    return was.parentNode === body ? was : n;
  });
  for (const n of open.slice(fresh.length)) n.remove();
}
