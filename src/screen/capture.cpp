#include "screen/capture.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <functional>
#include <set>

#include "screen/image.h"
#include "screen/x11.h"

// Xlib's macros (None, Bool, Status...) stay below every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

namespace corvella::screen {

namespace {

constexpr const char* hidden_text = "The real screen is off in test runs";
const std::string needs_x11 = std::string("The screen could not be seen: ") + x11_needed;

using Connection = XConnection;

std::vector<Head> randr_monitors(Display* d, Window root) {
  std::vector<Head> heads;
  int events = 0, errs = 0;
  if (!XRRQueryExtension(d, &events, &errs)) return heads;
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n);
  for (int i = 0; list && i < n; ++i)
    heads.push_back({list[i].x, list[i].y, static_cast<std::uint32_t>(std::max(0, list[i].width)),
                     static_cast<std::uint32_t>(std::max(0, list[i].height)), list[i].primary != 0});
  if (list) XRRFreeMonitors(list);
  return heads;
}

// The heads from Xinerama, with RandR's primary flag where a monitor has the same rectangle; RandR's
// monitors where Xinerama is off.
std::vector<Head> list_heads(Display* d, Window root) {
  std::vector<Head> monitors = randr_monitors(d, root);
  std::vector<Head> heads;
  int n = 0;
  if (XineramaIsActive(d)) {
    XineramaScreenInfo* screens = XineramaQueryScreens(d, &n);
    for (int i = 0; screens && i < n; ++i) {
      Head h{screens[i].x_org, screens[i].y_org, static_cast<std::uint32_t>(std::max<int>(0, screens[i].width)),
             static_cast<std::uint32_t>(std::max<int>(0, screens[i].height)), false};
      for (const auto& m : monitors)
        if (m.primary && m.left == h.left && m.top == h.top && m.width == h.width && m.height == h.height)
          h.primary = true;
      heads.push_back(h);
    }
    if (screens) XFree(screens);
  }
  return heads.empty() ? monitors : heads;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255UL / max);
}

// The pixels of one grab while they are held: the X server's BGRX rows as they came, or, for any other
// layout, an RGBA copy.
struct Frame {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0, height = 0;
  bool bgrx = true;
};
using FrameUse = std::function<void(const Frame&)>;

bool plain_bgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
         image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

// Hands the image's pixels to `use`: as they are when they are BGRX, else through an RGBA copy.
void use_image(XImage* image, std::uint32_t w, std::uint32_t h, const FrameUse& use) {
  if (plain_bgrx(image)) {
    use(Frame{reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::size_t>(image->bytes_per_line), w,
              h, true});
    return;
  }
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  std::uint8_t* to = rgba.data();
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x, to += 4) {
      unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      to[0] = channel(p, image->red_mask);
      to[1] = channel(p, image->green_mask);
      to[2] = channel(p, image->blue_mask);
      to[3] = 255;
    }
  use(Frame{rgba.data(), std::size_t{w} * 4, w, h, false});
}

// The rectangle's pixels through shared memory; nothing when the server offers none or it fails.
bool shared_grab(Connection& c, Window root, const Head& head, const FrameUse& use) {
  Display* d = c.get();
  if (!XShmQueryExtension(d)) return false;
  int screen = DefaultScreen(d);
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                  ZPixmap, nullptr, &info, head.width, head.height);
  if (!image) return false;
  bool out = false;
  info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (info.shmid >= 0) {
    void* at = shmat(info.shmid, nullptr, 0);
    // Marked for removal at once: the segment goes with the last detach, also if this process dies.
    shmctl(info.shmid, IPC_RMID, nullptr);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat's failure is the address -1
    if (at != reinterpret_cast<void*>(-1)) {
      info.shmaddr = image->data = static_cast<char*>(at);
      info.readOnly = False;
      if (XShmAttach(d, &info) && !c.failed()) {
        if (XShmGetImage(d, root, image, head.left, head.top, AllPlanes) && !c.failed()) {
          use_image(image, head.width, head.height, use);
          out = true;
        }
        XShmDetach(d, &info);
        XSync(d, False);
      }
      shmdt(at);
    }
  }
  image->data = nullptr;
  XDestroyImage(image);
  return out;
}

bool plain_grab(Connection& c, Window root, const Head& head, const FrameUse& use) {
  XImage* image = XGetImage(c.get(), root, head.left, head.top, head.width, head.height, AllPlanes, ZPixmap);
  if (c.failed() || !image) {
    if (image) XDestroyImage(image);
    return false;
  }
  use_image(image, head.width, head.height, use);
  XDestroyImage(image);
  return true;
}

// A compositor paints a window's going within a frame; a window below without a ground of its own
// repaints what the going uncovered about as fast. Longer than this a picture does not wait.
constexpr auto repaint_wait = std::chrono::milliseconds(30);

struct HiddenSlot {
  std::mutex lock;
  HiddenWindows windows;
};
HiddenSlot& hidden_slot() {
  static HiddenSlot slot;
  return slot;
}

short clamp_short(long v) { return static_cast<short>(std::clamp<long>(v, -32768, 32767)); }

// Waits until what the windows covered has been painted again since request `from`, or for the longest
// wait. `left` is the region still to come, in root coordinates; the root window's damage tells.
void wait_for_repaint(Display* d, int damage_event, unsigned long from, Region left) {
  const auto end = std::chrono::steady_clock::now() + repaint_wait;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e{};
      XNextEvent(d, &e);
      // Damage of drawing done before the windows went says nothing of what came after.
      if (e.type != damage_event + XDamageNotify || e.xany.serial < from) continue;
      const auto* notice = reinterpret_cast<const XDamageNotifyEvent*>(&e);
      XRectangle area{notice->area.x, notice->area.y, notice->area.width, notice->area.height};
      Region painted = XCreateRegion();
      XUnionRectWithRegion(&area, painted, painted);
      XSubtractRegion(left, painted, left);
      XDestroyRegion(painted);
    }
    const auto now = std::chrono::steady_clock::now();
    if (XEmptyRegion(left) || now >= end) return;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
  }
}

// Whether a compositor draws the screen: it owns the screen's _NET_WM_CM_S selection.
bool compositor_runs(Display* d) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
}

// Our own windows leave the screen for the grab made while this lives, from the capture's own
// connection. Without a compositor each gets an empty bounding shape, and its saved shape back at the
// end. A compositor keeps drawing a window whose shape went (xcompmgr does), but it draws one of
// opacity 0 as nothing: there each window gets that opacity, and its own back at the end. Their shape
// lock is held throughout, so that no new shape comes in between to be undone.
class OutOfPicture {
 public:
  OutOfPicture(Connection& c, Window root) : c_(c) {
    HiddenWindows hidden;
    {
      std::lock_guard hold(hidden_slot().lock);
      hidden = hidden_slot().windows;
    }
    if (!hidden.ids) return;
    const auto ids = hidden.ids();
    Display* d = c.get();
    int shape_event = 0, shape_error = 0;
    if (ids.empty()) return;
    if (auto setup = hold_x_setup(); !XShapeQueryExtension(d, &shape_event, &shape_error)) return;
    if (hidden.shapes) hold_ = std::unique_lock(*hidden.shapes);
    composited_ = compositor_runs(d);
    opacity_ = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
    Region covered = XCreateRegion();
    for (unsigned long id : ids) save(id, root, covered);
    int damage_event = 0, damage_error = 0;
    const bool watch = !saved_.empty() && !XEmptyRegion(covered) && XDamageQueryExtension(d, &damage_event, &damage_error);
    Damage damage = watch ? XDamageCreate(d, root, XDamageReportRawRectangles) : 0;
    const unsigned long from = NextRequest(d);
    for (const auto& s : saved_) {
      if (composited_) {
        unsigned long none = 0;
        XChangeProperty(d, s.id, opacity_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&none), 1);
      } else {
        XShapeCombineRectangles(d, s.id, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      }
    }
    XSync(d, False);
    (void)c.failed();  // a window gone meanwhile
    if (watch) {
      wait_for_repaint(d, damage_event, from, covered);
      XDamageDestroy(d, damage);
      XSync(d, False);
      (void)c.failed();
    }
    XDestroyRegion(covered);
  }
  ~OutOfPicture() {
    if (saved_.empty()) return;
    Display* d = c_.get();
    for (auto& s : saved_) {
      if (composited_) {
        if (s.opacity)
          XChangeProperty(d, s.id, opacity_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&*s.opacity), 1);
        else
          XDeleteProperty(d, s.id, opacity_);
      } else if (s.shaped)
        XShapeCombineRectangles(d, s.id, ShapeBounding, 0, 0, s.rects.data(), static_cast<int>(s.rects.size()), ShapeSet,
                                s.ordering);
      else
        XShapeCombineMask(d, s.id, ShapeBounding, 0, 0, 0, ShapeSet);
    }
    XSync(d, False);
    (void)c_.failed();
  }
  OutOfPicture(const OutOfPicture&) = delete;
  OutOfPicture& operator=(const OutOfPicture&) = delete;

 private:
  struct Saved {
    Window id = 0;
    bool shaped = false;  // false: the window's own rectangle, no shape set
    std::vector<XRectangle> rects;
    int ordering = Unsorted;
    std::optional<unsigned long> opacity;  // its own _NET_WM_WINDOW_OPACITY, when it has one
  };

  // Keeps the window's bounding shape and adds what it shows on the screen to `covered`.
  void save(unsigned long id, Window root, Region covered) {
    Display* d = c_.get();
    XWindowAttributes a{};
    const bool described = XGetWindowAttributes(d, id, &a) != 0;
    if (c_.failed() || !described) return;
    Saved s{id};
    int bounding = 0, clip = 0, bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    XShapeQueryExtents(d, id, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
    s.shaped = bounding != 0;
    if (s.shaped) {
      int n = 0;
      XRectangle* rects = XShapeGetRectangles(d, id, ShapeBounding, &n, &s.ordering);
      if (rects) {
        s.rects.assign(rects, rects + n);
        XFree(rects);
      }
    }
    {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, id, opacity_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
          data && type == XA_CARDINAL && format == 32 && count == 1)
        s.opacity = *reinterpret_cast<unsigned long*>(data);
      if (data) XFree(data);
    }
    if (c_.failed()) return;
    if (a.map_state == IsViewable) {
      int rx = 0, ry = 0;
      Window child = 0;
      XTranslateCoordinates(d, id, root, 0, 0, &rx, &ry, &child);
      std::vector<XRectangle> shown = s.shaped ? s.rects : std::vector<XRectangle>{XRectangle{0, 0, static_cast<unsigned short>(a.width), static_cast<unsigned short>(a.height)}};
      for (auto r : shown) {
        r.x = clamp_short(long{r.x} + rx);
        r.y = clamp_short(long{r.y} + ry);
        XUnionRectWithRegion(&r, covered, covered);
      }
    }
    saved_.push_back(std::move(s));
  }

  Connection& c_;
  bool composited_ = false;
  Atom opacity_ = 0;
  std::unique_lock<std::mutex> hold_;
  std::vector<Saved> saved_;
};

std::string seen_failure(std::string_view reason) {
  return "The screen could not be seen: " + std::string(reason) + ".";
}

}  // namespace

void hide_from_pictures(HiddenWindows windows) {
  std::lock_guard hold(hidden_slot().lock);
  hidden_slot().windows = std::move(windows);
}

std::optional<Head> head_for_pointer(const std::vector<Head>& heads, std::int64_t x, std::int64_t y) {
  if (heads.empty()) return std::nullopt;
  for (const auto& h : heads)
    if (x >= h.left && y >= h.top && x < std::int64_t{h.left} + h.width && y < std::int64_t{h.top} + h.height)
      return h;
  for (const auto& h : heads)
    if (h.primary) return h;
  // With no primary set, which is usual on X11, the first head stands in for it.
  return heads.front();
}

namespace {

// The monitor under the pointer, its pixels handed to `use` while they are held; the rectangle grabbed.
Result<Head> grab_monitor(const FrameUse& use) {
  if (std::getenv("CORVELLA_HIDDEN")) return fail(hidden_text);
  if (!x11_session()) return fail(needs_x11);
  Connection c;
  if (!c.get()) return fail(needs_x11);
  Display* d = c.get();
  Window root = DefaultRootWindow(d);
  std::int64_t px = 0, py = 0;
  {
    Window root_back = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(d, root, &root_back, &child, &rx, &ry, &wx, &wy, &mask)) {
      px = rx;
      py = ry;
    }
  }
  auto head = head_for_pointer(list_heads(d, root), px, py);
  if (!head) return fail("No screen was found");
  if (head->width == 0 || head->height == 0) return fail(seen_failure("the screen has no pixels"));
  // A head that reaches past the root window would fail the whole grab: only what is on the root counts.
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, root, &attrs)) return fail(seen_failure("the X server did not describe the screen"));
  std::int64_t right = std::min<std::int64_t>(std::int64_t{head->left} + head->width, attrs.width);
  std::int64_t bottom = std::min<std::int64_t>(std::int64_t{head->top} + head->height, attrs.height);
  Head grab{std::max(0, head->left), std::max(0, head->top), 0, 0, head->primary};
  if (right <= grab.left || bottom <= grab.top) return fail(seen_failure("the screen lies outside the desktop"));
  grab.width = static_cast<std::uint32_t>(right - grab.left);
  grab.height = static_cast<std::uint32_t>(bottom - grab.top);
  OutOfPicture out_of_picture(c, root);
  if (!shared_grab(c, root, grab, use) && !plain_grab(c, root, grab, use))
    return fail(seen_failure("the X server did not give the pixels"));
  return grab;
}

// What a model is shown of the capture, kept as the pane's last look unless it is unchanged.
LookResult keep_look(std::string_view pane, Picture shown, ScreenView view, bool again) {
  LookResult out;
  Picture thumb = grey_thumbnail(shown);
  with_pane_entry(pane, [&](PaneScreen& e) {
    const auto& last = e.last_look;
    // Another monitor that happens to look the same is a new picture: the old view would map onto the
    // wrong one.
    if (!again && last && last->whole_picture && last->view == view && same_screen(last->thumbnail, thumb)) {
      out.kind = LookResult::Kind::unchanged;
      return;
    }
    auto jpeg = jpeg_of(shown);
    if (!jpeg) {
      out.failure = std::move(jpeg.error());
      return;
    }
    out = LookResult{LookResult::Kind::picture, std::move(*jpeg), view.picture_width, view.picture_height, {}};
    e.last_look = LastLook{std::move(thumb), std::move(shown), view, true};
  });
  return out;
}

}  // namespace

Result<ScreenShot> capture_monitor() {
  ScreenShot shot;
  auto grabbed = grab_monitor([&](const Frame& f) {
    shot.picture = resized_from(f.pixels, f.stride, f.width, f.height, f.width, f.height, f.bgrx);
  });
  if (!grabbed) return fail(std::move(grabbed.error()));
  shot.left = grabbed->left;
  shot.top = grabbed->top;
  shot.width = shot.picture.width;
  shot.height = shot.picture.height;
  return shot;
}

LookResult picture_of_shot(std::string_view pane, Result<ScreenShot> shot, bool again) {
  if (!shot) return LookResult{LookResult::Kind::failure, {}, 0, 0, std::move(shot.error())};
  auto [w, h] = shown_size(shot->picture.width, shot->picture.height);
  ScreenView view{w, h, shot->left, shot->top, shot->width, shot->height};
  return keep_look(pane, resized(shot->picture, w, h), view, again);
}

// The capture is scaled straight from the X server's pixels, so the full-size picture is never copied.
LookResult screen_picture(std::string_view pane, bool again) {
  Picture shown;
  std::uint32_t full_w = 0, full_h = 0;
  auto grabbed = grab_monitor([&](const Frame& f) {
    auto [w, h] = shown_size(f.width, f.height);
    shown = resized_from(f.pixels, f.stride, f.width, f.height, w, h, f.bgrx);
    full_w = f.width;
    full_h = f.height;
  });
  if (!grabbed) return LookResult{LookResult::Kind::failure, {}, 0, 0, std::move(grabbed.error())};
  ScreenView view{shown.width, shown.height, grabbed->left, grabbed->top, full_w, full_h};
  return keep_look(pane, std::move(shown), view, again);
}

void mark_look_stale(std::string_view pane) {
  with_existing_entry(pane, [](PaneScreen& e) {
    if (e.last_look) e.last_look->thumbnail = Picture{1, 1, {0}};
  });
}

}  // namespace corvella::screen
