/*
 * Turns a list of chat messages into the text and pictures that a request carries. The window
 * function picks the newest run of messages that fits the byte budget, and the whole-chat function
 * writes that run out as one message, using the two per-message helpers for text and pictures.
 * Nothing is kept between calls. The end of the file holds the fixed prompt text.
 */
#include "core/chat_text.h"

namespace corvella::api {

namespace {

// Counts bytes, not characters; the marker lines that message_text adds around files are not
// counted, so the written text can exceed the budget a little.
std::size_t weight(const engines::Message& m) {
  std::size_t n = m.text.size();
  for (const auto& f : m.files)
    if (f.text) n += f.text->size();
  return n;
}

}  // namespace

std::size_t history_window(const std::vector<engines::Message>& messages) {
  if (messages.empty()) return 0;
  // The walk stops at the first message that does not fit, so the result is an unbroken run. With
  // sizes 100,000, 60,000 and 80,000, the last two make 140,000 and the first would make 240,000,
  // so the answer is 1.
  std::size_t first = messages.size() - 1, total = weight(messages.back());
  while (first > 0 && total + weight(messages[first - 1]) <= history_budget) total += weight(messages[--first]);
  return first;
}

std::string message_text(const engines::Message& m) {
  std::string text = m.text;
  for (const auto& f : m.files)
    if (f.text) text += "\n\n--- File: " + f.name + " ---\n" + *f.text + "\n--- End of " + f.name + " ---";
  // A second pass, so that picture lines follow all file texts however the attachments are mixed.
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
  // Pictures come from the same window as the text, the newest message's included.
  for (std::size_t i = first; i < messages.size(); ++i) add_message_pictures(messages[i], out.pictures);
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

namespace corvella::engines {

const char* const plain_chat_prompt =
    "You answer inside Corvella, a desktop chat app. Do not change files or run commands. Answer short and "
    "plain unless asked for more. Earlier answers in this chat may be from other AI models. The chat shows "
    "pictures, so never say you cannot show one. To show something, put ![short name](address) on its own "
    "line under each thing you name, at most 8 per answer. The address is an https picture or web page (for a "
    "page the app shows its main picture). With web search and no address yet, search for each thing's page "
    "first; a blocked picture does no harm. Use only addresses you found or were given, never a guess, and "
    "the site's own address, never a search engine's forwarding link. For a product use that exact "
    "product's page, not a list or search page (a Best Buy address with the SKU works). Many shops block "
    "pictures: then use a review of that product.";

}  // namespace corvella::engines
