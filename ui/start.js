// Greets the user by name in the header until the full main page takes over.
(() => {
  if (!window.corvella) return;
  // Nothing to save yet: a close request ends the window at once.
  window.corvella.onClose(() => Promise.resolve());
  window.corvella.profile().then(({ name }) => {
    const who = document.createElement("span");
    who.className = "who";
    who.textContent = name;
    document.getElementById("top").append(who);
  }, (e) => console.error(e));
})();
