#pragma once
// The Python scripts of scripts/, embedded in the program at build time.
#include <string_view>

namespace corvella::voice {

// The text of the script with that file name ("whisper_listener.py"); empty when there is none.
std::string_view script_text(std::string_view file_name);

}  // namespace corvella::voice
