#include "screen/hands.h"

namespace corvella::screen {

std::string_view button_name(MouseButton button) {
  switch (button) {
    case MouseButton::right: return "right";
    case MouseButton::middle: return "middle";
    case MouseButton::left: break;
  }
  return "left";
}

Result<> DryHands::move_to(std::int32_t x, std::int32_t y) {
  at_ = std::pair{x, y};
  return record(spaced("move_to", x, y));
}
Result<> DryHands::button(MouseButton b, bool down) {
  return record(spaced("button", button_name(b), down ? "down" : "up"));
}
Result<> DryHands::click(MouseButton b, std::uint8_t count) {
  return record(spaced("click", button_name(b), count));
}
Result<> DryHands::scroll(std::int32_t dx, std::int32_t dy) {
  return record(spaced("scroll", dx, dy));
}
Result<> DryHands::key(std::string_view name, bool down) {
  return record(spaced("key", name, down ? "down" : "up"));
}
Result<> DryHands::type_text(std::string_view text) {
  return record(spaced("type_text", text));
}
Result<> DryHands::open(std::string_view target) {
  return record(spaced("open", target));
}
Result<> DryHands::answer(const std::string&) { return {}; }
Result<> DryHands::record(std::string call) {
  calls_.push_back(std::move(call));
  return answer(calls_.back());
}
std::optional<std::pair<std::int32_t, std::int32_t>> DryHands::pointer() { return at_; }
bool DryHands::ours_at(std::int32_t, std::int32_t) { return false; }
bool DryHands::ours_in_front() { return false; }

}  // namespace corvella::screen
