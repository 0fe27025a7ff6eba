#pragma once
// The text of a tool's result, however an agent wrote it: plain text, a list of content blocks, or an
// object that keeps the text under one of the usual keys.
#include <string>

#include "util/json.h"

namespace corvella::engines {

// A string gives itself, null the empty text, a number or a boolean its JSON text; an array the texts of
// its elements that are not empty, one a line; an object the text of the first of "text", "content",
// "output", "result", "aggregatedOutput" and "stdout" that it holds and that is not null, else
// "[a picture]" for an image block and the empty text for anything else. Never fails.
std::string tool_output_text(const json::value& value);

}  // namespace corvella::engines
