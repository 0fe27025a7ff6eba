/*
 * Cuts a conversation down to the messages an engine has not had.
 */
#include "core/turn.h"

#include <algorithm>

#include "core/chat_text.h"

namespace corvella::engines {

TurnMessage unseen_message(const std::vector<Message>& messages, std::size_t seen) {
  std::size_t n = messages.size();
  // Capped at the last message, so a count that runs ahead still sends something: seen 5 of 3
  // starts at index 2.
  std::size_t from = n == 0 ? 0 : std::min(seen, n - 1);
  return api::chat_as_text(std::vector<Message>(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()));
}

}  // namespace corvella::engines
