// The page's own hover tips. Every title in the page becomes a data-tip, so the system's tooltip never
// shows; one tip element follows the pointer's or the keyboard's element.
(() => {
  if (window.__corvellaTips) return;
  window.__corvellaTips = true;
  const WAIT = 350;
  const GAP = 8;
  const EDGE = 6;
  const QUICK = 250;

  const tip = document.createElement("div");
  tip.id = "corvella-tip";
  tip.setAttribute("role", "tooltip");
  tip.setAttribute("aria-hidden", "true");
  tip.hidden = true;
  let current = null;
  let timer = 0;
  let hiddenAt = 0;
  // Where the pointer was last seen. When the page moves under a pointer that stays put (a menu closes, a
  // list is drawn again), WebKit tells of the element now under it at the same place: that is no hover, and
  // its tip (`still`) waits for the pointer to move.
  let still = null;
  let px = NaN;
  let py = NaN;
  const moved = (e) => {
    const real = e.clientX !== px || e.clientY !== py;
    px = e.clientX;
    py = e.clientY;
    return real;
  };

  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()) ||
    (el.textContent || "").trim() !== "";
  const label = (el, text) => {
    if (el.hasAttribute("aria-label") || el.hasAttribute("aria-labelledby") || ownText(el)) return;
    el.setAttribute("aria-label", text.split("\n")[0]);
  };

  function take(el) {
    if (el.namespaceURI === "http://www.w3.org/2000/svg" && el.localName === "title") {
      // An SVG's own title would show the system's tooltip too: its parent carries the tip instead.
      const text = el.textContent.trim();
      const parent = el.parentElement;
      el.remove();
      if (!parent || !text) return;
      parent.setAttribute("data-tip", text);
      if (parent.localName !== "svg") label(parent, text);
      return;
    }
    if (!el.hasAttribute || !el.hasAttribute("title")) return;
    const text = el.getAttribute("title");
    el.removeAttribute("title");
    if (!text) return;
    el.setAttribute("data-tip", text);
    label(el, text);
    if (el === current) show(el);
  }

  function scan(root) {
    if (root.nodeType !== Node.ELEMENT_NODE) return;
    take(root);
    for (const el of root.querySelectorAll("[title], svg title")) take(el);
  }

  function place(el) {
    tip.textContent = el.getAttribute("data-tip") || "";
    tip.hidden = false;
    const r = el.getBoundingClientRect();
    const w = tip.offsetWidth;
    const h = tip.offsetHeight;
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    const left = Math.max(EDGE, Math.min(vw - EDGE - w, r.left + r.width / 2 - w / 2));
    let top = r.top - GAP - h;
    let side = "above";
    if (top < EDGE) {
      side = "below";
      top = r.bottom + GAP;
      if (top + h > vh - EDGE) top = Math.max(EDGE, vh - EDGE - h);
    }
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
    tip.dataset.side = side;
    tip.classList.add("on");
  }

  function show(el) {
    clearTimeout(timer);
    current = el;
    place(el);
  }

  function hide() {
    clearTimeout(timer);
    if (current) hiddenAt = Date.now();
    current = null;
    tip.classList.remove("on");
    tip.hidden = true;
  }

  const owner = (t) => (t && t.closest ? t.closest("[data-tip]") : null);

  function enter(el) {
    const quick = current || Date.now() - hiddenAt < QUICK;
    hide();
    if (quick) show(el);
    else {
      timer = setTimeout(() => {
        if (el.isConnected) show(el);
      }, WAIT);
    }
  }

  document.addEventListener("pointerover", (e) => {
    const real = moved(e);
    const el = owner(e.target);
    still = real ? null : el;
    if (el === current) return;
    if (!el || !real) {
      hide();
      return;
    }
    enter(el);
  }, true);
  document.addEventListener("pointermove", (e) => {
    if (!moved(e) || !still) return;
    const el = owner(e.target);
    if (el === still) enter(el);
    still = null;
  }, true);
  document.documentElement.addEventListener("pointerleave", hide);
  document.addEventListener("pointerout", (e) => {
    if (!e.relatedTarget) hide();
  });
  document.addEventListener("focusin", (e) => {
    const el = owner(e.target);
    if (el && e.target.matches(":focus-visible")) show(el);
  });
  document.addEventListener("focusout", () => {
    if (current) hide();
  });
  for (const ev of ["pointerdown", "mousedown", "wheel"]) document.addEventListener(ev, () => hide(), true);
  document.addEventListener("scroll", () => hide(), true);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") hide();
  }, true);
  window.addEventListener("blur", hide);
  window.addEventListener("resize", hide);

  new MutationObserver((changes) => {
    for (const c of changes) {
      if (c.type === "attributes") take(c.target);
      else for (const n of c.addedNodes) scan(n);
      if (current && !current.isConnected) hide();
      else if (current && c.type === "attributes" && c.attributeName === "data-tip" && c.target === current) place(current);
    }
  }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ["title", "data-tip"] });

  const start = () => {
    if (!tip.isConnected) document.body.append(tip);
    scan(document.body);
  };
  if (document.body) start();
  document.addEventListener("DOMContentLoaded", start);
  window.addEventListener("load", () => scan(document.body));
})();
