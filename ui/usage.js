// The Usage and keys page: each plan's limits and their resets, seven days of token use read from the
// agents' own transcripts, the API keys with a monthly cap each, the switches that decide when a key pays,
// and this month's use inside Corvella. Every text from the backend goes in as text, never as markup.
(() => {
  const S = window.corvella;
  const KINDS = [["claude", "Claude"], ["codex", "ChatGPT"], ["gemini", "Gemini"]];
  const company = (kind) => (KINDS.find(([k]) => k === kind) || [kind, kind])[1];
  const SVG = "http://www.w3.org/2000/svg";
  const DAY = 86400;

  const num = (x) => (typeof x === "number" && isFinite(x) ? x : Number(x) || 0);
  const hh = (h) => `${String(h % 24).padStart(2, "0")}:00`;
  const money = (x, d) => `$${num(x).toFixed(d)}`;

  // Token counts in sentences and tiles.
  function count(n) {
    n = Math.round(num(n));
    if (n >= 1e9) return `${(n / 1e9).toFixed(1)} billion`;
    if (n >= 1e7) return `${Math.round(n / 1e6)} million`;
    if (n >= 1e6) return `${(n / 1e6).toFixed(1)} million`;
    return n.toLocaleString("en-US");
  }

  // Token counts in the month's table, where the columns are narrow.
  function short(n) {
    n = num(n);
    if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
    if (n >= 1e3) return `${Math.round(n / 1e3)}K`;
    return String(Math.round(n));
  }

  const toDate = (t) => new Date(typeof t === "number" && t < 1e12 ? t * 1000 : t);

  function resetText(t) {
    const d = toDate(t);
    if (isNaN(d)) return String(t ?? "");
    d.setTime(Math.round(d.getTime() / 60000) * 60000);
    return d.toLocaleString("en-US", { weekday: "short", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
      hourCycle: "h23" });
  }
  const dayText = (t) => toDate(t).toLocaleDateString("en-US", { month: "short", day: "numeric" });
  const weekday = (t) => toDate(t).toLocaleDateString("en-US", { weekday: "short" });
  const clock = (t) => toDate(t).toLocaleTimeString("en-US", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

  const svg = (tag, attrs = {}) => {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    return el;
  };
  const bad = (text) => make("p", "problem", text);
  const ghost = () => {
    const g = make("div", "limit ghost");
    g.append(make("i", "w60"));
    return g;
  };

  // The page's one on/off control. The change answers the state that holds afterwards, so it may refuse;
  // a change that throws leaves the switch as it was.
  function sw(name, about, on, change) {
    const b = toggle(on, null, async (next, el) => {
      el.disabled = true;
      try {
        return (await change(next)) === next;
      } catch {
        return false;
      } finally {
        el.disabled = false;
      }
    });
    b.classList.add("uswitch");
    const words = make("span", "swwords");
    words.append(make("span", "swname", name), make("small", "swabout", about));
    b.append(words);
    return b;
  }

  function bar(part, red) {
    const box = make("div", "limit" + (red ? " red" : ""));
    const fill = make("i", "");
    fill.style.width = "0%";
    box.append(fill);
    // Drawn empty first so that the fill moves to its value.
    requestAnimationFrame(() => requestAnimationFrame(() => (fill.style.width = `${Math.max(0, Math.min(1, part)) * 100}%`)));
    return box;
  }

  // ---- a plan block ----
  function drawPlan(kind, block) {
    const name = company(kind);
    const head = make("h3", "", name);
    const wait = make("p", "dim", "Checking what you have left…");
    const rows = [ghost(), ghost()];
    for (const r of rows) r.classList.add("shimmer");
    block.setAttribute("aria-busy", "true");
    block.replaceChildren(head, wait, ...rows);
    // Asked now, not when the fold opens: the first count takes a while.
    const burning = S.burn(kind).then((r) => ({ r }), (e) => ({ e: plain(e) }));
    const fill = (plan, problem) => {
      block.removeAttribute("aria-busy");
      wait.remove();
      for (const r of rows) r.remove();
      const texts = [plan.plan, ...(Array.isArray(plan.extra) ? plan.extra : [])].filter((x) => x);
      head.textContent = [name, ...texts.map(String)].join(" · ");
      if (typeof ringFeed === "function") ringFeed(kind, plan);
      if (problem) block.append(bad(problem));
      for (const row of Array.isArray(plan.rows) ? plan.rows : []) {
        if (!row || typeof row !== "object") continue;
        const used = Math.round(100 - num(row.left));
        const line = make("div", "prow");
        line.append(make("span", "pname", row.name), bar(used / 100, used > 85), make("span", "pused", `${used}% used`));
        block.append(line);
        if (row.resets) block.append(make("div", "presets", `Resets ${resetText(row.resets)}`));
      }
      const ready = plan.ready;
      if (ready && typeof ready === "object") {
        const n = num(ready.count);
        if (n > 0) {
          const dates = (Array.isArray(ready.each) ? ready.each : []).filter((x) => x && x.by).map((x) => dayText(x.by));
          block.append(make("p", "free", `${n} free full ${n > 1 ? "resets" : "reset"} ready` +
            (dates.length ? `, use by ${dates.join(" and ")}` : "") + ". You use it in the ChatGPT app."));
        } else block.append(make("p", "free", "No free resets right now"));
      }
      const fold = make("button", "fold", "Last 7 days");
      fold.type = "button";
      fold.setAttribute("aria-expanded", "false");
      const inside = make("div", "burn");
      inside.hidden = true;
      let drawn = false;
      fold.addEventListener("click", () => {
        const open = fold.getAttribute("aria-expanded") !== "true";
        fold.setAttribute("aria-expanded", open ? "true" : "false");
        inside.hidden = !open;
        if (!open || drawn) return;
        drawn = true;
        inside.replaceChildren(ghost(), make("p", "dim", "Counting. The first time takes about 10 seconds."));
        burning.then((got) => {
          if (got.e !== undefined) inside.replaceChildren(bad(got.e));
          else drawBurn(kind, got.r, inside);
        });
      });
      block.append(fold, inside);
    };
    S.planUsage(kind).then((plan) => fill(plan && typeof plan === "object" ? plan : {}, plan?.problem || ""),
      (e) => fill({ rows: [] }, plain(e)));
  }

  // ---- the last seven days ----
  function drawBurn(kind, report, el) {
    const now = num(report?.now) || Date.now() / 1000;
    const start = now - 7 * DAY;
    const hours = (Array.isArray(report?.hours) ? report.hours : [])
      .filter((h) => Array.isArray(h) && num(h[0]) >= start && num(h[0]) < now)
      .map(([t, fresh, out, again]) => ({ t: num(t), n: num(fresh) + num(out) + num(again), fresh: num(fresh) + num(out), again: num(again) }))
      .sort((a, b) => a.t - b.t);
    const total = hours.reduce((s, h) => s + h.n, 0);
    const again = hours.reduce((s, h) => s + h.again, 0);
    const midnight = new Date(now * 1000);
    midnight.setHours(0, 0, 0, 0);
    const today = hours.filter((h) => h.t >= midnight.getTime() / 1000).reduce((s, h) => s + h.n, 0);
    const byHour = new Array(24).fill(0);
    for (const h of hours) byHour[new Date(h.t * 1000).getHours()] += h.n;
    let busiest = 0;
    for (let i = 1; i < 24; i++) if (byHour[i] > byHour[busiest]) busiest = i;
    const out = [];
    if (total > 0) {
      const used = hours.filter((h) => h.n > 0).length;
      const tiles = make("div", "tiles");
      for (const [label, value] of [["Estimated tokens", count(total)], ["Today", count(today)],
        ["Per hour of use", count(total / used)], ["Busiest hour", `${hh(busiest)} to ${hh(busiest + 1)}`]]) {
        const tile = make("div", "tile");
        tile.append(make("small", "", label), make("b", "", value));
        tiles.append(tile);
      }
      const charts = make("div", "charts");
      charts.append(runningChart(kind, hours, total, start, now, report), hourChart(byHour, busiest));
      out.push(tiles, charts, make("p", "dim", `${Math.round((again / total) * 100)}% of this is earlier text being read again, ` +
        `which costs much less. ${count(total - again)} tokens were new. This counts only this computer, not your Macs or phone.`));
    } else out.push(make("p", "dim", "No use on this computer in the last 7 days."));
    out.push(make("h4", "", "Weekly limit resets"));
    const resets = (Array.isArray(report?.resets) ? report.resets : []).filter((r) => r && typeof r === "object");
    const last = resets.slice().sort((a, b) => num(a.at) - num(b.at)).slice(-5).reverse();
    if (!last.length) {
      out.push(make("p", "dim", kind === "codex" ? "None found in the last 7 days"
        : `None seen yet. ${company(kind)} keeps no list, so Corvella notes them from now on, each time you open this page.`));
    } else {
      const list = make("ul", "resets");
      for (const r of last) {
        list.append(make("li", "", `${dayText(num(r.at))}, ${clock(num(r.at))}: ${r.early ? "reset early" : "normal weekly reset"}, ` +
          `at ${Math.round(num(r.used))}% used`));
      }
      out.push(list);
      if (last.some((r) => r.early)) out.push(make("p", "dim", "Early means before its normal date: a free reset you used, or one the company gave to everyone."));
    }
    el.replaceChildren(...out);
  }

  const BASE = 108;
  const TOP = 22;
  const HIGH = 132;

  // A chart that draws itself again whenever its place changes width, with a pointer tip of its own.
  function chartBox(label, paint) {
    const box = make("figure", "chart");
    const pic = svg("svg", { height: HIGH, role: "img", "aria-label": label });
    const tip = make("div", "ctip");
    tip.hidden = true;
    box.append(pic, tip);
    let width = 0;
    let hover = null;
    const redraw = () => {
      const w = Math.floor(box.clientWidth);
      if (!w || w === width) return;
      width = w;
      pic.setAttribute("width", w);
      pic.setAttribute("viewBox", `0 0 ${w} ${HIGH}`);
      pic.replaceChildren();
      hover = paint(pic, w);
    };
    new ResizeObserver(redraw).observe(box);
    pic.addEventListener("pointermove", (e) => {
      if (!hover) return;
      const x = e.clientX - pic.getBoundingClientRect().left;
      const lines = hover(x);
      if (!lines) return;
      tip.replaceChildren(...lines.map((t) => make("div", "", t)));
      tip.hidden = false;
      tip.style.left = `${Math.max(0, Math.min(width - 160, x + 8))}px`;
    });
    pic.addEventListener("pointerleave", () => {
      tip.hidden = true;
      pic.querySelector(".cursor")?.remove();
    });
    return box;
  }

  function cursor(pic, x) {
    let line = pic.querySelector(".cursor");
    if (!line) pic.append((line = svg("line", { class: "cursor", y1: TOP - 6, y2: BASE })));
    line.setAttribute("x1", x);
    line.setAttribute("x2", x);
  }

  function runningChart(kind, hours, total, start, now, report) {
    return chartBox(`${company(kind)}: ${count(total)} tokens in the last 7 days`, (pic, w) => {
      const span = now - start;
      const X = (t) => ((Math.max(start, Math.min(now, t)) - start) / span) * w;
      const Y = (sum) => BASE - (total ? sum / total : 0) * (BASE - TOP);
      // Local midnights inside the window, for the grid and the day labels.
      const nights = [];
      const m = new Date(start * 1000);
      m.setHours(24, 0, 0, 0);
      for (; m.getTime() / 1000 < now; m.setDate(m.getDate() + 1)) nights.push(m.getTime() / 1000);
      for (const t of nights) pic.append(svg("line", { class: "grid", x1: X(t), x2: X(t), y1: TOP, y2: BASE }));
      const edges = [start, ...nights, now];
      for (let i = 1; i < edges.length; i++) {
        const a = X(edges[i - 1]);
        const b = X(edges[i]);
        if (b - a <= 26) continue;
        const label = svg("text", { class: "day", x: (a + b) / 2, y: 124, "text-anchor": "middle" });
        label.textContent = weekday(edges[i - 1]);
        pic.append(label);
      }
      let sum = 0;
      let d = `M0 ${BASE}`;
      const steps = [];
      for (const h of hours) {
        d += ` L${X(h.t)} ${Y(sum)}`;
        sum += h.n;
        d += ` L${X(Math.min(h.t + 3600, now))} ${Y(sum)}`;
        steps.push({ t: h.t, n: h.n, sum });
      }
      d += ` L${w} ${Y(total)}`;
      pic.append(svg("path", { class: "area", d: `${d} L${w} ${BASE} L0 ${BASE} Z` }), svg("path", { class: "line", d }));
      let before = -Infinity;
      const resets = (Array.isArray(report?.resets) ? report.resets : []).map((r) => num(r?.at))
        .filter((t) => t >= start && t <= now).sort((a, b) => a - b);
      for (const t of resets) {
        const x = X(t);
        pic.append(svg("line", { class: "reset", x1: x, x2: x, y1: TOP - 6, y2: BASE }));
        if (x - before >= 40) {
          const label = svg("text", { class: "rlabel", x: Math.max(16, Math.min(w - 16, x)), y: 11, "text-anchor": "middle" });
          label.textContent = "Reset";
          pic.append(label);
        }
        before = x;
      }
      return (x) => {
        const t = start + (Math.max(0, Math.min(w, x)) / w) * span;
        cursor(pic, x);
        const hourStart = Math.floor(t / 3600) * 3600;
        const so = steps.filter((s) => s.t <= t).pop();
        const here = steps.find((s) => s.t === hourStart);
        return [`${count(so ? so.sum : 0)} so far`,
          `${weekday(hourStart)} ${hh(new Date(hourStart * 1000).getHours())}: ${here ? count(here.n) : "none"} this hour`];
      };
    });
  }

  function hourChart(byHour, busiest) {
    return chartBox(`Busiest from ${hh(busiest)} to ${hh(busiest + 1)}`, (pic, w) => {
      const top = Math.max(...byHour);
      const each = (w - 23) / 24;
      byHour.forEach((n, i) => {
        if (!n) return;
        const h = Math.max(2, (n / top) * (BASE - TOP));
        const x = i * (each + 1);
        const r = Math.min(3, each / 2, h);
        const d = `M${x} ${BASE} V${BASE - h + r} Q${x} ${BASE - h} ${x + r} ${BASE - h} H${x + each - r} ` +
          `Q${x + each} ${BASE - h} ${x + each} ${BASE - h + r} V${BASE} Z`;
        pic.append(svg("path", { class: i === busiest ? "hbar top" : "hbar", d }));
      });
      for (const i of [0, 6, 12, 18]) {
        const label = svg("text", { class: "day", x: i * (each + 1), y: 124 });
        label.textContent = hh(i);
        pic.append(label);
      }
      return (x) => {
        const i = Math.max(0, Math.min(23, Math.floor(x / (each + 1))));
        cursor(pic, i * (each + 1) + each / 2);
        return [`${count(byHour[i])} tokens`, `${hh(i)} to ${hh(i + 1)}, all 7 days`];
      };
    });
  }

  // ---- keys, caps and the month ----
  function modelName(kind, id) {
    const g = (typeof groups !== "undefined" ? groups : []).find((x) => x.id === kind);
    return g?.models?.find((m) => m.id === id)?.name || id || "";
  }

  function spentOn(month, kind) {
    return month.filter((r) => r.from === "api" && r.kind === kind).reduce((s, r) => s + num(r.usd), 0);
  }

  function capRow(kind, month, caps, send) {
    const row = make("div", "caprow");
    const field = make("input", "");
    field.type = "number";
    field.min = "0";
    field.step = "any";
    field.id = `cap-${kind}`;
    field.setAttribute("aria-label", `${company(kind)} API limit in dollars a month`);
    const cap = () => (typeof caps[kind] === "number" ? caps[kind] : 20);
    field.value = String(cap());
    const gauge = make("span", "gauge");
    const spent = spentOn(month, kind);
    const paint = () => {
      const c = cap();
      gauge.replaceChildren(bar(c > 0 ? spent / c : 1, c <= 0 || spent >= 0.85 * c),
        make("span", "spent", `${money(spent, 2)} of $${c} used`));
    };
    field.addEventListener("change", () => {
      const text = field.value.trim();
      let next;
      if (!text && !field.validity.badInput) next = 20;
      else {
        next = Number(text);
        if (field.validity.badInput || !text || !isFinite(next) || next < 0) {
          field.value = String(cap());
          return;
        }
      }
      caps[kind] = next;
      field.value = String(next);
      paint();
      send();
    });
    paint();
    row.append(make("span", "", "Stop at $"), field, make("span", "", "a month"), gauge);
    return row;
  }

  function keyBox(kind, saved, again) {
    const name = company(kind);
    const box = make("div", "key");
    box.append(make("b", "", name));
    if (saved) {
      const remove = make("button", "solid", "Remove");
      remove.type = "button";
      remove.addEventListener("click", async () => {
        const sure = await S.confirm(`Remove the ${name} key?`,
          "Corvella forgets it. The key keeps working until you turn it off on the company's website.", "Remove");
        if (!sure) return;
        remove.disabled = true;
        try {
          await S.keyRemove(kind);
          again();
        } catch {
          remove.disabled = false;
        }
      });
      box.append(make("span", "saved", `Saved, ends in ${saved.end ?? ""}`), make("span", "gap"), remove);
      return box;
    }
    const field = make("input", "");
    field.type = "password";
    field.autocomplete = "off";
    field.setAttribute("autocomplete", "off");
    field.spellcheck = false;
    field.placeholder = "Paste a key";
    field.setAttribute("aria-label", `${name} API key`);
    const save = make("button", "solid", "Save");
    save.type = "button";
    const problem = make("span", "problem kproblem");
    save.addEventListener("click", async () => {
      save.disabled = true;
      problem.textContent = "";
      try {
        await S.keySave(kind, field.value);
        field.value = "";
        again();
      } catch (e) {
        problem.textContent = plain(e);
        save.disabled = false;
      }
    });
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") save.click();
    });
    box.append(field, save, problem);
    return box;
  }

  function monthPart(month) {
    const paid = month.filter((r) => r.from === "api");
    const total = paid.reduce((s, r) => s + num(r.usd), 0);
    const out = [make("h3", "", "This month in Corvella"),
      make("p", "", `API spend: ${money(total, 2)}${paid.some((r) => r.unknown) ? " plus some calls with no known price" : ""}. ` +
        "This counts only what you do in this app, using list prices read on December 13, 2026.")];
    if (!month.length) {
      out.push(make("p", "dim", "Nothing yet."));
      return out;
    }
    const table = make("table", "month");
    const head = make("tr", "");
    for (const h of ["Model", "Paid by", "Messages", "Tokens in", "Tokens out", "Cost"]) head.append(make("th", "", h));
    table.append(head);
    const rows = month.map((r, i) => ({ r, i })).sort((a, b) => num(b.r.n) - num(a.r.n) || a.i - b.i);
    for (const { r } of rows) {
      const tr = make("tr", "");
      const cost = r.from !== "api" ? "Included" : r.unknown ? "unknown" : money(r.usd, 3);
      const model = make("td", "", modelName(r.kind, r.model));
      model.dataset.kind = String(r.kind ?? "");
      model.dataset.model = String(r.model ?? "");
      tr.append(model);
      for (const cell of [r.from === "api" ? "API key" : "Plan", num(r.n), short(r.in), short(r.out), cost]) {
        tr.append(make("td", "", cell));
      }
      table.append(tr);
    }
    out.push(table);
    return out;
  }

  // The month's models are named from the model list, which can come after the page was drawn.
  function nameModels() {
    for (const td of document.querySelectorAll("table.month td[data-model]")) {
      td.textContent = modelName(td.dataset.kind, td.dataset.model);
    }
  }

  function redrawPicks() {
    if (typeof all === "function" && typeof drawPicks === "function") for (const v of all()) drawPicks(v);
  }

  // The keys part of the page: the Claude switch, a row per company (its key and its monthly limit) and the
  // switch to the keys. A key saved or removed draws this part again in its place, so the page stays where
  // the user is and the plans above it are not asked again.
  function drawKeys(part, u, month) {
    const keys = u && typeof u.keys === "object" && u.keys ? u.keys : {};
    const caps = { ...(u?.backup?.caps && typeof u.backup.caps === "object" ? u.backup.caps : {}) };
    let auto = u?.backup?.auto === true;
    let onKey = u?.claudeKey === true;
    claudeKey = onKey && !!keys.claude;
    redrawPicks();
    const send = () => S.backup({ auto, caps }).catch(() => {});
    const again = async () => {
      let fresh;
      try {
        fresh = await S.usage();
      } catch {
        return usagePage();
      }
      if (part.isConnected) drawKeys(part, fresh, month);
    };

    part.replaceChildren(make("h3", "", "API keys"),
      make("p", "", "API calls cost real money. Corvella locks each key on this computer and never shows it again."));
    part.append(sw("Use my API key for Claude",
      "On: every Claude message, and Auto choosing a model, costs money on your key. Off: Claude uses your plan.", onKey,
      async (on) => {
        await S.claudeKey(on);
        onKey = on;
        claudeKey = onKey && !!keys.claude;
        redrawPicks();
        return on;
      }));
    const boxes = make("div", "keys");
    for (const [kind] of KINDS) boxes.append(keyBox(kind, keys[kind], again), capRow(kind, month, caps, send));
    part.append(boxes);
    part.append(sw("Switch to the API key without asking me",
      "For ChatGPT and Gemini, and for Claude when its switch is off. Only when a plan runs out, and only up to each limit above",
      auto, async (on) => {
        if (on) {
          const have = KINDS.filter(([k]) => keys[k]).map(([k, n]) => `${n} $${typeof caps[k] === "number" ? caps[k] : 20}`);
          const sure = await S.confirm("Use API keys without asking?",
            "When a plan runs out, Corvella switches to your key for that company by itself. " +
            (have.length ? `It stops at about this much each month: ${have.join(", ")}.`
              : "You have no keys saved yet, so nothing happens until you add one."), "Turn it on");
          if (!sure) return false;
        }
        await S.backup({ auto: on, caps });
        auto = on;
        return on;
      }));
  }

  async function usagePage() {
    if (typeof talk !== "undefined" && talk && typeof stopTalk === "function") stopTalk(talk.v);
    const page = make("div", "page usage");
    page.append(make("h2", "", "Usage and keys"),
      make("p", "", "Claude uses your API key when one is saved and switched on below. ChatGPT and Gemini use your plans first."));
    const plans = make("div", "plans");
    for (const [kind] of KINDS) {
      const block = make("section", "plan");
      block.dataset.kind = kind;
      plans.append(block);
      drawPlan(kind, block);
    }
    page.append(plans);
    showAdmin(page);
    let u;
    try {
      u = await S.usage();
    } catch (e) {
      page.append(bad(plain(e)));
      return;
    }
    if ($("admin").firstChild !== page) return;
    const month = (Array.isArray(u?.month) ? u.month : []).filter((r) => r && typeof r === "object");
    const part = make("div", "keypart");
    page.append(part);
    drawKeys(part, u, month);
    if (typeof drawServers === "function") drawServers(page);
    page.append(...monthPart(month));
  }

  // The sidebar's small line under "Usage and keys": the plan of the app tab the chat list shows.
  function sidePlan() {
    const line = document.getElementById("plan");
    if (!line) return;
    const tab = typeof side === "string" ? side : "corvella";
    const g = tab === "corvella" || typeof groups === "undefined" ? null : groups.find((x) => x.id === tab);
    line.textContent = g && g.plan ? String(g.plan) : "";
  }
  if (typeof drawChats === "function") {
    const drawn = drawChats;
    drawChats = (...args) => {
      const out = drawn(...args);
      sidePlan();
      return out;
    };
  }

  window.usagePage = usagePage;
  window.nameUsageModels = nameModels;
  window.drawPlan = drawPlan;
  window.drawBurn = drawBurn;
  window.tokenCount = count;
  document.getElementById("usage")?.addEventListener("click", () => usagePage());
})();
