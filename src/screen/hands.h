#pragma once
// The one way a screen step reaches the mouse and keyboard: the ten operations every step acts
// through, real input in Drive and a recorder in Dry run and Guide. Positions are desktop pixels.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "screen/language.h"
#include "util/result.h"

namespace corvella::screen {

class ScreenHands {
 public:
  virtual ~ScreenHands() = default;
  virtual Result<> move_to(std::int32_t x, std::int32_t y) = 0;
  virtual Result<> button(MouseButton button, bool down) = 0;
  virtual Result<> click(MouseButton button, std::uint8_t count) = 0;
  // Whole wheel notches; positive dy scrolls down, positive dx right.
  virtual Result<> scroll(std::int32_t dx, std::int32_t dy) = 0;
  virtual Result<> key(std::string_view name, bool down) = 0;
  virtual Result<> type_text(std::string_view text) = 0;
  virtual Result<> open(std::string_view target) = 0;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> pointer() = 0;
  // Whether one of Corvella's own windows is at that point, or has the keyboard.
  virtual bool ours_at(std::int32_t x, std::int32_t y) = 0;
  virtual bool ours_in_front() = 0;
};

// Sends nothing: writes a line for each call and keeps where the pointer would be.
class DryHands : public ScreenHands {
 public:
  Result<> move_to(std::int32_t x, std::int32_t y) override;
  Result<> button(MouseButton button, bool down) override;
  Result<> click(MouseButton button, std::uint8_t count) override;
  Result<> scroll(std::int32_t dx, std::int32_t dy) override;
  Result<> key(std::string_view name, bool down) override;
  Result<> type_text(std::string_view text) override;
  Result<> open(std::string_view target) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer() override;
  bool ours_at(std::int32_t x, std::int32_t y) override;
  bool ours_in_front() override;

  const std::vector<std::string>& calls() const { return calls_; }

 protected:
  // What a recorded call answers; nothing fails here.
  virtual Result<> answer(const std::string& call);

 private:
  Result<> record(std::string call);
  std::vector<std::string> calls_;
  std::optional<std::pair<std::int32_t, std::int32_t>> at_;
};

std::string_view button_name(MouseButton button);

// The words joined by single spaces, numbers written in decimal: how calls and steps are written out.
template <class... Words>
std::string spaced(const Words&... words) {
  std::string out;
  auto add = [&out](const auto& w) {
    if (!out.empty()) out += ' ';
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(w)>>) out += std::to_string(+w);
    else out += w;
  };
  (add(words), ...);
  return out;
}

}  // namespace corvella::screen
