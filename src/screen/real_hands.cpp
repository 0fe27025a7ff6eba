// Real mouse and keyboard input through the X server's test extension, on a display connection of its
// own. Positions are root-window pixels, which on X11 are the desktop's.
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "screen/hands.h"
#include "screen/mod.h"
#include "screen/windows.h"
#include "screen/x11.h"

// Xlib's macros (None, Bool, Status...) stay below every other header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvella::screen {

namespace {

constexpr const char* hidden_text = "The real screen is off in test runs";
constexpr const char* no_response = "The mouse or keyboard did not respond: ";
// At most this many notches a call on each axis: a wheel amount from a line has no bound of its own.
constexpr std::int32_t most_notches = 1000;

std::unexpected<std::string> no_input(std::string_view reason) { return fail(no_response + std::string(reason)); }

struct NamedKey {
  std::string_view name;
  KeySym sym;
};
constexpr NamedKey named_keys[] = {
    {"up", XK_Up},
    {"down", XK_Down},
    {"left", XK_Left},
    {"right", XK_Right},
    {"home", XK_Home},
    {"end", XK_End},
    {"pageup", XK_Prior},
    {"pagedown", XK_Next},
    {"tab", XK_Tab},
    {"return", XK_Return},
    {"space", XK_space},
    {"escape", XK_Escape},
    {"delete", XK_BackSpace},
    {"forwarddelete", XK_Delete},
    {"shift", XK_Shift_L},
    {"rightshift", XK_Shift_R},
    {"control", XK_Control_L},
    {"rightcontrol", XK_Control_R},
    {"option", XK_Alt_L},
    {"rightoption", XK_Alt_R},
    {"cmd", XK_Super_L},
    {"rightcmd", XK_Super_R},
    {"capslock", XK_Caps_Lock},
    {"mute", XF86XK_AudioMute},
    {"volumeup", XF86XK_AudioRaiseVolume},
    {"volumedown", XF86XK_AudioLowerVolume},
    {"f1", XK_F1},
    {"f2", XK_F2},
    {"f3", XK_F3},
    {"f4", XK_F4},
    {"f5", XK_F5},
    {"f6", XK_F6},
    {"f7", XK_F7},
    {"f8", XK_F8},
    {"f9", XK_F9},
    {"f10", XK_F10},
    {"f11", XK_F11},
    {"f12", XK_F12},
};

// The keysym that types a character: Latin-1 keeps its code, every other character is Unicode's.
KeySym char_keysym(gunichar c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 + c;
}

// The one character of a key name; nothing when it has more, or is a control character.
std::optional<gunichar> single_char(std::string_view name) {
  if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return std::nullopt;
  if (g_utf8_strlen(name.data(), static_cast<gssize>(name.size())) != 1) return std::nullopt;
  gunichar c = g_utf8_get_char(name.data());
  if (g_unichar_iscntrl(c)) return std::nullopt;
  return c;
}

class RealHands final : public ScreenHands {
 public:
  RealHands() = default;
  ~RealHands() override {
    if (!c_.get()) return;
    // Keys left down are let go in the order they went down; a failure here changes nothing.
    for (const auto& k : held_) send_key(k.code, false, k.shift);
    restore_spares();
    XSync(c_.get(), False);
  }
  bool ready() const { return c_.get() != nullptr; }
  Display* display() const { return c_.get(); }

  Result<> move_to(std::int32_t x, std::int32_t y) override {
    XTestFakeMotionEvent(c_.get(), -1, x, y, CurrentTime);
    return synced();
  }
  Result<> button(MouseButton b, bool down) override {
    XTestFakeButtonEvent(c_.get(), x_button(b), down ? True : False, CurrentTime);
    return synced();
  }
  Result<> click(MouseButton b, std::uint8_t count) override {
    for (unsigned i = 0; i < count; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      XTestFakeButtonEvent(c_.get(), x_button(b), True, CurrentTime);
      XTestFakeButtonEvent(c_.get(), x_button(b), False, CurrentTime);
      if (auto r = synced(); !r) return r;
    }
    return {};
  }
  Result<> scroll(std::int32_t dx, std::int32_t dy) override {
    if (auto r = wheel(dy, 5, 4); !r) return r;
    return wheel(dx, 7, 6);
  }
  Result<> key(std::string_view name, bool down) override {
    auto found = key_code(name);
    if (!found) return fail(found.error());
    auto [code, shift] = *found;
    if (down) {
      if (auto r = send_key(code, true, shift); !r) return r;
      held_.push_back({std::string(name), code, shift});
      return {};
    }
    if (auto r = send_key(code, false, shift); !r) return r;
    std::erase_if(held_, [&](const Held& h) { return h.name == name; });
    if (held_.empty()) restore_spares();
    return {};
  }
  Result<> type_text(std::string_view text) override {
    if (text.find('\0') != std::string_view::npos) return no_input("the text contained a null byte");
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      return no_input("the text is not valid UTF-8");
    Result<> out;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
      gunichar c = g_utf8_get_char(p);
      KeySym sym = c == '\t' ? XK_Tab : c == '\n' ? XK_Return : c == '\r' ? XK_Return : char_keysym(c);
      auto code = code_for(sym, true);
      if (!code) {
        out = fail(code.error());
        break;
      }
      if (out = send_key(code->first, true, code->second); !out) break;
      if (out = send_key(code->first, false, code->second); !out) break;
    }
    if (held_.empty()) restore_spares();
    if (auto r = synced(); out && !r) return r;
    return out;
  }
  Result<> open(std::string_view target) override { return resolve_open_target(target); }
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer() override {
    Window root_back = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(c_.get(), DefaultRootWindow(c_.get()), &root_back, &child, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    return std::pair{rx, ry};
  }
  // A window that went away while it was looked at is an error of this connection: it is cleared here,
  // so that the next input does not report it as its own.
  bool ours_at(std::int32_t x, std::int32_t y) override {
    bool ours = screen::ours_at(c_.get(), x, y);
    (void)c_.failed();
    return ours;
  }
  bool ours_in_front() override {
    bool ours = screen::ours_in_front(c_.get());
    (void)c_.failed();
    return ours;
  }

 private:
  struct Held {
    std::string name;
    KeyCode code;
    bool shift;
  };

  static unsigned x_button(MouseButton b) {
    switch (b) {
      case MouseButton::right: return 3;
      case MouseButton::middle: return 2;
      case MouseButton::left: break;
    }
    return 1;
  }

  Result<> synced() {
    if (c_.failed()) return no_input("the X server refused the input");
    return {};
  }

  Result<> wheel(std::int32_t notches, unsigned forward, unsigned back) {
    if (notches == 0) return {};
    unsigned b = notches > 0 ? forward : back;
    std::int64_t n = std::min<std::int64_t>(std::abs(std::int64_t{notches}), most_notches);
    for (std::int64_t i = 0; i < n; ++i) {
      XTestFakeButtonEvent(c_.get(), b, True, CurrentTime);
      XTestFakeButtonEvent(c_.get(), b, False, CurrentTime);
    }
    return synced();
  }

  // The key and whether Shift goes with it.
  Result<std::pair<KeyCode, bool>> key_code(std::string_view name) {
    for (const auto& k : named_keys)
      if (k.name == name) return code_for(k.sym, false);
    auto c = single_char(name);
    if (!c) return fail("The key " + std::string(name) + " cannot be pressed here");
    // A letter names its key whatever its case: "Q" is the q key, without Shift.
    if (*c < 0x80 && g_ascii_isalpha(static_cast<char>(*c))) return code_for(g_ascii_tolower(static_cast<char>(*c)), false);
    return code_for(char_keysym(*c), true);
  }

  // The keycode of a keysym on the keyboard map; a character that no key types (or that needs more
  // than Shift) borrows a spare keycode mapped to it.
  Result<std::pair<KeyCode, bool>> code_for(KeySym sym, bool may_borrow) {
    Display* d = c_.get();
    KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0) {
      if (XkbKeycodeToKeysym(d, code, 0, 0) == sym) return std::pair{code, false};
      if (XkbKeycodeToKeysym(d, code, 0, 1) == sym) return std::pair{code, true};
    }
    if (!may_borrow) {
      if (code != 0) return std::pair{code, false};
      return no_input("the keyboard map has no key for it");
    }
    return borrow(sym);
  }

  Result<std::pair<KeyCode, bool>> borrow(KeySym sym) {
    if (auto known = borrowed_.find(sym); known != borrowed_.end()) return std::pair{known->second, false};
    if (spares_.empty() && !find_spares()) return no_input("the keyboard map has no spare key");
    // When every spare is in use, the oldest is mapped afresh.
    KeyCode code = spares_[next_spare_ % spares_.size()];
    ++next_spare_;
    std::erase_if(borrowed_, [&](const auto& b) { return b.second == code; });
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(c_.get(), code, 2, syms, 1);
    if (auto r = synced(); !r) return fail(r.error());
    borrowed_[sym] = code;
    return std::pair{code, false};
  }

  bool find_spares() {
    Display* d = c_.get();
    int low = 0, high = 0;
    XDisplayKeycodes(d, &low, &high);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
    if (!map) return false;
    for (int code = high; code >= low && spares_.size() < 8; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(code - low) * per + i] == NoSymbol;
      if (empty) spares_.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
    return !spares_.empty();
  }

  // Every borrowed keycode back to no symbol.
  void restore_spares() {
    if (borrowed_.empty()) return;
    // A client reads the borrowed symbol when it takes the key event; give it a moment to do so.
    XSync(c_.get(), False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& [sym, code] : borrowed_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(c_.get(), code, 2, none, 1);
    }
    borrowed_.clear();
    XSync(c_.get(), False);
  }

  Result<> send_key(KeyCode code, bool down, bool shift) {
    KeyCode shift_code = shift ? XKeysymToKeycode(c_.get(), XK_Shift_L) : 0;
    if (shift_code && down) XTestFakeKeyEvent(c_.get(), shift_code, True, CurrentTime);
    XTestFakeKeyEvent(c_.get(), code, down ? True : False, CurrentTime);
    if (shift_code && !down) XTestFakeKeyEvent(c_.get(), shift_code, False, CurrentTime);
    return synced();
  }

  XConnection c_;
  std::vector<Held> held_;
  std::vector<KeyCode> spares_;
  std::size_t next_spare_ = 0;
  std::map<KeySym, KeyCode> borrowed_;
};

}  // namespace

Result<std::unique_ptr<ScreenHands>> build_real_hands() {
  if (std::getenv("CORVELLA_HIDDEN")) return fail(hidden_text);
  if (!x11_session()) return no_input(x11_needed);
  auto hands = std::make_unique<RealHands>();
  if (!hands->ready()) return no_input("the X display could not be opened");
  int event = 0, error = 0, major = 0, minor = 0;
  bool xtest = false;
  {
    auto setup = hold_x_setup();
    xtest = XTestQueryExtension(hands->display(), &event, &error, &major, &minor) != 0;
  }
  if (!xtest)
    return no_input("the X server has no XTEST extension");
  return hands;
}

}  // namespace corvella::screen
