#pragma once
#include <string>
#include <string_view>

namespace corvella {

// The text without the control characters that has_control_chars finds and without carriage returns:
// for texts from others' files that go into a model's instructions, where a zero byte would cut off
// everything after it and tab and line feed are all the spacing needed.
std::string without_control_chars(std::string_view text);

}  // namespace corvella
