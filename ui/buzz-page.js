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
  };
})();
