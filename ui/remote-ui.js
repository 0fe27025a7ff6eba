// The main page fitted to a phone: the chat list becomes a drawer, the header shows the connection to the
// computer and opens the switcher between the user's computers, and the keys page stays on the PC.
(() => {
  const S = window.corvella;
  const body = document.body;
  const secure = window.isSecureContext;
  const https = location.protocol === "https:";
  const aside = document.querySelector("aside");
  const header = $("top");

  // 1. A phone page; the list is put away at once rather than sliding out as the page opens.
  body.classList.add("far");
  if (aside) {
    aside.style.transition = "none";
    requestAnimationFrame(() => requestAnimationFrame(() => (aside.style.transition = "")));
  }

  const closeDrawer = () => body.classList.remove("drawer");

  // 2. The keys page: what is kept on the PC is only named here.
  const keysPage = () => {
    if (typeof stopTalk === "function") stopTalk();
    const page = make("div", "page");
    page.append(make("h2", "", "Usage and keys"), make("p", "pc-only", "Only on the computer."),
      make("p", "", "API keys, spending limits, plan usage and Remote control are changed on your computer. They are never sent to this device."));
    closeDrawer();
    showAdmin(page);
  };
  const usage = $("usage");
  if (usage) {
    usage.addEventListener("click", (e) => {
      e.stopImmediatePropagation();
      keysPage();
    }, true);
    const first = [...usage.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (first) first.textContent = "Usage and keys (on the computer) ";
  }

  // 3. The drawer.
  const drawerBtn = make("button", "drawer-btn");
  drawerBtn.type = "button";
  drawerBtn.title = "Chats";
  drawerBtn.setAttribute("aria-label", "Chats");
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 18 14");
  svg.setAttribute("width", "18");
  svg.setAttribute("height", "14");
  svg.setAttribute("aria-hidden", "true");
  for (const y of [1, 7, 13]) {
    const line = document.createElementNS("http://www.w3.org/2000/svg", "line");
    for (const [k, v] of Object.entries({ x1: 1, x2: 17, y1: y, y2: y, stroke: "currentColor", "stroke-width": 2, "stroke-linecap": "round" }))
      line.setAttribute(k, v);
    svg.append(line);
  }
  drawerBtn.append(svg);
  drawerBtn.addEventListener("click", () => body.classList.toggle("drawer"));
  if (header) header.prepend(drawerBtn);
  const scrim = make("div", "scrim");
  scrim.addEventListener("click", closeDrawer);
  body.append(scrim);
  if (aside) {
    aside.addEventListener("click", (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (!t) return;
      const row = t.closest(".row");
      if (t.closest(".rtitle") || (row && !row.classList.contains("gmore")) || t.closest("#new, #how, #usage")) closeDrawer();
    }, true);
  }
  document.addEventListener("pointerdown", (e) => {
    if (e.pointerType !== "touch" || !(e.target instanceof Element)) return;
    if (e.target.closest("aside, .ptop")) e.stopPropagation();
  }, true);

  // 4. The connection state.
  const WORDS = {
    on: ["Connected to", "on"],
    wait: ["Connecting to", "wait"],
    away: ["Not answering:", "wait"],
    off: ["Remote control is off on", "bad"],
    removed: ["This device was removed on", "bad"],
  };
  const nameOf = (place) => place.name || (place.id === "here" ? location.hostname : "your computer");
  const link = make("span", "pc-link wait", "Connecting to your PC");
  link.tabIndex = 0;
  link.setAttribute("role", "button");
  link.title = https ? "https, inside your Tailscale network. Click to switch computers." : "Encrypted by Tailscale (WireGuard). Click to switch computers.";
  if (header) header.append(link);
  window.remoteLink = (state, place) => {
    const [words, cls] = WORDS[state] || WORDS.wait;
    link.className = "pc-link " + cls;
    link.replaceChildren(`${words} ${nameOf(place)}`);
    if (state === "removed" && place.id === "here") {
      const again = make("a", "", "Pair again");
      again.href = "/pair";
      link.append(" ", again);
    }
  };
  link.addEventListener("click", (e) => {
    if (e.target instanceof Element && e.target.closest("a")) return;
    // The page closes its menu on any click outside it, this one included.
    e.stopPropagation();
    openPlaces();
  });
  link.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    openPlaces();
  });
  if (typeof window.remoteNow === "function") window.remoteNow();

  // 5. The computer switcher.
  const menu = $("menu");
  const withoutScheme = (base) => base.replace(/^[a-z]+:\/\//, "");
  const placeMenu = () => {
    const places = S.places;
    const now = places.now();
    menu.replaceChildren(make("p", "note", "Your computers with Corvella. Chats, files and Whisper stay on each one."));
    for (const place of places.list()) {
      const row = make("div", "place-row");
      const label = place.name || (place.id === "here" ? location.hostname : "Computer");
      const b = make("button", place.id === now ? "on" : "", label);
      b.type = "button";
      const line = make("small", "", "Checking…");
      b.append(line);
      places.look(place).then((answer) => {
        line.textContent = (answer ? "On · " : "Off or asleep · ") + withoutScheme(place.base);
      });
      b.addEventListener("click", () => {
        closeMenu();
        if (place.id !== now) places.go(place.id);
      });
      row.append(b);
      if (place.id !== "here") {
        const x = make("button", "place-x", "Remove");
        x.type = "button";
        x.addEventListener("click", (e) => {
          e.stopPropagation();
          places.forget(place.id);
          placeMenu();
        });
        row.append(x);
      }
      menu.append(row);
    }
    const add = make("button", "", "Add a computer");
    add.type = "button";
    add.append(make("small", "", "Like the Mac mini, for when the PC is off"));
    add.addEventListener("click", () => add.replaceWith(addForm()));
    menu.append(add);
  };
  const addForm = () => {
    const form = make("form", "add-place");
    const address = make("input");
    address.placeholder = "Its address, like http://100.x.x.x:8797";
    address.setAttribute("aria-label", "Address of the computer");
    const code = make("input");
    code.placeholder = "Its 6 digit code";
    code.inputMode = "numeric";
    code.maxLength = 6;
    code.setAttribute("aria-label", "Code from that computer");
    const go = make("button", "yes", "Add");
    go.type = "submit";
    const msg = make("p", "bad");
    form.append(address, code, go, msg);
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      go.disabled = true;
      msg.textContent = "";
      try {
        const place = await S.places.add(address.value, code.value, navigator.userAgent.includes("iPhone") ? "iPhone" : "Phone");
        closeMenu();
        S.places.go(place.id);
      } catch (err) {
        msg.textContent = err.message;
        go.disabled = false;
      }
    });
    setTimeout(() => address.focus(), 0);
    return form;
  };
  const openPlaces = () => {
    if (!menu) return;
    if (!menu.hidden && menu.classList.contains("places")) {
      closeMenu();
      return;
    }
    closeMenu();
    menu.className = "places";
    placeMenu();
    menu.hidden = false;
    const r = link.getBoundingClientRect();
    const width = menu.offsetWidth;
    menu.style.bottom = "";
    menu.style.top = r.bottom + 6 + "px";
    menu.style.left = Math.max(8, Math.min(r.right - width, window.innerWidth - width - 8)) + "px";
  };

  // 6. After a catch-up or a switch: the settings of that computer.
  window.remoteSwitched = (got) => {
    if (!got || typeof got !== "object") return;
    if (Array.isArray(got.models)) groups = got.models;
    folders = Array.isArray(got.folders) ? got.folders : [];
    shelf = got.shelf && typeof got.shelf === "object" ? got.shelf : {};
    claudeKey = !!got.claudeKey;
    const redraw = () => {
      for (const v of all()) drawPicks(v);
      drawChats();
    };
    redraw();
    S.models().then((list) => {
      if (Array.isArray(list)) groups = list;
      redraw();
    }, () => {});
  };

  // 7. The service worker, only where the browser allows one.
  if (secure && "serviceWorker" in navigator) navigator.serviceWorker.register("/sw.js").catch(() => {});

  // 8. Voice typing needs a secure page.
  if (!secure) {
    document.addEventListener("click", (e) => {
      const mic = e.target instanceof Element ? e.target.closest(".mic") : null;
      if (!mic) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      const pane = mic.closest(".pane");
      const v = (pane && all().find((x) => x.el === pane)) || view;
      note("Voice typing on this device needs the https address. On that computer, open Devices and use the https address it shows.", v);
    }, true);
  }

  // 9. No keyboard by itself on a phone: the page puts the focus in the box once its chats come, so for
  // the first seconds any focus the user did not ask for is taken away again.
  if (window.matchMedia("(max-width: 760px)").matches) {
    let touched = false;
    const own = () => (touched = true);
    const blur = () => {
      const el = document.activeElement;
      if (!touched && el && el !== body) el.blur();
    };
    document.addEventListener("pointerdown", own, { capture: true, once: true });
    document.addEventListener("keydown", own, { capture: true, once: true });
    document.addEventListener("focusin", blur, true);
    setTimeout(() => document.removeEventListener("focusin", blur, true), 5000);
    blur();
  }
})();
