#pragma once
// The made-up screens of Buzz's model speed test, drawn at build time: each a 1280 x 720 RGB PNG.
#include <span>
#include <string_view>

namespace corvella::buzz {

struct TestScreen {
  std::string_view name;  // "settings", "browser" or "files"
  std::string_view png;
};
std::span<const TestScreen> test_screens();

}  // namespace corvella::buzz
