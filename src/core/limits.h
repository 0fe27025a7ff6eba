#pragma once
// How the engines' failure texts are read: whether a plan has run out, and what a failed resume of an
// agent's earlier session tells the person.
#include <string>
#include <string_view>

namespace corvella::engines {

// Whether a failure text says that the plan's or the company's usage limit is reached (in any letter
// case, anywhere in the text, within one line).
bool is_usage_limit_text(std::string_view text);

// What to do when resuming the agent's earlier session failed. With `pass_on` the failure goes on as it
// is (a stop, a reached limit, or an answer that had already begun), and `text` is empty. Otherwise
// `text` is the reason to show for starting afresh.
struct ResumeFailure {
  bool pass_on = false;
  std::string text;
};

// The reason is the failure's first line that holds more than white space, cut to 90 characters with
// "..." after it, or "it did not start" when every line is blank.
ResumeFailure resume_failure_reason(std::string_view failure, bool answer_started);

}  // namespace corvella::engines
