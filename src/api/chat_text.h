#pragma once
// A run of chat messages as one message for an engine that missed them: the chat so far written out
// with its speakers (the oldest part left out when long), then the new question.
#include <vector>

#include "engines/records.h"

namespace corvella::api {

engines::TurnMessage chat_as_text(const std::vector<engines::Message>& messages);

}  // namespace corvella::api
