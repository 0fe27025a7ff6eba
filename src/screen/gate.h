#pragma once
// The safety gate: before a step acts on the real screen it is judged on its own and against the text of
// what the user asked for. It may run, may run only after the user's OK, or must never run. Safe on any
// thread; it never looks at the screen, only at which window takes the keys and at the desktop's app
// entries (read once and kept until their folders change).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/apps.h"
#include "screen/language.h"

namespace corvella::screen {

struct GateContext {
  std::string text;          // what the user asked for: the command line itself, or the run's task or goal
  bool system_keys = false;  // also asks before the keys that open the run box, end the session or lock
  // The desktop's app entries; unset, desktop_apps().
  std::shared_ptr<const DesktopApps> apps;
  // The class names of the window that takes typed keys, read when a step types; unset, the X server's
  // (focused_window_class). None when they cannot be read.
  std::function<std::optional<std::vector<std::string>>()> focused_class;
};

enum class GateKind { allowed, ask, refuse };

struct GateVerdict {
  GateKind kind = GateKind::allowed;
  std::string reason;  // a short clause without a full stop; empty when allowed
};

GateVerdict gate_step(const ScreenStep& step, const GateContext& context);

// Whether the text speaks of sending, deleting, paying, signing in and the like.
bool is_risky_text(std::string_view text);
bool is_modifier_key(std::string_view key);
// `keys` sorted and without repeats; whether the combination, sorted, is the same set.
bool same_key_set(const std::vector<std::string>& keys, const std::vector<std::string_view>& combination);

// Whether a text may be a password, a key or a code: it begins like a well-known key or token, or it
// is one unbroken word of at least eight characters that mixes letters with digits or symbols as such
// secrets do.
bool looks_like_secret(std::string_view text);
// Whether a text names a field for a password, a code, a card number or a key (case does not matter).
bool names_secret_field(std::string_view text);

}  // namespace corvella::screen
