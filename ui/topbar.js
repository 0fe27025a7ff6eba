// The middle of the title bar: the current chat's title, which a click turns into a rename field.
(() => {
  // Marks of the message's own formatting say nothing as a title.
  const MARKS = /[`*_#>[\]]/g;
  let renaming = false;

  function titleOf(chat) {
    if (!chat) return "";
    if (typeof chat.title === "string" && chat.title) return chat.title;
    const pane = Array.isArray(chat.panes) ? chat.panes[0] : null;
    const first = pane && Array.isArray(pane.messages)
      ? pane.messages.find((m) => m && m.role === "user" && typeof m.text === "string" && m.text)
      : null;
    if (!first) return "";
    const words = first.text.replace(MARKS, " ").replace(/\s+/g, " ").trim();
    return words ? words.split(" ").slice(0, 6).join(" ") : "";
  }

  function button() {
    const mid = $("hmid");
    if (!mid) return null;
    let b = mid.querySelector("button.ttl");
    if (!b) {
      b = make("button", "ttl");
      b.type = "button";
      b.hidden = true;
      b.addEventListener("click", (e) => {
        e.stopPropagation();
        rename();
      });
      mid.append(b);
    }
    return b;
  }

  function sync() {
    if (renaming) return;
    const b = button();
    if (!b) return;
    const t = admin || !view ? "" : titleOf(view.chat);
    if (b.textContent !== t) b.textContent = t;
    b.hidden = !t;
    b.title = t ? `${t}\nClick to rename` : "";
    b.setAttribute("aria-label", t ? `Chat title: ${t}. Click to rename` : "");
  }

  function rename() {
    if (renaming || admin || !view || !view.chat) return;
    const chat = view.chat;
    const b = button();
    const mid = $("hmid");
    if (!b || !mid) return;
    renaming = true;
    b.hidden = true;
    const field = make("input", "ttl-edit");
    field.type = "text";
    field.maxLength = 100;
    field.value = titleOf(chat).slice(0, 100);
    field.setAttribute("aria-label", "New name");
    let ended = false;
    const end = (keep) => {
      if (ended) return;
      ended = true;
      const t = field.value.trim().replace(/\s+/g, " ");
      renaming = false;
      field.remove();
      if (keep && t && t !== chat.title) setTitle(chat, t);
      drawChats();
      sync();
    };
    field.addEventListener("keydown", (e) => {
      // The page's own keys (Escape closes menus, Ctrl+N, ...) must not act while the user names a chat.
      e.stopPropagation();
      if (e.key === "Enter") {
        e.preventDefault();
        end(true);
      } else if (e.key === "Escape") {
        e.preventDefault();
        end(false);
      }
    });
    field.addEventListener("blur", () => end(true));
    field.addEventListener("click", (e) => e.stopPropagation());
    mid.append(field);
    field.focus();
    field.select();
  }

  window.Topbar = { sync, titleOf };
  sync();
})();
