// The phone app's service worker: the page files are kept, so that the app opens while its computer is
// off and can switch to another one. The network is asked first; chats are never kept here.
const SHELL = "corvella-shell-1";

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));

const kept = (request) => {
  if (request.method !== "GET") return false;
  const url = new URL(request.url);
  return url.origin === self.location.origin && !url.search && !["/ws", "/ping", "/pair"].includes(url.pathname);
};

self.addEventListener("fetch", (e) => {
  if (!kept(e.request)) return;
  e.respondWith((async () => {
    try {
      const answer = await fetch(e.request);
      if (answer.ok && !answer.redirected && answer.type === "basic") {
        const copy = answer.clone();
        e.waitUntil(caches.open(SHELL).then((cache) => cache.put(e.request, copy)).catch(() => {}));
      }
      return answer;
    } catch {
      const stored = await caches.match(e.request, { cacheName: SHELL });
      return stored || Response.error();
    }
  })());
});
