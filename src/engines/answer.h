#pragma once
// Answering one question of a pane: the chat is made ready (a skill loaded with "/"), the folder, the
// model and the pictures are checked, and the answer comes from one turn of the pane's engine on the
// user's plan, or from the company on the user's saved key, with the month's cap and the fall-back from
// a used-up plan to the key. What the answer writes reaches the page as news; the result is the record
// that ends it: {} when it ended well, else {"error"} with "out" and "canPay" where they apply.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/news.h"
#include "core/records.h"
#include "core/turn.h"
#include "rules/skills.h"

namespace corvella::engines {

// The pane's news forwarder: shows each item to the observer (when there is one), books a usage item in
// the month's ledger under `way` ("plan" or "api") and the pick's kind and model, then hands
// {"pane", "news"} to the sink.
NewsFn make_news_forwarder(const std::shared_ptr<App>& app, NewsFn sink, std::string pane, Pick pick,
                           NewsFn observer, std::string way);

// Whether the model list offers the pick: its kind as a group, its model in the group and, when the pick
// has a level, that level among the model's levels.
bool pick_in_model_list(const json::value& list, const Pick& pick);

// A last user message "/name request" gets the named skill's text in front of the request. Messages
// that load no skill (or a skill that cannot be opened) stay as they are.
void add_skill_preface(rules::SkillsList& skills, std::vector<Message>& messages);

struct Question {
  std::string pane;
  Pick pick;
  std::vector<Message> messages;
  std::optional<std::string> folder;  // as the page sent it
  bool use_key = false;               // answer on the saved key at once
  NewsFn observer;                    // sees every item first; may be empty
};

asio::awaitable<json::object> answer_chat(std::shared_ptr<App> app, NewsFn sink, Question question,
                                          Answerers answerers = {});

}  // namespace corvella::engines
