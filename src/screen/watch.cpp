#include "screen/watch.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "screen/gate.h"
#include "screen/x11.h"

// Xlib's macros (None, Bool, Status...) stay below every other header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace corvella::screen {

namespace {

using namespace std::chrono_literals;

constexpr auto poll_period = 25ms;
constexpr std::int64_t nudge = 6;  // pixels the pointer may stray from where the runner left it
constexpr auto pair_within = 1s;

// The modifier class of a key's name, or none for a key that is no modifier.
std::optional<std::string_view> modifier_class(std::string_view name) {
  if (name.find("shift") != std::string_view::npos) return "shift";
  if (name.find("control") != std::string_view::npos) return "control";
  if (name.find("alt") != std::string_view::npos || name.find("option") != std::string_view::npos) return "option";
  if (name.find("meta") != std::string_view::npos || name.find("command") != std::string_view::npos) return "cmd";
  return std::nullopt;
}

// A held name stands for its class: "rightshift" for "shift".
std::string_view held_class(std::string_view held) {
  if (held.size() > 5 && held.starts_with("right") && is_modifier_key(held.substr(5))) return held.substr(5);
  return held;
}

bool accounted(std::string_view cls, const std::vector<std::string>& held) {
  for (const auto& h : held)
    if (held_class(h) == cls) return true;
  return false;
}

class XInputReader final : public InputReader {
 public:
  bool open() {
    Display* d = c_.get();
    if (!d) return false;
    root_ = DefaultRootWindow(d);
    // The first use of the input extension on this connection enters it in the extension's table.
    auto setup = hold_x_setup();
    int event = 0, error = 0;
    if (XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) {
      int major = 2, minor = 2;  // raw events reach the root window whatever grabs there are from 2.1 on
      xi2_ = XIQueryVersion(d, &major, &minor) == Success && major >= 2 && find_pointer(d);
    }
    if (xi2_) {
      // A tap shorter than one poll period is seen through the raw events of every device.
      std::array<unsigned char, XIMaskLen(XI_RawMotion)> bits{};
      XISetMask(bits.data(), XI_RawKeyPress);
      XISetMask(bits.data(), XI_RawButtonPress);
      XIEventMask mask{XIAllDevices, static_cast<int>(bits.size()), bits.data()};
      XISelectEvents(d, root_, &mask, 1);
      XSync(d, False);
    }
    int low = 0, high = 0;
    XDisplayKeycodes(d, &low, &high);
    for (int code = std::max(low, 0); code <= std::min(high, 255); ++code) names_[code] = key_name(d, code);
    return true;
  }

  RawInput read() override {
    Display* d = c_.get();
    RawInput out;
    std::array<bool, 256> tapped{};
    if (xi2_) out.button = taps_since_last(tapped);
    std::array<char, 32> keys{};
    XQueryKeymap(d, keys.data());
    for (int code = 0; code < 256; ++code)
      if (tapped[code] || ((static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1))
        out.keys.push_back(names_[code]);
    Window back = 0, child = 0;
    if (xi2_) {
      double rx = 0, ry = 0, wx = 0, wy = 0;
      XIButtonState buttons{};
      XIModifierState mods{};
      XIGroupState group{};
      if (XIQueryPointer(d, pointer_, root_, &back, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group)) {
        out.x = static_cast<std::int32_t>(rx);
        out.y = static_cast<std::int32_t>(ry);
        for (int b : side_and_main)
          if (b < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, b)) out.button = true;
      }
      XFree(buttons.mask);
      return out;
    }
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(d, root_, &back, &child, &rx, &ry, &wx, &wy, &mask)) {
      out.x = rx;
      out.y = ry;
      out.button = (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
    }
    return out;
  }

 private:
  // Left, middle, right and the two side buttons; 4 to 7 are the wheels.
  static constexpr int side_and_main[] = {1, 2, 3, 8, 9};

  // The master pointer, whose buttons are those of every mouse.
  bool find_pointer(Display* d) {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllMasterDevices, &count);
    for (int i = 0; i < count && pointer_ == 0; ++i)
      if (devices[i].use == XIMasterPointer) pointer_ = devices[i].deviceid;
    if (devices) XIFreeDeviceInfo(devices);
    return pointer_ != 0;
  }

  // The keys and buttons that went down since the last read, from the raw events waiting on the
  // connection; whether a button did.
  bool taps_since_last(std::array<bool, 256>& keys) {
    Display* d = c_.get();
    bool button = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      XGenericEventCookie* cookie = &e.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(d, cookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      if (cookie->evtype == XI_RawKeyPress && raw->detail >= 0 && raw->detail < 256) keys[raw->detail] = true;
      if (cookie->evtype == XI_RawButtonPress)
        for (int b : side_and_main) button = button || raw->detail == b;
      XFreeEventData(d, cookie);
    }
    return button;
  }

  static std::string key_name(Display* d, int code) {
    KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0);
    if (sym == XK_Super_L || sym == XK_Super_R) return "meta";
    if (sym == XK_ISO_Level3_Shift) return "alt";
    const char* text = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    if (!text) return "keycode " + std::to_string(code);
    std::string name(text);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  XConnection c_;
  Window root_ = 0;
  int xi_opcode_ = 0;
  int pointer_ = 0;
  bool xi2_ = false;
  std::array<std::string, 256> names_;
};

}  // namespace

Result<std::unique_ptr<InputReader>> open_input_reader() {
  constexpr const char* cannot = "The mouse and keyboard cannot be watched, so Corvella did not drive: ";
  if (std::getenv("CORVELLA_HIDDEN")) return fail("The real screen is off in test runs");
  if (!x11_session()) return fail(std::string(cannot) + x11_needed);
  auto reader = std::make_unique<XInputReader>();
  if (!reader->open()) return fail(std::string(cannot) + "the X display could not be opened");
  return reader;
}

InputSnapshot snapshot_of(const RawInput& input, const std::vector<std::string>& held) {
  InputSnapshot s{input.x, input.y, false, false, input.button};
  for (const auto& name : input.keys) {
    if (name == "escape") {
      s.escape = true;
      continue;
    }
    if (s.key) continue;
    auto cls = modifier_class(name);
    if (!cls || !accounted(*cls, held)) s.key = true;
  }
  return s;
}

InputSnapshot input_snapshot(InputReader& reader, const std::vector<std::string>& held) {
  return snapshot_of(reader.read(), held);
}

InputWatch::InputWatch(RunState& run, const InputSnapshot& first) : run_(run), acted_(run.acted.load()), previous_(first) {
  run_.pointer_x.exchange(first.x);
  run_.pointer_y.exchange(first.y);
}

InputWatch::Seen InputWatch::poll(const InputSnapshot& now, std::chrono::steady_clock::time_point at) {
  const std::uint64_t acted = run_.acted.load();
  const bool acting = run_.acting.load() || acted != acted_;
  acted_ = acted;
  const bool busy = acting || run_.asking.load();
  bool twice = false;
  if (now.escape && !previous_.escape && !acting) {
    if (escape_ && at - *escape_ <= pair_within) {
      twice = true;
      escape_.reset();
    } else {
      escape_ = at;
    }
  }
  bool touch = false;
  if (!busy) {
    bool strayed = std::abs(std::int64_t{now.x} - run_.pointer_x.load()) > nudge ||
                   std::abs(std::int64_t{now.y} - run_.pointer_y.load()) > nudge;
    bool moved = now.x != previous_.x || now.y != previous_.y;
    touch = (strayed && moved) || (now.key && !previous_.key) || (now.button && !previous_.button);
  }
  if (twice) {
    run_.stopped.exchange(true);
    stop_everything();
  }
  if (touch) run_.touched.exchange(true);
  if (busy) {
    run_.pointer_x.exchange(now.x);
    run_.pointer_y.exchange(now.y);
  }
  previous_ = now;
  return twice ? Seen::stop : touch ? Seen::touch : Seen::nothing;
}

void watch_input(const RunRef& run, const std::shared_ptr<std::atomic<bool>>& stop,
                 std::unique_ptr<InputReader> reader, std::optional<InputSnapshot> first) {
  InputWatch watch(*run, first ? *first : input_snapshot(*reader, {}));
  while (!stop->load()) {
    std::this_thread::sleep_for(poll_period);
    // The keys first, then what the runner holds: a key it holds is counted as held before it goes
    // down and goes up before it is no longer counted, so a key of the runner's seen down is always
    // among those held.
    RawInput raw = reader->read();
    std::vector<std::string> held;
    {
      std::lock_guard hold(run->held_lock);
      held = run->held_keys;
    }
    watch.poll(snapshot_of(raw, held), std::chrono::steady_clock::now());
  }
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a thread's body holds its own references for its life
void input_watcher(std::shared_ptr<RunState> run, std::shared_ptr<std::atomic<bool>> stop) {
  auto reader = open_input_reader();
  if (!reader) return;
  watch_input(run, stop, std::move(*reader));
}

}  // namespace corvella::screen
