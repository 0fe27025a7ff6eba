#pragma once
// What a failure from a company's HTTP API means for the person, in plain words.
#include <optional>
#include <string>
#include <string_view>

namespace corvella::api {

// The plain sentence for a failure that says the account has no credit, the key was refused, or too
// much is being sent; nothing for any other failure. The first of those three that the text shows
// decides, in any letter case. `kind` is the pick's engine: "codex" is OpenAI's, "claude" Anthropic's,
// and any other Google's.
std::optional<std::string> classify_api_error(std::string_view kind, std::string_view text);

// The product's name in the texts of answers on a key: "ChatGPT" for "codex", "Claude" for "claude",
// "Gemini" for any other kind.
std::string company_name(std::string_view kind);

}  // namespace corvella::api
