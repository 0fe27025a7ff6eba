// The pairing page: the code typed here (or carried by the QR code's link), or a one-time ticket from a
// paired computer, is posted to /pair; the answer's cookie then lets "/" in.
(() => {
  const $ = (id) => document.getElementById(id);
  const form = $("f");
  const code = $("code");
  const name = $("name");
  const go = $("go");
  const msg = $("msg");

  const hash = location.hash;
  const ticket = /^#ticket=[0-9a-f]+$/.test(hash) ? hash.slice(8) : "";
  code.value = ticket ? "" : hash.replace(/\D/g, "").slice(0, 6);
  history.replaceState(null, "", "/pair");

  const agent = navigator.userAgent;
  const guess = [["iPhone", "iPhone"], ["iPad", "iPad"], ["Android", "Android phone"], ["Mac", "Mac"], ["Windows", "Windows PC"]]
    .find(([word]) => agent.includes(word));
  name.value = guess ? guess[1] : "My device";

  $("how").textContent = location.protocol === "https:"
    ? "This link uses https inside your private Tailscale network. Nothing goes through the internet or anyone else's server."
    : "This link is plain http, but it only works inside Tailscale, which encrypts everything between your own devices " +
      "(WireGuard). Voice typing needs the https address.";

  // Resolves to the refusal's error text (or "" when it has none), or null when the computer did not answer.
  const post = async (body) => {
    let r;
    try {
      r = await fetch("/pair", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    } catch {
      return null;
    }
    if (r.ok) {
      location.replace("/");
      return undefined;
    }
    try {
      const answer = await r.json();
      return answer && typeof answer.error === "string" ? answer.error : "";
    } catch {
      return "";
    }
  };

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const digits = code.value.replace(/\D/g, "");
    if (digits.length !== 6) {
      msg.textContent = "The code has 6 digits.";
      return;
    }
    go.disabled = true;
    go.textContent = "Pairing…";
    msg.textContent = "";
    const refused = await post({ code: digits, name: name.value.trim() });
    if (refused === undefined) return;
    msg.textContent = refused === null ? "Your PC is not answering. Is Tailscale on, on both devices?"
      : refused || "That did not work. Try again.";
    go.disabled = false;
    go.textContent = "Pair";
  });

  if (ticket) {
    form.hidden = true;
    msg.textContent = "Opening…";
    post({ ticket }).then((refused) => {
      if (refused === undefined) return;
      msg.textContent = refused === null ? "That computer is not answering." : refused || "That did not work. Press Open again in Corvella.";
      form.hidden = false;
    });
  } else {
    (code.value.length === 6 ? name : code).focus();
  }
})();
