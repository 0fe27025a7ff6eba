/*
 * Flattens a chat into one text plus a list of pictures. The window is chosen first, and both the
 * pictures and the written-out text are taken from that same range, so no picture comes from a
 * message that was left out.
 */
#include "api/chat_text.h"

namespace corvella::api {

namespace {

// Counts bytes of text, including attached text files; pictures add nothing.
std::size_t weight(const engines::Message& m) {
  std::size_t n = m.text.size();
  for (const auto& f : m.files)
    if (f.text) n += f.text->size();
  return n;
}

}  // namespace

// Walks back from the newest message, which is kept even when it alone exceeds the budget. With
// weights 40, 70, 30 and a budget of 100, 30 + 70 still fits and 40 more does not, so the result
// is 1.
std::size_t history_window(const std::vector<engines::Message>& messages) {
  if (messages.empty()) return 0;
  std::size_t first = messages.size() - 1, total = weight(messages.back());
  while (first > 0 && total + weight(messages[first - 1]) <= history_budget) total += weight(messages[--first]);
  return first;
}

std::string message_text(const engines::Message& m) {
  std::string text = m.text;
  for (const auto& f : m.files)
    if (f.text) text += "\n\n--- File: " + f.name + " ---\n" + *f.text + "\n--- End of " + f.name + " ---";
  for (const auto& f : m.files)
    if (f.image) text += "\n[Picture attached: " + f.name + "]";
  if (!m.made.empty()) text += "\n[This answer made " + std::to_string(m.made.size()) + " picture(s), attached]";
  return text;
}

void add_message_pictures(const engines::Message& m, std::vector<engines::Picture>& pictures) {
  for (const auto* list : {&m.files, &m.made})
    for (const auto& f : *list)
      if (f.image && f.path) pictures.push_back({*f.path, *f.image});
}

engines::TurnMessage chat_as_text(const std::vector<engines::Message>& messages) {
  engines::TurnMessage out;
  if (messages.empty()) return out;
  const auto& last = messages.back();
  std::size_t first = history_window(messages);
  for (std::size_t i = first; i < messages.size(); ++i) add_message_pictures(messages[i], out.pictures);
  // A lone message goes without the headings, even when older ones were dropped.
  if (first + 1 == messages.size()) {
    out.text = message_text(last);
    return out;
  }
  std::string earlier;
  for (std::size_t i = first; i + 1 < messages.size(); ++i) {
    const auto& m = messages[i];
    std::string who = m.role == "user" ? "User" : m.who.value_or("Assistant");
    earlier += (earlier.empty() ? "" : "\n\n") + who + ": " + message_text(m);
  }
  out.text = std::string("The chat so far") + (first > 0 ? " (the oldest part is left out because it is long)" : "") +
             ":\n\n" + earlier + "\n\nThe user's new message, answer this one:\n\n" + message_text(last);
  return out;
}

}  // namespace corvella::api
