// Zoom: Ctrl and + or - make the whole window bigger or smaller in fixed steps, remembered per computer
// in local storage and applied by the backend to every window. Loaded in the page's head, so the window
// has its size when it first shows.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  const steps = [80, 90, 100, 110, 125, 150, 175, 200];
  const stored = () => {
    const n = Number(localStorage.getItem("zoom"));
    return steps.includes(n) ? n : 100;
  };
  // The phone uses its browser's own zoom.
  window.zoomNow = () => (shell ? stored() / 100 : 1);
  if (!shell) return;

  const apply = (z) => shell.invoke("zoom", { to: z / 100 }).catch(() => {});
  if (stored() !== 100) apply(stored());

  let pill = null;
  let hideTimer = 0;
  // Over the middle of the top bar, where the title is and no button; where that is narrower than the pill
  // (a narrow or much zoomed window), just under the top bar. The window's own middle would sit on the
  // buttons at the bar's left or right. It follows the bar in every frame while it shows, as the new zoom
  // lays the page out again a moment after the key.
  const place = () => {
    const bar = document.getElementById("top");
    const mid = document.getElementById("hmid");
    if (!pill || !bar || !mid || bar.offsetParent === null) return;
    const b = bar.getBoundingClientRect();
    const m = mid.getBoundingClientRect();
    const fits = m.width >= pill.offsetWidth + 8;
    pill.style.left = `${fits ? m.left + m.width / 2 : b.left + b.width / 2}px`;
    pill.style.top = `${fits ? b.top + Math.max(0, (b.height - pill.offsetHeight) / 2) : b.bottom + 8}px`;
  };
  let following = 0;
  const follow = () => {
    place();
    following = pill && pill.hidePopover && pill.matches(":popover-open") ? requestAnimationFrame(follow) : 0;
  };
  const show = (z) => {
    if (!pill) {
      pill = document.createElement("div");
      pill.id = "zoom-pill";
      pill.setAttribute("role", "status");
      pill.popover = "manual";
      document.body.appendChild(pill);
    }
    pill.textContent = z + "%";
    // Hidden and shown again, so that it comes to the top, over an open modal question as well.
    if (pill.hidePopover) {
      try { pill.hidePopover(); } catch (e) {}
      try { pill.showPopover(); } catch (e) {}
    }
    if (!following) follow();
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      if (pill.hidePopover) try { pill.hidePopover(); } catch (e) {}
    }, 1000);
  };

  const mac = /Mac/.test(navigator.platform);
  window.addEventListener(
    "keydown",
    (e) => {
      const mod = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
      if (!mod || e.altKey) return;
      const up = e.key === "+" || e.key === "=" || e.code === "NumpadAdd";
      const down = e.key === "-" || e.key === "_" || e.code === "NumpadSubtract";
      const reset = e.key === "0";
      if (!up && !down && !reset) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      const now = stored();
      const i = steps.indexOf(now);
      const next = reset ? 100 : up ? steps[Math.min(i + 1, steps.length - 1)] : steps[Math.max(i - 1, 0)];
      if (next !== now) {
        localStorage.setItem("zoom", String(next));
        apply(next);
      }
      show(next);
    },
    true,
  );
})();
