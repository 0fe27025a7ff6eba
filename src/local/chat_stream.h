#pragma once
// Reading one streamed Chat Completions answer of a model server: thinking and answer text go to the
// pane as news while they come, tool calls are put together from their deltas. Pure logic, fed one
// event at a time; the turn owns the transfer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/news.h"
#include "util/json.h"

namespace corvella::local {

struct PendingCall {
  std::string id, name, arguments;
};

// Splits content text into thinking and answer pieces at "<think>" and "</think>", also when a tag is
// cut between two deltas: the part of the text that may begin a tag is held back until the next one.
class ThinkFilter {
 public:
  struct Piece {
    bool thinking;
    std::string text;
  };
  void feed(std::string_view text, std::vector<Piece>& out);
  // What is held back, as a piece of the current kind.
  void finish(std::vector<Piece>& out);

 private:
  std::string buffer_;
  bool inside_ = false;
};

// What the whole turn counts across its passes.
struct TurnTally {
  std::uint64_t think_steps = 0;
  bool text_seen = false;
  std::uint64_t out_tokens = 0;
  std::uint64_t prompt_tokens = 0;  // of the last answer that reported one
  std::size_t prompt_messages = 0;  // how many messages that answer's request held
};

class ChatStream {
 public:
  ChatStream(engines::NewsFn news, TurnTally& tally, std::string server_name, std::size_t request_messages)
      : news_(std::move(news)), tally_(tally), server_(std::move(server_name)), messages_(request_messages) {}

  // One event of the stream; a failure text when the server reported an error, which ends the stream.
  std::optional<std::string> take(const json::value& event);
  // At the end of the stream: the held-back text, the open thinking step closed, the calls with a name.
  void finish();

  const std::string& text() const { return text_; }
  std::vector<PendingCall>& calls() { return calls_; }

 private:
  void emit_piece(bool thinking, std::string_view text);
  void take_tool_deltas(const json::array& deltas);

  engines::NewsFn news_;
  TurnTally& tally_;
  std::string server_;
  std::size_t messages_;
  ThinkFilter filter_;
  std::optional<std::string> open_step_;
  std::string text_;
  std::vector<PendingCall> calls_;
};

}  // namespace corvella::local
