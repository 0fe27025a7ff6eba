#pragma once
// A chat's messages as the companies and the engines read them: which messages a request carries, how
// one message reads as text, and a run of messages as one message for an engine that missed them (the
// chat so far written out with its speakers, the oldest part left out when long, then the new question).
#include <cstddef>
#include <string>
#include <vector>

#include "core/records.h"

namespace corvella::api {

// The most bytes of message and attached-file text that one request carries.
inline constexpr std::size_t history_budget = 150'000;

// Where the messages that a request carries begin: the newest is always taken, whatever its size, and
// each earlier one while the sum of sizes from the newest back, with it, stays within the budget. A
// message's size is its text and the texts of its attached files; pictures count nothing.
std::size_t history_window(const std::vector<engines::Message>& messages);

// The message's text, then its attached text files, a line per attached picture, and a note of the
// pictures the answer made.
std::string message_text(const engines::Message& message);

// The message's pictures: its attachments, then the pictures it made, each that has a type and a path.
void add_message_pictures(const engines::Message& message, std::vector<engines::Picture>& pictures);

engines::TurnMessage chat_as_text(const std::vector<engines::Message>& messages);

}  // namespace corvella::api

namespace corvella::engines {

// The 853-byte prompt of a chat without a folder.
extern const char* const plain_chat_prompt;

}  // namespace corvella::engines
