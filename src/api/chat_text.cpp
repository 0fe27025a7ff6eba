#include "api/chat_text.h"

namespace corvella::api {

namespace {

constexpr std::size_t kept_chars = 150'000;

std::string message_text(const engines::Message& m) {
  std::string text = m.text;
  for (const auto& f : m.files) {
    if (f.image) {
      text += "\n[Picture attached: " + f.name + "]";
    } else if (f.text) {
      text += "\n\n--- File: " + f.name + " ---\n" + *f.text + "\n--- End of " + f.name + " ---";
    }
  }
  if (!m.made.empty()) text += "\n[This answer made " + std::to_string(m.made.size()) + " picture(s), attached]";
  return text;
}

std::size_t weight(const engines::Message& m) {
  std::size_t n = m.text.size();
  for (const auto& f : m.files)
    if (f.text) n += f.text->size();
  return n;
}

void add_pictures(const engines::Message& m, std::vector<engines::Picture>& pictures) {
  for (const auto* list : {&m.files, &m.made})
    for (const auto& f : *list)
      if (f.image && f.path) pictures.push_back({*f.path, *f.image});
}

}  // namespace

engines::TurnMessage chat_as_text(const std::vector<engines::Message>& messages) {
  engines::TurnMessage out;
  if (messages.empty()) return out;
  const auto& last = messages.back();
  if (messages.size() == 1) {
    out.text = message_text(last);
    add_pictures(last, out.pictures);
    return out;
  }
  // Earlier messages are kept from the newest back while they fit.
  std::size_t first = messages.size() - 1, total = 0;
  while (first > 0 && total + weight(messages[first - 1]) <= kept_chars) total += weight(messages[--first]);
  bool left_out = first > 0;
  std::string earlier;
  for (std::size_t i = first; i + 1 < messages.size(); ++i) {
    const auto& m = messages[i];
    std::string who = m.role == "user" ? "User" : m.who.value_or("Assistant");
    earlier += (earlier.empty() ? "" : "\n\n") + who + ": " + message_text(m);
    add_pictures(m, out.pictures);
  }
  add_pictures(last, out.pictures);
  out.text = std::string("The chat so far") + (left_out ? " (the oldest part is left out because it is long)" : "") +
             ":\n\n" + earlier + "\n\nThe user's new message, answer this one:\n\n" + message_text(last);
  return out;
}

}  // namespace corvella::api
