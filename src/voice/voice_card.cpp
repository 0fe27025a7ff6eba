/*
 * Turns a change card into a title and, where a click is required, the sentence that says why. The
 * title follows from the card's act, and the reason is that of the first rule that matches. The
 * command only wraps this result as JSON, so the decision depends on nothing but the card.
 */
#include "voice/voice_card.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "util/text.h"

namespace corvella::voice {

namespace {

constexpr std::array<std::string_view, 22> sensitive_words{
    ".env",   "secret",  "password", "passwd",  "token",  "api_key",     "api-key",  "apikey",
    "credential", ".pem", ".key",    "id_rsa",  "id_ed25519", "keys.json", "wallet", "payment",
    "billing", "stripe", "paypal",   "card number", "checkout", "purse"};

std::string_view text_or_empty(const json::value& card, std::string_view key) {
  return text_member(card, key).value_or("");
}

bool is_true(const json::value& card, std::string_view key) { return bool_member(card, key) == std::optional(true); }

bool reaches_outside(std::string_view file) {
  // Judges the text alone, without resolving the path: ".." counts anywhere in it, and a colon in
  // second place counts as a drive, as in "C:\notes".
  if (file.find("..") != std::string_view::npos) return true;
  if (file.starts_with('/') || file.starts_with('\\') || file.starts_with('~')) return true;
  return file.size() > 1 && file[1] == ':';
}

}  // namespace

CardCheck check_card(const json::value& card) {
  std::string_view act = text_or_empty(card, "act");
  std::string_view file = text_or_empty(card, "file");
  std::string_view own_title = text_or_empty(card, "title");
  // "src/a.txt" gives "a.txt"; without a separator the whole text is the name.
  auto cut = file.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? file : file.substr(cut + 1));

  CardCheck out;
  if (act == "run") {
    out.title = "Run " + std::string(file);
  } else if (act == "create") {
    out.title = "New file " + name;
  } else if (act == "delete") {
    out.title = "Delete " + name;
  } else if (act == "edit") {
    out.title = "Change " + name;
  } else {
    out.title = own_title.empty() ? "Allow " + name : std::string(own_title);
  }

  // Lower-cased because the words are matched as lower-case substrings: "src/Tokenizer.cpp" needs
  // a click, as it contains "token".
  std::string searched = lower_text(std::string(file) + " " + std::string(own_title) + " " +
                                 std::string(text_or_empty(card, "command")));
  // The order picks the sentence: deleting "../a" without a manual or hard flag gives the deletion
  // text, not the one about the folder.
  if (is_true(card, "manual") || is_true(card, "hard")) {
    out.click = needs_click_text;
  } else if (act == "delete") {
    out.click = "Deleting needs a click.";
  } else if (reaches_outside(file) || is_true(card, "outside")) {
    out.click = "Anything outside the folder needs a click.";
  } else if (std::ranges::any_of(sensitive_words,
                                 [&](std::string_view word) { return searched.find(word) != std::string::npos; })) {
    out.click = "Keys, passwords and payments need a click.";
  }
  return out;
}

Result<json::value> voice_card(Context& ctx) {
  CardCheck check = check_card(ctx.json("card"));
  json::object out{{"title", check.title}};
  out["click"] = check.click ? json::value(*check.click) : json::value(nullptr);
  return json::value(std::move(out));
}

}  // namespace corvella::voice
