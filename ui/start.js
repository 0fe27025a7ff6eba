// Greets the user by name in the header until the full main page takes over.
(() => {
  if (!window.corvella) return;
  window.corvella.profile().then(({ name }) => {
    const who = document.createElement("span");
    who.className = "who";
    who.textContent = name;
    document.getElementById("top").append(who);
  }, (e) => console.error(e));
})();
