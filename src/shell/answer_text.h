#pragma once
// The text in which a command's answer goes to its page.
#include <string>

#include "util/json.h"

namespace corvella {

// The compact JSON of the answer, the same bytes as json::serialize gives. Long lists among its members
// (the chat list that `load` answers: 28 MB take one thread some 70 ms) are written in parts on several
// threads.
std::string answer_text(const json::value& answer);

}  // namespace corvella
