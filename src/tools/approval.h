#pragma once
// Who says yes to an agent's change before it takes effect: the user through a change card in the chat,
// the reviewer model, or nobody, because the chat's mode or an earlier answer already allows it. The
// writing tools and the command tool run the whole flow; the other tools that need a yes use its cards,
// its waiting table and `answer_card`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "tools/tool_state.h"
#include "util/json.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::tools {

namespace asio = boost::asio;

// What a tool asks to do.
struct ApprovalRequest {
  std::string text;     // the change as "+ line" / "- line" lines, or a command's run line
  std::string act;      // the card's act: "edit", "create", "delete", "run", ...
  std::string subject;  // the file's label, or the command's name
  bool on_list = true;  // a command on the folder's list; true for file changes
};

struct ReviewVerdict {
  bool allow = false;
  std::string why;
};

struct ApprovalOutcome {
  enum class How { allowed, refused, reviewer_refused };
  How how = How::refused;
  std::optional<std::string> who;  // when allowed without a waiting card: the line that says who allowed it
  bool user_saw_card = false;      // a waiting card was shown, so the final card needs no rows
  std::string why;                 // the reviewer's reason, when it refused
};

// Why this request must go to the user whatever the mode, or nothing.
std::optional<std::string> must_ask_reason(const ApprovalRequest& request);
// The folder's notes for agents: its CLAUDE.md, else its AGENTS.md, read inside the folder.
std::optional<std::string> folder_agent_notes(const std::filesystem::path& folder);
// The reviewer's prompt. The data between the <<< and >>> fences cannot hold a fence of its own.
std::string review_prompt(std::string_view last_message, const std::optional<std::string>& notes,
                          const ApprovalRequest& request);
Result<ReviewVerdict> read_review_verdict(std::string_view reply);

// {"change": card + "state" + extra} through the news sink.
void send_card_state(const json::object& card, const engines::NewsFn& news, std::string_view state,
                     json::object extra = {});
void send_waiting_card(const json::object& card, const engines::NewsFn& news, const json::array& rows,
                       const std::optional<std::string>& who);

// The flow for one card. A refusal has already been sent as the card's "refused" state.
asio::awaitable<ApprovalOutcome> request_approval(ApprovalRequest request, json::object card, json::array rows,
                                                  hub::TurnRef turn, hub::ToolStateRef tools, StopRef call_stop);

// Shows the card as waiting and waits for the user's answer, the answer's stop or the call's own stop.
// True only for a yes.
asio::awaitable<bool> wait_for_answer(json::object card, json::array rows, std::optional<std::string> who,
                                      hub::TurnRef turn, hub::ToolStateRef tools, StopRef call_stop);

// The user's answer to a waiting card ("yes", "always", "no" or "all"). An id that does not wait is ignored.
void answer_card(hub::ToolState& tools, std::string_view id, std::string_view answer);

// The card that waits under this id, as it was shown; nothing for an id that does not wait or whose
// card is not kept (the browser's site cards, the screen's cards).
std::optional<json::object> waiting_card_record(hub::ToolState& tools, std::string_view id);

// What the tool says when the reviewer refused: the why, then the tool's sentence of what did not happen.
std::string reviewer_refusal_text(std::string_view why, std::string_view not_done);

// A new card id: a random version 4 UUID, hyphenated lower case.
std::string new_card_id();

}  // namespace corvella::tools
