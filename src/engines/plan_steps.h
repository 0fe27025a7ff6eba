#pragma once
// The steps of an agent's plan, as the "plan" news item shows them: {"text","state"} in that order,
// the states being "pending", "in_progress" and "completed" wherever an agent names them otherwise.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/news.h"

namespace corvella::engines {

// A plan of {"step","status"} elements; "inProgress" becomes "in_progress". Not an array gives nothing.
json::array read_plan_steps(const json::value& plan);

// Plan entries of {"content","status"}.
json::array read_plan_entries(const json::value& entries);

// Task steps of {"title","status"}; "done" becomes "completed".
json::array read_task_steps(const json::value& steps);

struct PlanNews {
  json::array steps;
  std::string rest;  // the lines that are not steps, as written, trimmed at both ends
};

// The checklist in a message: each line that starts (after white space and any "-" or "*" bullets)
// with "[ ]", "[>]", "[x]" or "[X]" is a pending, in-progress or completed step, its text the rest of
// the line trimmed. Every other line stays in `rest`.
PlanNews plan_news(std::string_view text);

// Hands each item to `next` unchanged, and first sets `flag` for good when the item is an object with
// "text", "step", "change" or "tokens": the answer has shown something.
NewsFn watch_for_output(std::shared_ptr<std::atomic<bool>> flag, NewsFn next);

}  // namespace corvella::engines
