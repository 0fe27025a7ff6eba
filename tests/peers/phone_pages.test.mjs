// The phone in a browser: headless Chromium inside the namespace of a corvella-cmd --session (tailnet.mjs),
// against the network server's pages and socket. At 127.0.0.1 the page is a secure one (the service
// worker runs); at 100.64.0.1 it is not.
import assert from "node:assert/strict";
import { test } from "node:test";
import { chromium, startPhone } from "./phone_browser.mjs";
import { startTailnet, tailnetMissing } from "./tailnet.mjs";

const skip = tailnetMissing || (!chromium && "chromium is not installed");

const pick = { kind: "claude", model: "claude-haiku-5-5", level: "low", fast: false };
const chat = (id, title, question, reply) => ({ id, title, folder: null, panes: [{ id: `${id}-p`, pick, messages: [
  { role: "user", text: question }, { role: "assistant", text: reply, who: "Haiku", secs: 2 }] }] });
const seeded = [chat("c1", "Garden plans", "What grows in shade?", "Ferns and hostas do well in shade."),
  chat("c2", "Bread", "How long to proof?", "About an hour at room temperature.")];

const pill = "document.querySelector('.pc-link')?.textContent";
const titles = "[...document.querySelectorAll('#chats .rtitle')].map((t) => t.textContent)";

test("a phone pairs by the typed code, shows and opens the PC's chats, keeps its files offline and learns it was removed",
  { skip }, async () => {
    const net = await startTailnet("phone-a", ["desk"]);
    const [pc] = net.nodes;
    const phone = await startPhone(pc.session.pid);
    try {
      const saved = await pc.session.call("save", { chats: seeded, last: null, trio: null });
      assert.ok(!saved.error, JSON.stringify(saved));
      const code = (await pc.session.call("remote_code")).ok;

      await phone.go("http://127.0.0.1:8797/");
      await phone.until("location.pathname === '/pair' && document.activeElement?.id === 'code'", "the landing on /pair");
      assert.equal(await phone.eval("document.getElementById('name').value"), "My device");
      assert.match(await phone.eval("document.getElementById('how').textContent"), /^This link is plain http/);
      // Five digits are refused on the page; the sixth makes the code.
      await phone.type(code.digits.slice(0, 5));
      await phone.eval("document.getElementById('f').requestSubmit()");
      assert.equal(await phone.eval("document.getElementById('msg').textContent"), "The code has 6 digits.");
      await phone.type(code.digits.slice(5));
      await phone.eval("document.getElementById('f').requestSubmit()");

      await phone.until(`location.pathname === '/' && /^Connected to desk/.test(${pill})`, "the phone page, connected");
      assert.ok(await phone.eval("document.body.classList.contains('far')"));
      await phone.until(`JSON.stringify(${titles}) === '["Garden plans","Bread"]'`, "the PC's chats in the list");
      const paired = pc.devices().peers.find((p) => p.kind === "browser");
      assert.equal(paired.name, "My device");
      assert.equal(await phone.eval("document.cookie"), "", "the device cookie is out of the page's reach");
      assert.equal(await phone.eval("typeof window.__CORVELLA_INTERNALS__"), "undefined");

      // The account button names this computer's user, as the main window does.
      const user = (await pc.session.call("profile")).ok.name;
      const shown = user.charAt(0).toUpperCase() + user.slice(1);
      await phone.until(`document.querySelector("#me span:not(.av)").textContent === ${JSON.stringify(shown)}`,
        "the user's name on the account button");
      // At a phone's width the chat has the screen, nothing scrolls sideways, and the list waits behind
      // the drawer's button.
      const layout = JSON.parse(await phone.eval(`JSON.stringify({
        main: document.querySelector("main").getBoundingClientRect().width,
        wide: document.documentElement.scrollWidth - innerWidth,
        list: document.querySelector("aside").getBoundingClientRect().right,
        button: document.querySelector(".drawer-btn").getBoundingClientRect().width })`));
      assert.ok(layout.main >= 350 && layout.wide <= 0 && layout.list <= 0 && layout.button > 0, JSON.stringify(layout));
      // The drawer opens from the header; a chat picked there closes it and shows the PC's messages.
      await phone.eval("document.querySelector('.drawer-btn').click()");
      assert.ok(await phone.eval("document.body.classList.contains('drawer')"));
      await phone.eval("[...document.querySelectorAll('#chats .row')].find((r) => r.textContent.includes('Garden')).click()");
      assert.ok(!(await phone.eval("document.body.classList.contains('drawer')")));
      await phone.until("[...document.querySelectorAll('.pane')].some((p) => p.textContent.includes('Ferns and hostas'))",
        "the opened chat's answer");
      // PC-only members fail at once with their texts.
      assert.equal(await phone.eval("corvella.usage().then(() => '', (e) => e.message)"),
        "Only on the computer. Keys, limits and these settings never leave your computer.");
      assert.equal(await phone.eval("corvella.ask().then(() => '', (e) => e.message)"), "Answers run on the computer.");

      // The keys page is replaced by a note.
      await phone.eval("document.getElementById('usage').click()");
      await phone.until("document.getElementById('admin').textContent.includes('Only on the computer.')", "the keys page's note");

      // A secure page: the worker takes the page, and keeps only plain page files.
      await phone.until("navigator.serviceWorker?.controller", "the service worker's control", 20000);
      await phone.eval("location.reload()");
      await phone.until(`/^Connected to/.test(${pill})`, "the reloaded page, connected");
      await phone.eval("fetch('/ping').then((r) => r.status)");
      await phone.eval("fetch('/app.js?x=1').then((r) => r.status)");
      const cached = await phone.until(`caches.open('corvella-shell-1').then((c) => c.keys())
        .then((k) => k.map((r) => new URL(r.url).pathname + new URL(r.url).search)).then((k) => k.includes('/app.js') && k)`,
      "the cached page files");
      assert.ok(cached.includes("/") && cached.includes("/remote-bridge.js"), JSON.stringify(cached));
      for (const never of ["/ws", "/ping", "/pair", "/app.js?x=1"]) assert.ok(!cached.includes(never), never);

      // Removed on the PC: the pill says so and offers pairing again; no more tries.
      assert.equal((await pc.session.call("remote_forget", { id: paired.id })).ok !== undefined, true);
      await phone.until(`/^This device was removed on desk Pair again$/.test(${pill})`, "the removed state");
      assert.equal(await phone.eval("document.querySelector('.pc-link a').getAttribute('href')"), "/pair");
      assert.ok(await phone.eval("document.querySelector('.pc-link').classList.contains('bad')"));

      // The computer off: the page files come from the worker's cache, the socket's and ping's never do.
      assert.equal((await pc.session.call("remote_set", { on: false })).ok?.serving, false);
      assert.equal(await phone.eval("fetch('/app.js').then((r) => r.status, () => 'failed')"), 200);
      assert.equal(await phone.eval("fetch('/ping').then((r) => r.status, () => 'failed')"), "failed");
      assert.equal(await phone.eval("fetch('/app.js?x=1').then((r) => r.status, () => 'failed')"), "failed");
    } finally {
      await phone.close();
      await net.end();
    }
  });

test("the pairing link's fragments, the page at the Tailscale address outside a secure context, and another computer's address",
  { skip }, async () => {
    const net = await startTailnet("phone-b", ["desk"]);
    const [pc] = net.nodes;
    const phone = await startPhone(pc.session.pid);
    try {
      // The code's call starts the server.
      const code = (await pc.session.call("remote_code")).ok;
      const pairAt = "http://100.64.0.1:8797/pair";
      const field = "document.getElementById('code').value";
      await phone.go(`${pairAt}#ticket=AB12`);
      assert.equal(await phone.eval(field), "12", "upper-case hex is no ticket");
      await phone.go(`${pairAt}#ticket=ab12`);
      await phone.until("!document.getElementById('f').hidden && document.getElementById('msg').textContent !== 'Opening…'",
        "the ticket's refusal");
      assert.equal(await phone.eval(field), "");
      assert.equal(await phone.eval("document.getElementById('msg').textContent"),
        "That link ran out. Press Open again in Corvella.");

      // The QR code's link: the digits come filled in, the address loses its fragment, the name gets the focus.
      assert.equal(code.url, `https://desk.tail1.ts.net:8443/pair#${code.digits}`);
      await phone.go(`${pairAt}#${code.digits.slice(0, 2)}-${code.digits.slice(2, 4)}-${code.digits.slice(4)}`);
      assert.equal(await phone.eval(field), code.digits);
      assert.equal(await phone.eval("location.href"), pairAt);
      assert.equal(await phone.eval("document.activeElement.id"), "name");
      await phone.eval("document.getElementById('f').requestSubmit()");
      await phone.until(`location.pathname === '/' && /^Connected to desk/.test(${pill})`, "the phone page at 100.64.0.1");

      assert.equal(await phone.eval("isSecureContext"), false);
      assert.equal(await phone.eval("'serviceWorker' in navigator"), false);
      assert.equal(await phone.eval("(document.querySelector('.pc-link').dataset.tip || document.querySelector('.pc-link').title)"),
        "Encrypted by Tailscale (WireGuard). Click to switch computers.");

      // Voice typing needs a secure page: the microphone only says so.
      await phone.until("document.querySelector('.pane .mic')", "the microphone button");
      await phone.eval("document.querySelector('.pane .mic').click()");
      await phone.until("document.querySelector('.pane').textContent.includes('Voice typing on this device needs the https address.')",
        "the microphone's note");

      // Files of the device: an over-large picture and a text file with a zero byte are refused on the device.
      const read = await phone.eval(`corvella.dropped([new File([new Uint8Array(9000000)], "big.png", { type: "image/png" }),
        new File([new Uint8Array([104, 0, 105])], "odd.txt", { type: "text/plain" }), new File(["héllo"], "ok.txt")])`);
      assert.deepEqual(read, [{ problem: "big.png is over 8 MB" }, { problem: "odd.txt is not a text file or a picture" },
        { name: "ok.txt", text: "héllo" }]);

      // The switcher lists this computer; adding one by an address the page's policy does not name is
      // blocked before anything is sent, and nothing is stored.
      await phone.eval("document.querySelector('.pc-link').click()");
      await phone.until("document.getElementById('menu').classList.contains('places') && " +
        "document.getElementById('menu').textContent.includes('On · 100.64.0.1:8797')", "the switcher with this computer on");
      const fresh = (await pc.session.call("remote_code")).ok;
      await phone.eval("document.addEventListener('securitypolicyviolation', (e) => (window.blocked = e.blockedURI))");
      assert.equal(await phone.eval(`corvella.places.add('100.64.0.2:8797', '${fresh.digits}', 'Phone').then(() => '', (e) => e.message)`),
        "That computer is not answering. Is Corvella open there, with its switch on the Devices page on?");
      assert.match(await phone.until("window.blocked", "the policy's refusal"), /^http:\/\/100\.64\.0\.2:8797/);
      assert.equal(await phone.eval("localStorage.getItem('places')"), null);
      // The page's own computer by its address: paired with a token of its own, stored once however often.
      const added = await phone.eval(`corvella.places.add(' 100.64.0.1:8797/ ', '${fresh.digits}', 'Phone')`);
      assert.equal(added.base, "http://100.64.0.1:8797");
      assert.match(added.token, /^[0-9a-f]{64}$/);
      const again = (await pc.session.call("remote_code")).ok;
      await phone.eval(`corvella.places.add('http://100.64.0.1:8797', '${again.digits}', 'Phone')`);
      const stored = JSON.parse(await phone.eval("localStorage.getItem('places')"));
      assert.equal(stored.length, 1);
      assert.notEqual(stored[0].id, added.id);
      // Switching to it opens the socket with the token, and the page catches up.
      await phone.eval(`corvella.places.go('${stored[0].id}')`);
      await phone.until(`/^Connected to desk/.test(${pill})`, "the switch to the added place");
      assert.equal(await phone.eval("corvella.places.now()"), stored[0].id);
      {
        await phone.eval("localStorage.setItem('places', 'not json')");
        assert.deepEqual(await phone.eval("corvella.places.list().map((p) => p.id)"), ["here"]);
      }
    } finally {
      await phone.close();
      await net.end();
    }
  });

test("a question asked on the phone goes to the PC to run, and the phone follows the PC's copy of the answer", { skip },
  async () => {
    const net = await startTailnet("phone-c", ["desk"]);
    const [pc] = net.nodes;
    const phone = await startPhone(pc.session.pid);
    try {
      await pc.session.call("save", { chats: seeded, last: null, trio: null });
      const code = (await pc.session.call("remote_code")).ok;
      await phone.go(`http://127.0.0.1:8797/pair#${code.digits}`);
      await phone.eval("document.getElementById('f').requestSubmit()");
      await phone.until(`/^Connected to/.test(${pill}) && ${titles}.length === 2`, "the phone page with the chats");
      await phone.eval("[...document.querySelectorAll('#chats .row')].find((r) => r.textContent.includes('Garden')).click()");
      await phone.until("view?.chat?.id === 'c1'", "the chat open on the phone");

      const from = pc.session.lines.length;
      await phone.eval("view.text.value = 'And in full sun?'; send(view)");
      const run = await pc.session.find((l) => l.event === "remote" && l.payload.what === "run", "the run on the PC", { from });
      assert.deepEqual(run.payload, { what: "run", chat: "c1", useKey: false });
      const handed = pc.session.lines.slice(from).find((l) => l.event === "remote-chats");
      assert.equal(handed.payload.chats[0].panes[0].messages.at(-1).text, "And in full sun?");
      assert.equal(await phone.eval("corvella.ask().then(() => '', (e) => e.message)"), "Answers run on the computer.");

      // The PC's window writes the answer: each delta comes to the phone as a push.
      const t0 = Date.now();
      const asked = handed.payload.chats[0];
      const writing = (text, extra = {}) => {
        const c = structuredClone(asked);
        c.panes[0].messages.push({ role: "assistant", text, who: "Haiku", ...extra });
        return c;
      };
      const shownText = "view.chat.panes[0].messages.at(-1).text";
      await pc.session.call("remote_sync", { delta: { chats: [writing("Sun lovers: ", { status: "Thinking" })], live: [["c1-p", t0]] } });
      await phone.until(`busy['c1-p']?.mirror && ${shownText} === 'Sun lovers: '`, "the answer shown as being written");
      assert.equal(await phone.eval("busy['c1-p'].t0"), t0);
      assert.equal(await phone.eval("view.pin.text"), "And in full sun?");
      // A shorter copy does not replace what the phone already shows; a longer one does.
      await pc.session.call("remote_sync", { delta: { chats: [writing("Sun")], live: [["c1-p", t0]] } });
      await pc.session.call("remote_sync", { delta: { order: ["c2", "c1"] } });
      await phone.until(`${titles}[0] === 'Bread'`, "the later delta");
      assert.equal(await phone.eval(shownText), "Sun lovers: ");
      await pc.session.call("remote_sync", { delta: { chats: [writing("Sun lovers: lavender and thyme.")], live: [["c1-p", t0]] } });
      await phone.until(`${shownText} === 'Sun lovers: lavender and thyme.'`, "the longer copy");
      // The end: the answer is no longer live, and the phone stops showing it as written.
      await pc.session.call("remote_sync", { delta: { chats: [writing("Sun lovers: lavender and thyme.", { secs: 3 })], live: [] } });
      await phone.until("!busy['c1-p'] && view.chat.panes[0].messages.at(-1).secs === 3", "the end of the answer");
      assert.ok((await phone.eval("document.querySelector('.pane').textContent")).includes("lavender and thyme"));
      // Following the PC's answer sent nothing back from the phone.
      assert.equal(pc.session.lines.slice(from).filter((l) => l.event === "remote-chats").length, 1);

      // The switch off and on again: a call made meanwhile waits for the new connection, which catches up once.
      await phone.eval("window.fulls = 0; corvella.onSync((d) => { if (d.full) window.fulls++; })");
      // Also a call made as the computer's goodbye is read, while its connection is still open.
      await phone.eval(`{ const shown = window.remoteLink; window.remoteLink = (state, place) => { shown(state, place);
        if (state === 'off' && !window.atBye) window.atBye = corvella.models().then(() => 'answered', (e) => e.message); }; }`);
      assert.equal((await pc.session.call("remote_set", { on: false })).ok?.serving, false);
      await phone.until(`/^(Remote control is off on|Not answering:) desk$/.test(${pill})`, "the switch's end");
      await phone.eval("window.waited = corvella.models().then(() => 'answered', (e) => e.message); null");
      assert.equal((await pc.session.call("remote_set", { on: true })).ok?.serving, true);
      await phone.until(`/^Connected to desk$/.test(${pill})`, "the reconnection", 20000);
      assert.equal(await phone.eval("window.waited"), "answered");
      assert.equal(await phone.eval("window.atBye"), "answered");
      await phone.until("window.fulls === 1", "the catch-up");
      // The list is the PC's again: with no window on the PC to save what the phone sent, the saved one.
      assert.deepEqual(await phone.eval(titles), ["Garden plans", "Bread"]);
      assert.equal(await phone.eval("view.chat.panes[0].messages.at(-1).text"), "Ferns and hostas do well in shade.");
    } finally {
      await phone.close();
      await net.end();
    }
  });

test("a paired computer's ticket pairs the page without the form, and that computer's address is in the page's policy",
  { skip }, async () => {
    const net = await startTailnet("phone-d", ["desk"]);
    const [pc] = net.nodes;
    const phone = await startPhone(pc.session.pid);
    try {
      // A computer pairs by the code over the Tailscale address, and may use remote control here; it calls
      // this computer with the token the pairing gave it.
      const token = "5".repeat(64);
      let code = (await pc.session.call("remote_code")).ok;
      const post = (url, body, more = []) => JSON.parse(pc.curl(["-X", "POST", url, "-H", "content-type: application/json",
        "--data", JSON.stringify(body), ...more]));
      const joined = post("http://100.64.0.1:8797/pair", { code: code.digits,
        computer: { id: "mini-1", name: "Mini", token, port: 8797, os: "linux", http: "http://100.64.0.3:8797" } });
      assert.ok(joined.token, JSON.stringify(joined));
      const mini = pc.devices().peers.find((p) => p.name === "Mini");
      assert.equal(mini.addr, "100.64.0.1:8797");
      assert.equal((await pc.session.call("remote_may", { id: mini.id, what: "remote", on: true })).ok, null);
      const issued = post("http://100.64.0.1:8797/ticket", {}, ["-H", `Authorization: Bearer ${joined.token}`]);
      assert.match(issued.ticket ?? "", /^[0-9a-f]{64}$/, JSON.stringify(issued));
      const { ticket } = issued;

      // Nothing is typed or pressed: the link alone pairs.
      await phone.go(`http://127.0.0.1:8797/pair#ticket=${ticket}`);
      await phone.until(`location.pathname === '/' && /^Connected to desk/.test(${pill})`, "the page paired by the ticket");
      const policy = await phone.eval("fetch('/').then((r) => r.headers.get('content-security-policy'))");
      // Exact origins only: this computer's own and the page the paired computer told, no wildcard port.
      assert.ok(policy.includes(" http://100.64.0.1:8797 ws://100.64.0.1:8797"), policy);
      assert.ok(policy.includes(" http://100.64.0.3:8797 ws://100.64.0.3:8797"), policy);
      assert.ok(!policy.includes("http://100.64.0.2") && !policy.includes(":*"), policy);
      // So the page may add that computer by its 100.x address.
      code = (await pc.session.call("remote_code")).ok;
      const added = await phone.eval(`corvella.places.add('100.64.0.1:8797', '${code.digits}', 'Phone')`);
      assert.match(added.token, /^[0-9a-f]{64}$/);
      assert.equal(await phone.eval("document.documentElement.outerHTML.includes(JSON.parse(localStorage.getItem('places'))[0].token)"),
        false, "the token is not in the page's text");
    } finally {
      await phone.close();
      await net.end();
    }
  });
