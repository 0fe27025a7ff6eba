// What the Buzz bar and bubble pages share: their one way to the backend (a command by name with a JSON
// object, and the events meant for this window) and their clock. Everything goes through this object
// at the moment it is used, so a test can put stand-ins in its place and step the time itself.
(() => {
  const shell = window.__CORVELLA_INTERNALS__;
  const missing = () => Promise.reject(new Error("Corvella's backend is not there"));
  window.BuzzPage = {
    // A failure comes back as an Error carrying the backend's sentence unchanged.
    call: (cmd, args = {}) =>
      shell
        ? shell.invoke(cmd, args).then(undefined, (reason) => {
          throw new Error(typeof reason === "string" ? reason : reason && reason.message ? reason.message : String(reason));
        })
        : missing(),
    // News addressed to this window or to every window; fn gets the payload.
    hear: (event, fn) => (shell ? shell.listen(event, (e) => fn(e.payload), { target: shell.label }) : missing()).catch(() => {}),
    now: () => Date.now(),
    later: (fn, ms) => setTimeout(fn, ms),
    cancel: (timer) => clearTimeout(timer),
    frame: (fn) => requestAnimationFrame(fn),
    // The window's shape, [x, y, w, h] boxes in CSS pixels; straight to the backend, as it follows the
    // drawing and not the page's state.
    shape: (boxes) => (shell ? shell.invoke("bubble_boxes", { boxes }) : missing()).catch(() => {}),
    // Without a compositor a window shows only its shape, which is made of rectangles: these cover a
    // rounded box, and a circle's outline between two radii, with rows of one pixel where they curve.
    rounded: (x, y, w, h, r) => {
      r = Math.max(0, Math.min(r, w / 2, h / 2));
      const rows = Math.ceil(r);
      const out = [];
      for (let i = 0; i < rows; i++) {
        const dy = r - (i + 0.5);
        const inset = dy > 0 ? r - Math.sqrt(r * r - dy * dy) : 0;
        out.push([x + inset, y + i, w - 2 * inset, 1], [x + inset, y + h - 1 - i, w - 2 * inset, 1]);
      }
      if (h > 2 * rows) out.push([x, y + rows, w, h - 2 * rows]);
      return out;
    },
    ring: (cx, cy, outer, inner) => {
      const out = [];
      for (let j = -Math.ceil(outer); j < Math.ceil(outer); j++) {
        const yc = j + 0.5;
        if (Math.abs(yc) >= outer) continue;
        const xo = Math.sqrt(outer * outer - yc * yc);
        if (Math.abs(yc) < inner) {
          const xi = Math.sqrt(inner * inner - yc * yc);
          out.push([cx - xo, cy + j, xo - xi, 1], [cx + xi, cy + j, xo - xi, 1]);
        } else out.push([cx - xo, cy + j, 2 * xo, 1]);
      }
      return out;
    },
  };
})();
