// The Hive page: one map of the user's models, folders, chats, rules, notes, skills and devices, drawn as
// glowing cells on a canvas, with search, focus, cards and double clicks that open what a cell stands for.
// The model and its layout live in hivelayout.js; this file gathers the data, draws and handles the user.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  if (!window.corvella || !shell || typeof HiveLayout === "undefined") return;
  const H = HiveLayout;
  const call = (cmd, args = {}) =>
    shell.invoke(cmd, args).then(undefined, (reason) => {
      throw new Error(typeof reason === "string" ? reason : String(reason));
    });

  const HONEY = "#FDC01F", LIGHT = "#FFE38A", EDGE = "#E8A317", POT = "#FB9E26", BEE = "#FAAB1C", NIGHT = "#0c0a06";
  const LOOK = {
    brain: { r: 46, fill: HONEY, line: LIGHT, glow: 34, shade: true },
    model: { r: 28, fill: HONEY, line: LIGHT, glow: 24, shade: true },
    folder: { r: 15, fill: "#2a1f08", line: EDGE, glow: 12, hollow: true, inner: true },
    chat: { r: 6.5, fill: LIGHT, glow: 9 },
    note: { r: 6, fill: "#FFF3CF", glow: 8, pale: true },
    rule: { r: 7, fill: "#3a2606", line: POT, glow: 8, hollow: true },
    skill: { r: 6.5, fill: BEE, glow: 9 },
    advisor: { r: 7.5, fill: POT, line: LIGHT, glow: 10 },
    device: { r: 18, fill: "#1d1606", line: LIGHT, glow: 14, hollow: true, double: true },
  };
  const LINE = { model: HONEY, folder: EDGE, note: "#FFF3CF", rule: POT, reads: POT, skill: BEE, device: LIGHT,
    fork: LIGHT, plan: POT, section: EDGE };
  const lineColour = (kind) => LINE[kind] || EDGE;
  const look = (kind) => LOOK[kind] || LOOK.chat;
  const BUSY_MS = 2500;
  const REST_MS = 32;
  const TALK_MS = 4000;
  const MAX_SPARKS = 400;

  const plainObject = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

  // ---- state ----
  let ui = null;
  let cells = [];
  let lines = [];
  let order = [];
  let byId = new Map();
  let rings = [170, 290, 440, 630, 780];
  let shownCells = [];
  let shownLines = [];
  let cam = { x: 0, y: 0, zoom: 0.55 };
  let fly = null;
  let focus = null;
  let hover = null;
  let near = new Set();
  let hits = [];
  let hitSet = new Set();
  let sparks = [];
  const talking = new Map();
  let quality = kept("hive-q", "balanced") === "high" ? "high" : "balanced";
  let showing = plainObject(kept("hive-show", {}));
  let moved = plainObject(kept("hive-moved", {}));
  let loading = 0;
  let firstLoad = true;
  let again = null;
  let extra = {};
  let running = false;
  let raf = 0;
  let clock = 0;
  let lastTime = 0;
  let lastDrawn = -Infinity;
  let busyUntil = 0;
  let sliding = false;
  // Count the changes of the cells' drawn places, so that the drawn layers know when they are stale: placed
  // every change, slid those of the cells that are not being dragged.
  let placed = 0;
  let slid = 0;
  let sparkAt = 0;
  let softAt = 0;
  let pollen = null;
  let pollenKey = "";
  let bg = null;
  let bee = null;
  const sprites = new Map();
  const asked = new Set();

  const stir = () => {
    busyUntil = performance.now() + BUSY_MS;
    wake();
  };
  const groupShown = (g) => showing[g] !== false;
  const cellShown = (c) => c.kind === "brain" || groupShown(H.groupOf(c.kind));

  // ---- what the main page holds ----
  // The other apps' chats as the chat list shows them, without the apps' records of Corvella's own runs.
  function othersByApp() {
    const out = {};
    for (const app of H.ENGINES) out[app] = listedOf(app);
    return out;
  }
  const ownChats = () => (typeof chats !== "undefined" && Array.isArray(chats) ? chats : []);
  const modelGroups = () => (typeof groups !== "undefined" && Array.isArray(groups) ? groups : []);
  function userName() {
    const label = $("me")?.querySelector("span:not(.av)");
    return label ? label.textContent.trim() : "";
  }
  function pageInput(answer) {
    const plans = {};
    for (const g of modelGroups()) if (g && typeof g.plan === "string") plans[g.id] = g.plan;
    const local = modelGroups().find((g) => g && g.id === "local");
    return {
      user: userName(), plans, localModels: local && Array.isArray(local.models) ? local.models : [],
      own: ownChats(), others: othersByApp(), answer, ...extra,
    };
  }
  const folders = () => H.folderList(ownChats(), othersByApp());
  const askMap = () => call("hive_map", { folders: folders() }).catch(() => ({ nodes: [], links: [] }));
  // An app's list counts as fetched once it was asked in this run, by this page or by the chat list.
  const fetched = (app) => asked.has(app) || (typeof fetchedAt !== "undefined" && fetchedAt && !!fetchedAt[app]) ||
    (typeof shelfProblem !== "undefined" && shelfProblem && !!shelfProblem[app]);
  function refreshList(app) {
    asked.add(app);
    const ask = typeof globalThis.refresh === "function" ? globalThis.refresh : globalThis.fetchShelf;
    return typeof ask === "function" ? Promise.resolve(ask(app)).catch(() => {}) : Promise.resolve();
  }
  // The Macs the chat list knows, else asked here.
  function askMacs() {
    if (typeof macs !== "undefined" && Array.isArray(macs) && macs.length) return Promise.resolve(macs);
    return window.corvella.macs ? window.corvella.macs().catch(() => null) : Promise.resolve(null);
  }

  // ---- loading ----
  async function fill() {
    const my = ++loading;
    dots(true);
    try {
      let answer = await askMap();
      if (my !== loading) return;
      extra = {};
      load(H.gather(pageInput(answer)));
      again = async () => {
        const n = ++loading;
        const got = await askMap();
        if (n === loading) load(H.gather(pageInput(got)));
      };
      const soft = (cmd) => call(cmd).catch(() => null);
      const [sync, remote, team, macList] = await Promise.all([soft("sync_state"), soft("remote_state"), soft("team_state"), askMacs()]);
      if (my !== loading) return;
      const list = (v) => (Array.isArray(v) ? v : []);
      extra = {
        syncName: sync && sync.me && typeof sync.me.name === "string" ? sync.me.name : "",
        peers: list(sync && sync.peers), phones: list(remote && remote.devices), jobs: list(team), macs: list(macList),
      };
      load(H.gather(pageInput(answer)));
      const missing = H.ENGINES.filter((app) => !fetched(app));
      if (missing.length) {
        let timer = 0;
        await Promise.race([Promise.all(missing.map(refreshList)), new Promise((r) => (timer = setTimeout(r, 15000)))]);
        clearTimeout(timer);
        if (my !== loading) return;
        answer = await askMap();
        if (my !== loading) return;
        load(H.gather(pageInput(answer)));
      }
    } finally {
      if (my === loading) dots(false);
    }
  }

  function refill() {
    if (!running || !again || !ui || !ui.page.isConnected || $("admin").hidden) return Promise.resolve();
    return again();
  }

  function load({ cells: made, lines: links }) {
    for (const c of made) {
      const old = byId.get(c.id);
      if (old && old.x !== undefined) {
        c.x = old.x;
        c.y = old.y;
      }
    }
    const drawn = H.makeLines(made, links);
    const pos = plainObject(kept("hive-pos", {}));
    const was = rings.join();
    rings = H.place(made, drawn, { moved, pos });
    keepIn("hive-pos", H.keepPlaces(pos, made));
    cells = made;
    lines = drawn;
    order = H.drawingOrder(made);
    byId = new Map(made.map((c) => [c.id, c]));
    if (rings.join() !== was) pollen = null;
    focus = focus ? byId.get(focus.id) || null : null;
    hover = null;
    applyShow(false);
    if (firstLoad && ui) {
      firstLoad = false;
      cam = { x: 0, y: 0, zoom: fitting() };
    }
    if (ui && ui.search.value.trim()) runSearch(false);
    else hits = [];
    hitSet = new Set(hits);
    // Sparks run along the lines of the map they were made on.
    sparks = [];
    sliding = true;
    stir();
  }

  // ---- Show switches ----
  function applyShow(stirring = true) {
    for (const c of cells) c.show = cellShown(c);
    for (const l of lines) l.show = l.A.show && l.B.show;
    shownCells = cells.filter((c) => c.show);
    shownLines = lines.filter((l) => l.show);
    if (focus && !focus.show) setFocus(null);
    else if (focus) setFocus(focus);
    if (hover && !hover.show) hover = null;
    // The hits follow the switches both ways: a group switched back on brings its matching cells back.
    hits = ui && ui.search.value.trim() ? H.search(cells, ui.search.value) : [];
    hitSet = new Set(hits);
    if (ui) {
      ui.counts.textContent = `${shownCells.length} cells · ${shownLines.length} links`;
      if (!ui.list.hidden) drawResults();
    }
    if (stirring) stir();
  }

  const fitting = () => {
    const { w, h } = paneSize();
    return H.fitZoom(cells, w, h);
  };
  function paneSize() {
    const r = ui ? ui.page.getBoundingClientRect() : { width: 800, height: 600 };
    return { w: Math.max(1, r.width), h: Math.max(1, r.height) };
  }

  // ---- talking chats ----
  function paneCell(pane) {
    const direct = cells.find((c) => c.pane === pane);
    if (direct) return direct;
    const viewsChats = typeof all === "function" ? all().map((v) => v.chat) : [];
    const chat = [...viewsChats, ...ownChats()].find((c) => c && Array.isArray(c.panes) && c.panes[0] && c.panes[0].id === pane);
    if (!chat) return null;
    const id = chat.from && chat.from.app ? `chat:${chat.from.app}:${chat.from.id}` : "chat:s:" + chat.id;
    return byId.get(id) || null;
  }
  window.corvella.onReply((pane) => {
    const c = paneCell(pane);
    if (!c) return;
    talking.set(c.id, performance.now() + TALK_MS);
    wake();
  });

  // ---- the page, built once ----
  function build() {
    if (ui) return;
    const page = make("div", "hive");
    const canvas = make("canvas", "hcanvas");
    canvas.setAttribute("aria-label", "The Hive map");
    const top = make("div", "htop");
    const title = make("h2", "htitle", "The Hive");
    const counts = make("span", "hcounts", "0 cells · 0 links");
    const wait = make("span", "hdots");
    wait.append(make("i"), make("i"), make("i"));
    wait.hidden = true;
    const find = make("div", "hfind");
    const search = make("input", "hsearch");
    search.type = "search";
    search.placeholder = "Search the hive";
    search.setAttribute("aria-label", "Search the hive");
    const slash = make("kbd", "hslash", "/");
    const list = make("div", "hresults");
    list.setAttribute("role", "listbox");
    list.hidden = true;
    find.append(search, slash, list);
    const live = make("div", "hlive");
    const time = make("span", "hclock");
    live.append(make("i", "hblink"), make("b", "", "LIVE"), time);
    top.append(title, counts, wait, find, live);

    const panel = make("div", "hpanel");
    panel.append(make("h3", "", "Show"));
    for (const g of H.GROUPS) {
      const sw = toggle(groupShown(g), g, (next) => {
        showing[g] = next;
        keepIn("hive-show", showing);
        applyShow();
        return true;
      });
      sw.dataset.group = g;
      panel.append(sw);
    }
    panel.append(make("h3", "", "Quality"));
    const qrow = make("div", "hquality");
    const qbuttons = [["balanced", "Balanced"], ["high", "High"]].map(([id, label]) => {
      const b = make("button", "", label);
      b.type = "button";
      b.dataset.q = id;
      b.setAttribute("aria-pressed", String(quality === id));
      b.addEventListener("click", () => {
        quality = id;
        keepIn("hive-q", id);
        for (const x of qbuttons) x.setAttribute("aria-pressed", String(x.dataset.q === id));
        sprites.clear();
        pollen = null;
        sizeCanvas();
        stir();
      });
      return b;
    });
    qrow.append(...qbuttons);
    const relay = make("button", "hrelay", "Lay out again");
    relay.type = "button";
    relay.addEventListener("click", layOutAgain);
    panel.append(qrow, relay);

    const keys = make("div", "hkeys");
    keys.append(make("span", "hmotto", "Every chat a cell. Every link a line."));
    for (const [k, what] of [["Drag", "move"], ["Wheel", "zoom"], ["Click", "focus"], ["Double click", "open"],
      ["/", "search"], ["Esc", "back to the chat"]]) {
      const pair = make("span", "hpair");
      pair.append(make("kbd", "", k), make("span", "", what));
      keys.append(pair);
    }
    const card = make("div", "hcard");
    card.hidden = true;
    page.append(canvas, top, panel, keys, card);
    ui = { page, canvas, ctx: canvas.getContext("2d"), counts, wait, search, list, time, card, panel };
    wireCanvas(canvas);
    wireSearch(search, list);
    new MutationObserver(() => {
      if (running && !page.isConnected) stop();
    }).observe($("admin"), { childList: true });
  }

  function dots(on) {
    if (ui) ui.wait.hidden = !on;
  }

  function showHive() {
    if (typeof talk !== "undefined" && talk && typeof stopTalk === "function") stopTalk(talk.v);
    closeMenu();
    build();
    showAdmin(ui.page);
    const area = $("admin");
    area.classList.add("hive-on");
    area.scrollTop = 0;
    if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    sizeCanvas();
    background();
    tick();
    clearInterval(clock);
    clock = setInterval(tick, 1000);
    setFocus(null);
    running = true;
    lastTime = performance.now();
    stir();
    return fill();
  }

  function stop() {
    running = false;
    if (raf) cancelAnimationFrame(raf);
    raf = 0;
    clearInterval(clock);
    clock = 0;
    $("admin")?.classList.remove("hive-on");
    // The layers hold several pane-sized pictures: they are given back while the page is away.
    for (const L of Object.values(layers)) {
      L.canvas.width = L.canvas.height = 0;
      L.key = L.last = null;
    }
  }

  function backToChat(then) {
    stop();
    admin = false;
    draw();
    drawChats();
    if (then) then();
    else if (typeof view !== "undefined" && view && view.text) view.text.focus();
  }

  function tick() {
    if (!ui) return;
    ui.time.textContent = new Date().toLocaleTimeString("en-US", { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
  }

  function layOutAgain() {
    moved = {};
    keepIn("hive-moved", {});
    const pos = plainObject(kept("hive-pos", {}));
    rings = H.place(cells, lines, { moved, pos });
    keepIn("hive-pos", H.keepPlaces(pos, cells));
    pollen = null;
    sliding = true;
    stir();
  }

  // ---- canvas size and the pictures made once ----
  function ratio() {
    return Math.min(window.devicePixelRatio || 1, quality === "high" ? 2 : 1.25);
  }
  function sizeCanvas() {
    if (!ui) return;
    const { w, h } = paneSize();
    const k = ratio();
    ui.canvas.width = Math.round(w * k);
    ui.canvas.height = Math.round(h * k);
    ui.canvas.style.width = w + "px";
    ui.canvas.style.height = h + "px";
  }
  window.addEventListener("resize", () => {
    if (!running) return;
    sizeCanvas();
    stir();
  });
  document.addEventListener("visibilitychange", () => {
    if (running && !document.hidden) wake();
  });

  function hexPath(ctx, x, y, r) {
    ctx.moveTo(x, y - r);
    for (let k = 1; k < 6; k++) {
      const a = -Math.PI / 2 + (k * Math.PI) / 3;
      ctx.lineTo(x + r * Math.cos(a), y + r * Math.sin(a));
    }
    ctx.closePath();
  }

  // The background honeycomb tile: hexagons of side 26, one tile wide by two rows high.
  function background() {
    if (bg) return;
    const s = 26;
    const w = Math.sqrt(3) * s;
    const h = 3 * s;
    const tile = document.createElement("canvas");
    tile.width = Math.ceil(w);
    tile.height = h;
    const c = tile.getContext("2d", { willReadFrequently: true });
    c.strokeStyle = "rgba(253,192,31,.055)";
    c.lineWidth = 1;
    c.beginPath();
    for (const [x, y] of [[0, 0], [w, 0], [w / 2, 1.5 * s], [0, 3 * s], [w, 3 * s]]) hexPath(c, x, y, s);
    c.stroke();
    bg = { tile, pattern: null };
    bee = new Image();
    bee.src = "bee.svg";
  }

  // Each kind drawn once per scale (a power of two between 0.5 and 4) and quality, then copied per cell.
  // The pictures stay canvases: WebKitGTK's web process crashed when a page holding ImageBitmaps made
  // from them was closed and opened again.
  function scaleFor(zoom) {
    const s = zoom * (window.devicePixelRatio || 1);
    return Math.min(4, Math.max(0.5, 2 ** Math.round(Math.log2(Math.max(s, 1e-6)))));
  }
  function sprite(kind, scale) {
    const key = `${kind}|${scale}|${quality}`;
    const have = sprites.get(key);
    if (have) return have;
    const L = look(kind);
    const glow = quality === "high" || L.r > 10 ? L.glow : L.glow * 0.6;
    const half = L.r + glow + 4;
    const size = Math.max(2, Math.ceil(2 * half * scale));
    const pic = document.createElement("canvas");
    pic.width = pic.height = size;
    const c = pic.getContext("2d", { willReadFrequently: true });
    c.scale(size / (2 * half), size / (2 * half));
    c.translate(half, half);
    const glowColour = kind === "note" ? "rgba(255,243,207,.9)" : "rgba(253,192,31,.85)";
    c.shadowColor = glowColour;
    c.shadowBlur = glow * scale;
    c.beginPath();
    hexPath(c, 0, 0, L.r);
    if (L.shade) {
      const g = c.createRadialGradient(-L.r * 0.35, -L.r * 0.35, L.r * 0.05, 0, 0, L.r);
      g.addColorStop(0, "#FFF6CC");
      g.addColorStop(0.55, HONEY);
      g.addColorStop(1, EDGE);
      c.fillStyle = g;
    } else c.fillStyle = L.fill;
    c.fill();
    if (!L.hollow) c.shadowBlur = 0;
    if (L.line) {
      c.beginPath();
      hexPath(c, 0, 0, L.r - 1);
      c.strokeStyle = L.line;
      c.lineWidth = L.r > 10 ? 2 : 1.4;
      c.stroke();
    }
    c.shadowBlur = 0;
    if (L.double) {
      c.beginPath();
      hexPath(c, 0, 0, L.r - 5);
      c.strokeStyle = L.line;
      c.lineWidth = 1;
      c.stroke();
    }
    if (L.inner) {
      c.beginPath();
      hexPath(c, 0, 0, L.r * 0.55);
      c.fillStyle = "rgba(253,192,31,.22)";
      c.fill();
    }
    const made = { pic, half };
    sprites.set(key, made);
    return made;
  }

  // Golden dust along the rings, drawn again when the rings change.
  function makePollen() {
    const key = rings.join() + quality;
    if (pollen && pollenKey === key) return pollen;
    const R = rings[4] + 120;
    const k = (quality === "high" ? 1 : 0.6) * Math.min(1, 1300 / R);
    const size = Math.max(2, Math.ceil(2 * R * k));
    const pic = document.createElement("canvas");
    pic.width = pic.height = size;
    const c = pic.getContext("2d", { willReadFrequently: true });
    const rnd = H.mulberry32(42);
    const share = quality === "high" ? 1 : 0.6;
    const combRing = rings[3] - 30;
    for (const [n, ring, spread] of [[500, rings[1], 30], [900, rings[2], 45], [1600, combRing + 40, 110], [700, rings[4], 40]]) {
      const count = Math.round(n * share);
      for (let i = 0; i < count; i++) {
        const a = rnd() * 2 * Math.PI;
        const d = ring + (rnd() + rnd() + rnd() - 1.5) * spread;
        const z = rnd();
        c.fillStyle = `rgba(${z > 0.8 ? "255,243,207" : "253,192,31"},${0.08 + 0.35 * z})`;
        const s = (z > 0.93 ? 2 : 1.2) * k;
        c.fillRect(size / 2 + d * Math.cos(a) * k - s / 2, size / 2 + d * Math.sin(a) * k - s / 2, s, s);
      }
    }
    pollen = { pic, R };
    pollenKey = key;
    return pollen;
  }

  // ---- the frame loop ----
  function wake() {
    if (running && !raf) raf = requestAnimationFrame(frame);
  }

  function frame(now) {
    raf = 0;
    if (!running) return;
    if (!ui.page.isConnected || $("admin").hidden) {
      stop();
      return;
    }
    if (document.hidden) return;
    const step = Math.min(50, Math.max(0, now - lastTime));
    lastTime = now;
    for (const [id, until] of talking) if (until <= now || !byId.has(id)) talking.delete(id);
    const active = now < busyUntil || talking.size > 0 || sparks.some((s) => !s.soft) || !!fly || sliding;
    if (active || now - lastDrawn >= REST_MS) {
      advance(step, now);
      paint(now);
      lastDrawn = now;
    }
    raf = requestAnimationFrame(frame);
  }

  function advance(step, now) {
    if (fly) {
      const f = Math.min(1, step / 140);
      cam.x += (fly.x - cam.x) * f;
      cam.y += (fly.y - cam.y) * f;
      cam.zoom *= (fly.zoom / cam.zoom) ** f;
      if (Math.abs(fly.x - cam.x) + Math.abs(fly.y - cam.y) < 0.5 && Math.abs(fly.zoom - cam.zoom) < 0.002) {
        cam = { x: fly.x, y: fly.y, zoom: fly.zoom };
        fly = null;
      }
    }
    if (sliding) {
      const f = Math.min(1, step / 160);
      let still = false;
      for (const c of cells) {
        if (c === dragging) continue;
        const dx = c.tx - c.x;
        const dy = c.ty - c.y;
        if (Math.abs(dx) + Math.abs(dy) < 0.3) {
          c.x = c.tx;
          c.y = c.ty;
        } else {
          c.x += dx * f;
          c.y += dy * f;
          still = true;
        }
      }
      sliding = still;
      placed++;
      slid++;
    }
    if (now - sparkAt >= 170) {
      sparkAt = now;
      for (const id of talking.keys()) {
        const c = byId.get(id);
        for (const l of shownLines) {
          if ((l.A !== c && l.B !== c) || !(l.kind === "model" || l.kind === "folder" || l.kind === "section")) continue;
          const outward = l.A === c ? 1 : -1;
          const dir = Math.random() < 0.4 ? -outward : outward;
          sparks.push({ l, t: dir > 0 ? 0 : 1, dir, speed: 0.0009 + Math.random() * 0.0006, bee: Math.random() < 0.35 });
        }
      }
    }
    if (now - softAt >= 450) {
      softAt = now;
      const pool = shownLines.filter((l) => l.kind !== "device");
      if (pool.length) sparks.push({ l: pool[Math.floor(Math.random() * pool.length)], t: 0, dir: 1, speed: 0.0005, soft: true });
    }
    for (const s of sparks) s.t += s.dir * s.speed * step;
    sparks = sparks.filter((s) => s.t >= 0 && s.t <= 1 && s.l.show);
    if (sparks.length > MAX_SPARKS) sparks = sparks.slice(sparks.length - MAX_SPARKS);
  }

  // ---- drawing one frame ----
  const lit = (c) => (focus ? c === focus || near.has(c) : ui.search.value.trim() ? hitSet.has(c) : true);

  // What does not move between frames is drawn into layers a margin larger than the pane and copied each
  // frame, shifted while the camera pans: the glow, the pollen, rings and lines, the hot lines, the cells,
  // the names. Only the sparks, the breathing brain, the marks, the bee on the brain and a cell being
  // dragged are drawn every frame, between the layers in the order of a frame drawn whole, so that the
  // picture looks the same either way (a dragged cell comes out on top).
  const MARGIN = 300;
  // The glow is kept at its brightest and copied at the alpha of the moment; its middle stop is scaled
  // along with it.
  const GLOW_PEAK = 0.19;
  const layer = () => {
    const canvas = document.createElement("canvas");
    return { canvas, ctx: canvas.getContext("2d"), key: null, x: 0, y: 0, box: null, last: null, lastChanged: false };
  };
  // The part of a layer that was drawn on, in its CSS pixels: copying only that part saves most of the copy.
  const noBox = () => [Infinity, Infinity, -Infinity, -Infinity];
  const grow = (b, x0, y0, x1, y1) => {
    if (!b) return;
    if (x0 < b[0]) b[0] = x0;
    if (y0 < b[1]) b[1] = y0;
    if (x1 > b[2]) b[2] = x1;
    if (y1 > b[3]) b[3] = y1;
  };
  const layers = { glow: layer(), under: layer(), hot: layer(), cells: layer(), names: layer() };
  let recentre = false;
  const widths = new Map();

  const sameKey = (a, b) => !!a && !!b && a.length === b.length && a.every((v, i) => v === b[i]);

  // Where the world lands on a target of the pane's size plus m CSS pixels on each side.
  function viewOf(w, h, k, m) {
    const z = cam.zoom;
    const cx = cam.x, cy = cam.y;
    const pad = 40 / z;
    return {
      w: w + 2 * m, h: h + 2 * m, k, z, m, cx, cy,
      sx: (x) => (x - cx) * z + w / 2 + m,
      sy: (y) => (y - cy) * z + h / 2 + m,
      x0: cx - (w / 2 + m) / z - pad, x1: cx + (w / 2 + m) / z + pad,
      y0: cy - (h / 2 + m) / z - pad, y1: cy + (h / 2 + m) / z + pad,
    };
  }
  const inView = (v, x, y) => x >= v.x0 && x <= v.x1 && y >= v.y0 && y <= v.y1;
  const lineInView = (v, { A, B }) => inView(v, A.x, A.y) || inView(v, B.x, B.y) ||
    !(Math.max(A.x, B.x) < v.x0 || Math.min(A.x, B.x) > v.x1 || Math.max(A.y, B.y) < v.y0 || Math.min(A.y, B.y) > v.y1);
  const cellInView = (v, c) => {
    const r = look(c.kind).r;
    return inView(v, c.x, c.y) || !(c.x + r < v.x0 || c.x - r > v.x1 || c.y + r < v.y0 || c.y - r > v.y1);
  };

  function sizeLayer(L, v) {
    const cw = Math.round(v.w * v.k), ch = Math.round(v.h * v.k);
    if (L.canvas.width !== cw || L.canvas.height !== ch) {
      L.canvas.width = cw;
      L.canvas.height = ch;
    } else {
      L.ctx.setTransform(1, 0, 0, 1, 0, 0);
      L.ctx.clearRect(0, 0, cw, ch);
    }
    L.x = v.cx;
    L.y = v.cy;
    L.box = noBox();
    L.ctx.globalAlpha = 1;
    return L.ctx;
  }
  // A layer serves while it was drawn for this key and still covers the pane at the camera's place.
  const covers = (L, key, m) => sameKey(L.key, key) &&
    Math.abs((L.x - cam.x) * cam.zoom) <= m && Math.abs((L.y - cam.y) * cam.zoom) <= m;
  function copyLayer(ctx, L, m, k, alpha = 1) {
    const b = L.box;
    const dx = Math.round(((L.x - cam.x) * cam.zoom - m) * k);
    const dy = Math.round(((L.y - cam.y) * cam.zoom - m) * k);
    const x0 = Math.max(0, Math.floor(b[0] * k) + dx), y0 = Math.max(0, Math.floor(b[1] * k) + dy);
    const x1 = Math.min(ctx.canvas.width, Math.ceil(b[2] * k) + dx), y1 = Math.min(ctx.canvas.height, Math.ceil(b[3] * k) + dy);
    if (x1 <= x0 || y1 <= y0) return;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    ctx.rect(x0, y0, x1 - x0, y1 - y0);
    ctx.clip();
    ctx.globalAlpha = alpha;
    ctx.drawImage(L.canvas, dx, dy);
    ctx.restore();
  }

  function paint(now) {
    const { w, h } = paneSize();
    const k = ratio();
    if (ui.canvas.width !== Math.round(w * k) || ui.canvas.height !== Math.round(h * k)) sizeCanvas();
    const ctx = ui.ctx;
    const z = cam.zoom;
    ctx.setTransform(k, 0, 0, k, 0, 0);
    ctx.globalAlpha = 1;
    ctx.fillStyle = NIGHT;
    ctx.fillRect(0, 0, w, h);
    if (bg) {
      if (!bg.pattern) bg.pattern = ctx.createPattern(bg.tile, "repeat");
      bg.pattern.setTransform(new DOMMatrix([1, 0, 0, 1, -cam.x * z * 0.5, -cam.y * z * 0.5]));
      ctx.fillStyle = bg.pattern;
      ctx.fillRect(0, 0, w, h);
    }
    const p = makePollen();
    const screen = viewOf(w, h, k, 0);
    const m = Math.round(MARGIN / k);
    let wide = null;
    const brain = byId.get("brain");
    const searching = !!ui.search.value.trim();
    const dim = !!focus || hits.length > 0;
    const frame = [z, w, h, k, placed];
    // The cell being dragged and its lines are left out of these two layers and drawn on their own.
    const still = [z, w, h, k, slid, dragging];
    // Each layer is drawn again only when what it shows changed. While that changes from frame to frame
    // (zooming, flying, sliding, a dragged cell, the pointer running over cells) it is drawn straight onto
    // the canvas instead, as a layer would be thrown away at once.
    const part = (L, key, draw, alpha = 1) => {
      const changed = !sameKey(key, L.last);
      const churning = changed && L.lastChanged;
      L.last = key;
      L.lastChanged = changed;
      // A pan that ended leaves a layer off centre: it is drawn again round the camera.
      const again = recentre && (L.x !== cam.x || L.y !== cam.y);
      if (!again && covers(L, key, m)) {
        copyLayer(ctx, L, m, k, alpha);
      } else if (churning) {
        L.key = null;
        ctx.globalAlpha = alpha;
        draw(ctx, screen, null);
        ctx.globalAlpha = 1;
      } else {
        wide = wide || viewOf(w, h, k, m);
        draw(sizeLayer(L, wide), wide, L.box);
        L.key = key;
        copyLayer(ctx, L, m, k, alpha);
      }
    };
    part(layers.glow, [z, w, h, k], drawGlow, (0.16 + 0.03 * Math.sin(now / 1400)) / GLOW_PEAK);
    part(layers.under, [shownLines, dim, !!focus, quality, p, rings, ...still], (c, v, box) => drawUnder(c, v, p, dim, box));
    if (dragging) strokeLines(ctx, screen, shownLines.filter((l) => l.A === dragging || l.B === dragging), dim);
    part(layers.hot, [shownLines, focus || hover, hitSet, ...frame], drawHot);
    drawSparks(ctx, screen);
    part(layers.cells, [order, shownCells, focus, near, searching && hitSet, quality, ...still], drawCells);
    if (dragging && dragging.show && cellInView(screen, dragging)) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      drawCell(ctx, screen, dragging, scaleFor(z));
    }
    drawLive(ctx, screen, now, brain);
    part(layers.names, [order, shownCells, focus, hover, near, hitSet, searching, ...frame], (c, v, box) => drawNames(c, v, brain, box));
    recentre = false;
    ctx.globalAlpha = 1;
  }

  function drawGlow(ctx, v, box) {
    const gx = v.sx(0), gy = v.sy(0);
    const R = Math.max(1, 1100 * v.z);
    const g = ctx.createRadialGradient(gx, gy, 0, gx, gy, R);
    g.addColorStop(0, `rgba(253,192,31,${GLOW_PEAK})`);
    g.addColorStop(0.35, `rgba(232,163,23,${(0.07 * GLOW_PEAK) / 0.16})`);
    g.addColorStop(1, "rgba(232,163,23,0)");
    ctx.setTransform(v.k, 0, 0, v.k, 0, 0);
    ctx.fillStyle = g;
    // Beyond its radius the gradient is clear: only its box is filled.
    const x0 = Math.max(0, gx - R), y0 = Math.max(0, gy - R);
    const x1 = Math.min(v.w, gx + R), y1 = Math.min(v.h, gy + R);
    if (x1 > x0 && y1 > y0) {
      ctx.fillRect(x0, y0, x1 - x0, y1 - y0);
      grow(box, x0, y0, x1, y1);
    }
    ctx.globalAlpha = 1;
  }

  // The pollen, the guide rings and the lines. A hot line is drawn here too, faint, under its hot stroke,
  // so that this layer stays when the pointer moves from cell to cell.
  function drawUnder(ctx, v, p, dim, box) {
    const z = v.z, k = v.k;
    ctx.setTransform(k, 0, 0, k, 0, 0);
    ctx.globalAlpha = focus ? 0.35 : 0.9;
    ctx.drawImage(p.pic, v.sx(-p.R), v.sy(-p.R), 2 * p.R * z, 2 * p.R * z);
    ctx.globalAlpha = 1;
    const far = Math.max(p.R, ...rings) * z + 2;
    grow(box, v.sx(0) - far, v.sy(0) - far, v.sx(0) + far, v.sy(0) + far);

    // World units from here on.
    ctx.setTransform(k * z, 0, 0, k * z, k * v.sx(0), k * v.sy(0));
    ctx.setLineDash([2 / z, 7 / z]);
    ctx.lineWidth = 1 / z;
    ctx.strokeStyle = "rgba(253,192,31,.07)";
    for (const r of rings) {
      ctx.beginPath();
      ctx.arc(0, 0, r, 0, 2 * Math.PI);
      ctx.stroke();
    }
    ctx.setLineDash([]);
    strokeLines(ctx, v, dragging ? shownLines.filter((l) => l.A !== dragging && l.B !== dragging) : shownLines, dim, box);
  }

  // Lines that are not hot: one path per kind.
  function strokeLines(ctx, v, list, dim, box = null) {
    const z = v.z, k = v.k;
    ctx.setTransform(k * z, 0, 0, k * z, k * v.sx(0), k * v.sy(0));
    const batches = new Map();
    for (const l of list) {
      if (l.quiet || !lineInView(v, l)) continue;
      if (box) grow(box, v.sx(Math.min(l.A.x, l.B.x)) - 2, v.sy(Math.min(l.A.y, l.B.y)) - 2, v.sx(Math.max(l.A.x, l.B.x)) + 2, v.sy(Math.max(l.A.y, l.B.y)) + 2);
      if (!batches.has(l.kind)) batches.set(l.kind, []);
      batches.get(l.kind).push(l);
    }
    for (const [kind, list] of batches) {
      ctx.beginPath();
      for (const l of list) {
        ctx.moveTo(l.A.x, l.A.y);
        ctx.lineTo(l.B.x, l.B.y);
      }
      ctx.strokeStyle = lineColour(kind);
      ctx.globalAlpha = dim ? 0.04 : kind === "device" ? 0.06 : kind === "folder" || kind === "model" ? 0.16 : 0.22;
      ctx.lineWidth = (kind === "note" ? 0.8 : 0.7) / z;
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
  }

  // The lines at the focus cell, or at the cell under the pointer, and between two search hits.
  function drawHot(ctx, v, box) {
    const z = v.z, k = v.k;
    const key = focus || hover;
    const hot = shownLines.filter((l) => ((key && (l.A === key || l.B === key)) || (hitSet.has(l.A) && hitSet.has(l.B))) && lineInView(v, l));
    if (hot.length) {
      ctx.setTransform(k * z, 0, 0, k * z, k * v.sx(0), k * v.sy(0));
      for (const l of hot) {
        // Their glow reaches a few pixels past their ends.
        grow(box, v.sx(Math.min(l.A.x, l.B.x)) - 8, v.sy(Math.min(l.A.y, l.B.y)) - 8, v.sx(Math.max(l.A.x, l.B.x)) + 8, v.sy(Math.max(l.A.y, l.B.y)) + 8);
      }
      ctx.beginPath();
      for (const l of hot) {
        ctx.moveTo(l.A.x, l.A.y);
        ctx.lineTo(l.B.x, l.B.y);
      }
      ctx.globalAlpha = 0.9;
      ctx.strokeStyle = LIGHT;
      ctx.lineWidth = 1.6 / z;
      ctx.shadowColor = HONEY;
      ctx.shadowBlur = 6;
      ctx.stroke();
      ctx.shadowBlur = 0;
    }
    ctx.globalAlpha = 1;
  }

  function drawSparks(ctx, v) {
    const z = v.z, k = v.k;
    // Device pixels from here on: the pictures are copied, not scaled twice.
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    for (const s of sparks) {
      const x = s.l.A.x + (s.l.B.x - s.l.A.x) * s.t;
      const y = s.l.A.y + (s.l.B.y - s.l.A.y) * s.t;
      if (!inView(v, x, y)) continue;
      ctx.globalAlpha = Math.sin(Math.PI * s.t) * (s.soft ? 0.6 : 1);
      if (s.bee && bee && bee.complete && bee.naturalWidth) {
        const size = (13 / Math.max(z, 0.6)) * z * k;
        ctx.drawImage(bee, v.sx(x) * k - size / 2, v.sy(y) * k - size / 2, size, size);
      } else {
        ctx.fillStyle = s.soft ? LIGHT : HONEY;
        ctx.beginPath();
        ctx.arc(v.sx(x) * k, v.sy(y) * k, ((s.soft ? 1.6 : 2.6) / Math.min(z, 1)) * z * k, 0, 2 * Math.PI);
        ctx.fill();
      }
    }
    ctx.globalAlpha = 1;
  }

  function drawCell(ctx, v, c, scale, size = 1, box = null) {
    const { pic, half } = sprite(c.kind, scale);
    const d = 2 * half * v.z * v.k * size;
    const x = v.sx(c.x) * v.k - d / 2, y = v.sy(c.y) * v.k - d / 2;
    ctx.globalAlpha = (lit(c) ? 1 : 0.13) * (c.off ? 0.5 : 1);
    ctx.drawImage(pic, x, y, d, d);
    if (box) grow(box, x / v.k, y / v.k, (x + d) / v.k, (y + d) / v.k);
  }

  // Every shown cell but the brain, which breathes and is drawn last of all.
  function drawCells(ctx, v, box) {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    const scale = scaleFor(v.z);
    for (const c of order) if (c.show && c.kind !== "brain" && c !== dragging && cellInView(v, c)) drawCell(ctx, v, c, scale, 1, box);
    ctx.globalAlpha = 1;
  }

  // The brain, the outlines of the talking, focus and pointed cells, and the bee on the brain.
  function drawLive(ctx, v, now, brain) {
    const z = v.z, k = v.k;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (brain && brain.show && cellInView(v, brain)) drawCell(ctx, v, brain, scaleFor(z), 1 + 0.04 * Math.sin(now / 900));
    const marks = order.filter((c) => (c === focus || c === hover || talking.has(c.id)) && c.show && cellInView(v, c));
    ctx.setTransform(k, 0, 0, k, 0, 0);
    for (const c of marks) {
      const talks = talking.has(c.id);
      const r = look(c.kind).r * z + 5 + (talks ? 3 : 0);
      ctx.beginPath();
      hexPath(ctx, v.sx(c.x), v.sy(c.y), r);
      ctx.globalAlpha = talks ? 0.5 + 0.5 * Math.sin(now / 160) : 0.9;
      ctx.strokeStyle = talks ? HONEY : LIGHT;
      ctx.lineWidth = 1.5;
      ctx.stroke();
    }
    if (brain && bee && bee.complete && bee.naturalWidth) {
      const size = 1.15 * look("brain").r * z;
      ctx.globalAlpha = 1;
      ctx.drawImage(bee, v.sx(brain.x) - size / 2, v.sy(brain.y) - size / 2, size, size);
    }
    ctx.globalAlpha = 1;
  }

  // Text widths are the same from frame to frame: measured once per font and text.
  function widthOf(ctx, text) {
    const id = ctx.font + "\n" + text;
    let width = widths.get(id);
    if (width === undefined) {
      if (widths.size > 5000) widths.clear();
      width = ctx.measureText(text).width;
      widths.set(id, width);
    }
    return width;
  }

  // Where the brain's title was drawn last, in the map's units: {x, y} its top centre, w and h its size, at that zoom.
  let titleAt = null;
  const TITLE_H = 30;
  function drawNames(ctx, v, brain, box) {
    const z = v.z;
    const sx = v.sx, sy = v.sy;
    const taken = [];
    const overlaps = (b) => taken.some((t) => b.x < t.x + t.w && t.x < b.x + b.w && b.y < t.y + t.h && t.y < b.y + b.h);
    ctx.setTransform(v.k, 0, 0, v.k, 0, 0);
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    ctx.globalAlpha = 1;
    if (brain) {
      ctx.font = "italic 28px Georgia, serif";
      ctx.fillStyle = "#FFF3CF";
      const r = look("brain").r * z;
      const width = widthOf(ctx, brain.name);
      const x = sx(brain.x);
      let y = sy(brain.y) + Math.max(r + 14, Math.min(175 * z, 130));
      // A model cell under the brain (with four or more models one stands straight below it) keeps its place
      // and its name; the title goes below them.
      const mr = look("model").r * z;
      const below = order.filter((c) => c.kind === "model" && c.show && c.y > brain.y && Math.abs(sx(c.x) - x) < width / 2 + mr)
        .sort((a, b) => a.y - b.y);
      for (const c of below) {
        const top = sy(c.y) - mr;
        const bottom = sy(c.y) + mr + 4 + 15;
        if (top < y + TITLE_H && bottom > y) y = bottom + 4;
      }
      ctx.fillText(brain.name, x, y);
      titleAt = { x: brain.x, y: brain.y + (y - sy(brain.y)) / z, w: width / z, h: TITLE_H / z, zoom: z };
      taken.push({ x: x - width / 2, y, w: width, h: TITLE_H });
      grow(box, sx(brain.x) - width / 2 - 4, y - 4, sx(brain.x) + width / 2 + 4, y + 40);
    }
    const list = H.namesToDraw(order, { focus, hover, near, hits: hitSet, lit, pixels: (c) => look(c.kind).r * z, zoom: z });
    for (const [rank, c] of list) {
      const big = rank < 3 && c.kind !== "chat" && c.kind !== "note";
      const size = c.kind === "model" ? 13 : 11.5;
      const x = sx(c.x);
      const y = sy(c.y) + look(c.kind).r * z + 4;
      if (y > v.h || y + size < 0) continue;
      ctx.font = `${big ? 600 : 500} ${size}px "Segoe UI", system-ui, sans-serif`;
      const s = H.nameText(c);
      const width = widthOf(ctx, s);
      if (x + width / 2 < 0 || x - width / 2 > v.w) continue;
      const b = { x: x - width / 2, y, w: width, h: size + 2 };
      if (rank > 0 && overlaps(b)) continue;
      taken.push(b);
      grow(box, b.x - 4, y - 4, b.x + width + 4, y + size + 8);
      ctx.fillStyle = big || rank <= 1 ? "#FFE9A8" : "rgba(255,243,207,.85)";
      ctx.fillText(s, x, y);
    }
  }

  // ---- the user ----
  let down = null;
  let dragging = null;

  function worldAt(e) {
    const r = ui.canvas.getBoundingClientRect();
    const { w, h } = paneSize();
    const px = e.clientX - r.left;
    const py = e.clientY - r.top;
    return { px, py, x: (px - w / 2) / cam.zoom + cam.x, y: (py - h / 2) / cam.zoom + cam.y };
  }
  function cellAt(x, y) {
    let best = null;
    let bestD = Infinity;
    for (const c of shownCells) {
      const d = Math.hypot(c.x - x, c.y - y);
      if (d <= look(c.kind).r + 5 / cam.zoom && d < bestD) {
        best = c;
        bestD = d;
      }
    }
    return best;
  }

  function wireCanvas(canvas) {
    canvas.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      canvas.setPointerCapture(e.pointerId);
      const at = worldAt(e);
      const c = cellAt(at.x, at.y);
      down = { px: at.px, py: at.py, cam: { ...cam }, cell: c, dx: c ? c.x - at.x : 0, dy: c ? c.y - at.y : 0, drag: false };
      fly = null;
      stir();
    });
    canvas.addEventListener("pointermove", (e) => {
      const at = worldAt(e);
      if (down) {
        if (!down.drag && Math.hypot(at.px - down.px, at.py - down.py) > 4) down.drag = true;
        if (!down.drag) return;
        if (down.cell && down.cell.kind !== "brain") {
          dragging = down.cell;
          dragging.x = dragging.tx = at.x + down.dx;
          dragging.y = dragging.ty = at.y + down.dy;
          placed++;
        } else {
          cam.x = down.cam.x - (at.px - down.px) / cam.zoom;
          cam.y = down.cam.y - (at.py - down.py) / cam.zoom;
        }
        stir();
        return;
      }
      const c = cellAt(at.x, at.y);
      if (c !== hover) {
        hover = c;
        canvas.style.cursor = c ? "pointer" : "";
        showCard(c || focus);
        stir();
      }
    });
    const up = () => {
      const d = down;
      down = null;
      if (!d) return;
      if (d.drag && dragging) {
        const c = dragging;
        dragging = null;
        const place = [Math.round(c.x), Math.round(c.y)];
        moved[c.id] = place;
        keepIn("hive-moved", moved);
        const pos = plainObject(kept("hive-pos", {}));
        delete pos[c.id];
        pos[c.id] = place;
        keepIn("hive-pos", H.keepPlaces(pos, []));
      } else if (d.drag) recentre = true;
      else setFocus(d.cell && d.cell !== focus ? d.cell : null);
      stir();
    };
    canvas.addEventListener("pointerup", up);
    canvas.addEventListener("pointercancel", up);
    canvas.addEventListener("pointerleave", () => {
      if (down || !hover) return;
      hover = null;
      canvas.style.cursor = "";
      showCard(focus);
      stir();
    });
    canvas.addEventListener("wheel", (e) => {
      e.preventDefault();
      const at = worldAt(e);
      const zoom = Math.min(4, Math.max(0.12, cam.zoom * Math.exp(-e.deltaY * 0.0015)));
      const { w, h } = paneSize();
      cam = { x: at.x - (at.px - w / 2) / zoom, y: at.y - (at.py - h / 2) / zoom, zoom };
      fly = null;
      stir();
    }, { passive: false });
    canvas.addEventListener("dblclick", (e) => {
      const at = worldAt(e);
      const c = cellAt(at.x, at.y);
      if (c) open(c);
    });
  }

  function flyTo(c) {
    const least = c.kind === "chat" || c.kind === "note" ? 1.4 : 0.9;
    fly = { x: c.tx ?? c.x, y: c.ty ?? c.y, zoom: Math.max(cam.zoom, least) };
    stir();
  }

  function setFocus(c, flying = false) {
    focus = c && c.show ? c : null;
    near = new Set();
    if (focus) for (const l of shownLines) {
      if (l.A === focus) near.add(l.B);
      else if (l.B === focus) near.add(l.A);
    }
    showCard(hover || focus);
    if (focus && flying) flyTo(focus);
    stir();
  }

  const KNOWN_APPS = new Set(["corvella", ...H.ENGINES]);

  function open(c) {
    const o = c.open && typeof c.open === "object" ? c.open : null;
    if (c.kind === "brain") {
      fly = { x: 0, y: 0, zoom: fitting() };
      stir();
    } else if (c.kind === "model") setFocus(c, true);
    else if (c.kind === "device") $("devices")?.click();
    else if (o && o.chat !== undefined) {
      const chat = typeof findChat === "function" ? findChat(o.chat) : null;
      if (chat) backToChat(() => show(chat));
    } else if (o && o.c && o.app) backToChat(() => openOther(o.app, o.c));
    else if (o && (o.group !== undefined || o.folder)) {
      const app = KNOWN_APPS.has(o.app) ? o.app : "corvella";
      backToChat(() => showList(app, o.group, o.folder));
    } else if (typeof c.path === "string" && c.path) {
      call("hive_reveal", { path: c.path }).catch((e) => note(plain(e), { list: ui.page }));
    }
  }

  // An app's chat list in the sidebar, opened at the group, or searched for the folder when it has none.
  function showList(app, group, folder) {
    if (typeof showApp === "function") showApp(app);
    else {
      side = app;
      keepIn("side", side);
      if (app !== "corvella") refreshList(app);
    }
    if (group !== undefined && group !== null && typeof shut === "object" && shut) delete shut[`${app}|${group}`];
    const find = $("find");
    if (find && app !== "corvella" && (group === undefined || group === null) && folder) find.value = leaf(folder);
    drawChats();
  }

  // ---- the card ----
  function edited(at) {
    const d = new Date(at);
    const day = (x) => x.toDateString();
    const now = new Date();
    const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
    const date = day(d) === day(now) ? "today" : day(d) === day(yesterday) ? "yesterday"
      : d.toLocaleDateString("en-US", { month: "short", day: "numeric" });
    return `edited ${date} ${d.toLocaleTimeString("en-US", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" })}`;
  }

  function showCard(c) {
    if (!ui) return;
    const card = ui.card;
    if (!c) {
      card.hidden = true;
      return;
    }
    const n = c.links || 0;
    const at = H.toMs(c.at);
    const second = [H.wordOf(c.kind), `${n} ${n === 1 ? "link" : "links"}`];
    if (at > 0) second.push(edited(at));
    const third = [];
    if (c.kind === "chat" && c.device) third.push("On " + c.device);
    if (c.sub) third.push(c.sub);
    const rows = [make("b", "hcname", c.name), make("div", "hcline", second.join(" · "))];
    if (third.length) rows.push(make("div", "hcline", third.join(" · ")));
    if (c.more) rows.push(make("div", "hcline", `${c.more} older chats folded in here`));
    card.replaceChildren(...rows);
    card.hidden = false;
    const { w, h } = paneSize();
    const x = (c.x - cam.x) * cam.zoom + w / 2;
    const y = (c.y - cam.y) * cam.zoom + h / 2;
    card.style.left = Math.min(x + look(c.kind).r * cam.zoom + 12, w - 260) + "px";
    card.style.top = Math.max(y - 18, 60) + "px";
  }

  // ---- search ----
  function runSearch(drawList = true) {
    hits = H.search(cells, ui.search.value);
    hitSet = new Set(hits);
    if (drawList) drawResults();
    stir();
  }
  function drawResults() {
    const list = ui.list;
    const typed = ui.search.value.trim();
    if (!typed) {
      list.hidden = true;
      list.replaceChildren();
      return;
    }
    const rows = hits.slice(0, 8).map((c) => {
      const b = make("button", "hhit");
      b.type = "button";
      b.setAttribute("role", "option");
      b.append(make("span", "hhname", c.name), make("small", "", H.wordOf(c.kind)));
      b.addEventListener("pointerdown", (e) => e.preventDefault());
      b.addEventListener("click", () => pick(c));
      return b;
    });
    list.replaceChildren(...(rows.length ? rows : [make("p", "hnone", "Nothing on the map matches.")]));
    list.hidden = false;
  }
  function pick(c) {
    ui.list.hidden = true;
    setFocus(c, true);
  }
  function wireSearch(search, list) {
    search.addEventListener("input", () => runSearch());
    search.addEventListener("focus", () => {
      if (search.value.trim()) drawResults();
    });
    search.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        if (hits[0]) pick(hits[0]);
      } else if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        list.hidden = true;
      }
    });
    search.addEventListener("blur", () => setTimeout(() => (list.hidden = true), 120));
  }

  const inTextField = (el) => !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
  document.addEventListener("keydown", (e) => {
    if (!running || !ui || !ui.page.isConnected || $("admin").hidden) return;
    if (e.ctrlKey || e.altKey || e.metaKey || inTextField(e.target)) return;
    if (e.key === "/") {
      e.preventDefault();
      ui.search.focus();
      ui.search.select();
    } else if (e.key === "Escape") {
      const m = $("menu");
      if ((m && !m.hidden) || document.querySelector("dialog[open]")) return;
      backToChat();
    }
  });

  const button = $("hive");
  button?.addEventListener("click", (e) => {
    e.stopPropagation();
    closeMenu();
    showHive();
  });

  // What the map holds now, for the chat list's refill and for looking at the map from outside.
  window.hive = {
    refill,
    model: () => ({
      cells: shownCells.map((c) => ({ id: c.id, kind: c.kind, name: c.name, sub: c.sub, more: c.more || 0, x: c.x, y: c.y, tx: c.tx, ty: c.ty })),
      lines: shownLines.map((l) => [l.A.id, l.B.id, l.kind]),
      focus: focus ? focus.id : null,
      hits: hits.map((c) => c.id),
      talking: [...talking.keys()],
      camera: { ...cam },
      flying: !!fly,
      sliding,
      counts: ui ? ui.counts.textContent : "",
      title: titleAt,
    }),
  };
  // The chat list asks the page object by this name when a Mac's chats have come.
  window.Hive = { fill: refill };
  window.showHive = showHive;
})();
