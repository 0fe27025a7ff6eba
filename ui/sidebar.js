// The sidebar's width, its hiding and showing, and its bottom row (account, bee, usage ring).
(() => {
  const LEAST = 200;
  const MOST = 480;
  const USUAL = 264;
  // A drag that ends this close to the sidebar's left edge means "put it away".
  const SHUT = 140;
  const thin = window.matchMedia("(max-width:599px)");
  const body = document.body;
  const aside = () => document.querySelector("aside");
  const farPage = () => body.classList.contains("far") || !!(window.corvella && window.corvella.far);
  const hold = (n) => Math.min(MOST, Math.max(LEAST, n));

  const stored = Number(kept("sbw", USUAL));
  let w = hold(Number.isFinite(stored) && stored ? stored : USUAL);
  let off = kept("sbc", false) === true;
  let peek = false;

  const narrow = () => thin.matches && !farPage();

  function apply() {
    document.documentElement.style.setProperty("--sw", w + "px");
    if (!narrow()) peek = false;
    const hidden = off || narrow();
    body.classList.toggle("sb-off", hidden);
    body.classList.toggle("sb-peek", peek);
    const b = $("sidebtn");
    if (b) b.hidden = !hidden;
  }

  function hide(shut) {
    if (narrow()) peek = !shut;
    else {
      off = !!shut;
      keepIn("sbc", off);
    }
    apply();
  }

  window.sidebarState = () => ({ w, off });
  window.sidebarSet = (width, flag) => {
    const n = Number(width);
    w = hold(Number.isFinite(n) ? Math.round(n) : USUAL);
    off = !!flag;
    keepIn("sbw", w);
    keepIn("sbc", off);
    apply();
  };

  thin.addEventListener("change", apply);
  $("sidebtn")?.addEventListener("click", (e) => {
    e.stopPropagation();
    hide(false);
  });

  window.addEventListener("keydown", (e) => {
    if (e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey && (e.key === "b" || e.key === "B")) {
      e.preventDefault();
      if (narrow()) peek = !peek;
      else {
        off = !off;
        keepIn("sbc", off);
      }
      apply();
    } else if (e.key === "Escape" && peek) {
      peek = false;
      apply();
    }
  });

  // The open-over sidebar gets out of the way as soon as the user turns to the chat.
  document.addEventListener("pointerdown", (e) => {
    if (!peek || !(e.target instanceof Element)) return;
    if (e.target.closest("aside, #grip, #menu, dialog, #sidebtn")) return;
    peek = false;
    apply();
  }, true);
  document.addEventListener("click", (e) => {
    if (!peek || !(e.target instanceof Element)) return;
    const row = e.target.closest("#chats .row");
    if ((row && !row.classList.contains("more")) || e.target.closest("#new, .pname")) {
      peek = false;
      apply();
    }
  });

  const grip = $("grip");
  if (grip) {
    let before = w;
    let last = null;
    grip.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      grip.setPointerCapture(e.pointerId);
      before = w;
      last = null;
      body.classList.add("sizing");
    });
    grip.addEventListener("pointermove", (e) => {
      if (!grip.hasPointerCapture(e.pointerId)) return;
      const side = aside();
      const left = side ? side.getBoundingClientRect().left : 0;
      last = e.clientX - left;
      if (last >= SHUT) {
        w = hold(Math.round(last));
        apply();
      }
    });
    const end = () => {
      if (!body.classList.contains("sizing")) return;
      body.classList.remove("sizing");
      if (last !== null && last < SHUT) {
        // Hidden, not shrunk: showing it again gives the width it had before the drag.
        w = before;
        hide(true);
      } else keepIn("sbw", w);
    };
    grip.addEventListener("pointerup", end);
    grip.addEventListener("pointercancel", end);
    grip.addEventListener("lostpointercapture", end);
    grip.addEventListener("dblclick", () => {
      w = USUAL;
      keepIn("sbw", w);
      apply();
    });
  }

  apply();

  // ---- the account button ----
  let quiet = false;
  const me = $("me");
  const profiled = (window.corvella && typeof window.corvella.profile === "function"
    ? window.corvella.profile()
    : Promise.reject(new Error("no profile"))).then((p) => {
    if (!p || typeof p !== "object") return;
    quiet = p.quiet === true;
    const name = typeof p.name === "string" ? p.name : "";
    if (!name || !me) return;
    const av = me.querySelector(".av");
    if (av) av.textContent = name.charAt(0).toUpperCase();
    const label = me.querySelector("span:not(.av)");
    if (label) label.textContent = name.charAt(0).toUpperCase() + name.slice(1);
  }, () => {});

  const PAGES = [
    ["usage", "Usage and keys"],
    ["devices", "Devices"],
    ["rules", "Rules"],
    ["hive", "Hive"],
    ["skills", "Skills and plugins"],
    ["how", "How Corvella works"],
    ["updates", "Updates"],
  ];
  me?.addEventListener("click", (e) => {
    e.stopPropagation();
    const m = $("menu");
    if (!m) return;
    if (!m.hidden) {
      closeMenu();
      return;
    }
    closeMenu();
    for (const [id, text] of PAGES) {
      if (!$(id)) continue;
      const b = make("button", "item");
      b.type = "button";
      b.append(make("span", "it", text));
      b.addEventListener("click", (ev) => {
        ev.stopPropagation();
        closeMenu();
        $(id)?.click();
      });
      m.append(b);
    }
    m.classList.add("short");
    beside(m, me);
    m.querySelector("button")?.focus();
  });

  // ---- the usage ring ----
  let table = {};
  const ring = $("ring");
  const KINDS = { claude: "Claude", codex: "ChatGPT", gemini: "Gemini" };

  function drawRing() {
    if (!ring) return;
    const known = Object.entries(table);
    const top = Math.max(0, ...known.map(([, x]) => Number(x.used) || 0));
    const arc = [...ring.querySelectorAll("circle")].pop();
    if (arc) arc.setAttribute("stroke-dasharray", `${Math.min(100, top)} 100`);
    ring.classList.toggle("bad", top > 85);
    const lines = known.map(([kind, x]) =>
      `${KINDS[kind] || kind}: ${Math.round(Number(x.used) || 0)}% used` + (x.resets ? `. ${when(x.resets)}` : ""));
    ring.title = lines.length ? lines.join("\n") : "Usage: nothing known yet";
    ring.setAttribute("aria-label", ring.title);
  }

  window.ringFeed = (kind, plan) => {
    const rows = plan && Array.isArray(plan.rows) ? plan.rows.filter((r) => r && typeof r === "object") : [];
    if (!rows.length) delete table[kind];
    else {
      let least = rows[0];
      for (const r of rows) if (Number(r.left) < Number(least.left)) least = r;
      table[kind] = { used: 100 - Number(least.left), resets: least.resets };
    }
    drawRing();
  };
  window.ringSet = (map) => {
    table = map && typeof map === "object" ? { ...map } : {};
    drawRing();
  };
  ring?.addEventListener("click", (e) => {
    e.stopPropagation();
    closeMenu();
    $("usage")?.click();
  });
  drawRing();

  const askPlans = () => {
    if (quiet || !window.corvella || typeof window.corvella.planUsage !== "function") return;
    for (const kind of ["claude", "codex", "gemini"]) {
      window.corvella.planUsage(kind).then((plan) => ringFeed(kind, plan), () => {});
    }
  };
  setTimeout(() => {
    profiled.then(() => {
      askPlans();
      setInterval(askPlans, 300000);
    });
  }, 5000);

  // ---- the bee ----
  const bee = () => setTimeout(() => {
    if (typeof drawBee === "function") drawBee();
  }, 0);
  document.addEventListener("pointerdown", bee, true);
  document.addEventListener("focusin", bee);
  document.addEventListener("focusout", bee);
})();
