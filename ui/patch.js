// Puts a new drawing of an element in the place of the old one, keeping every part of the old drawing
// that did not change, so a selection or a code box's scroll position inside it survives a redraw.
window.patch = function patch(old, fresh, deep = 2) {
  const sameAttributes = (a, b) => {
    if (a.nodeType !== 1 || b.nodeType !== 1) return a.nodeType === b.nodeType;
    if (a.attributes.length !== b.attributes.length) return false;
    for (const attr of a.attributes) if (b.getAttribute(attr.name) !== attr.value) return false;
    return true;
  };
  if (old.nodeName !== fresh.nodeName || !sameAttributes(old, fresh)) {
    old.replaceWith(fresh);
    return;
  }
  const before = Array.from(old.childNodes);
  const now = Array.from(fresh.childNodes);
  now.forEach((child, i) => {
    const was = before[i];
    if (!was) old.appendChild(child);
    else if (patch.keep.has(child) && was.nodeName === child.nodeName && was.className === child.className) return;
    else if (was.isEqualNode(child)) return;
    else if (was.nodeType === 1 && child.nodeType === 1 && deep > 1) patch(was, child, deep - 1);
    else was.replaceWith(child);
  });
  for (let i = now.length; i < before.length; i++) before[i].remove();
};
// Stand-ins for parts that their owner keeps up to date itself: the old part at that place stays as it is.
window.patch.keep = new WeakSet();
