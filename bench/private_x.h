#pragma once
// A private 1280 × 720 Xvfb for a screen benchmark: DISPLAY names it, and the hidden-run and Wayland
// variables are unset, while it lives.
#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace corvella::bench {

class PrivateX {
 public:
  explicit PrivateX(const std::filesystem::path& xvfb)
      : server_({xvfb.string(), "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"},
                test::Helper::Output{tmp_.path / "display", tmp_.path / "log"}),
        display_(test::x_display_of(server_, tmp_.path / "display")) {
    if (display_.empty()) return;
    display_env_.emplace("DISPLAY", display_.c_str());
    hidden_.emplace("CORVELLA_HIDDEN", nullptr);
    wayland_.emplace("WAYLAND_DISPLAY", nullptr);
    session_.emplace("XDG_SESSION_TYPE", nullptr);
  }
  bool started() const { return !display_.empty(); }

 private:
  test::TempDir tmp_;
  test::Helper server_;
  std::string display_;
  std::optional<test::ScopedEnv> display_env_, hidden_, wayland_, session_;
};

}  // namespace corvella::bench
