#pragma once
// A turn that goes on in another app's own chat (a Claude desktop app chat through `claude --resume`,
// a Codex chat through "thread/resume"), one writer at a time. Before it writes it waits while another
// writer is busy with the chat: another pane here (the chat's turn lock, then its registration until
// its writes settled), the other app itself (the file written less than 15 s ago, or Claude's app
// answering). Every wait ends at the pane's stop, and the lock and the registration are given back
// however the turn ends, also when the turn runner leaves a stopped turn behind and its frame goes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/news.h"
#include "core/turn.h"
#include "shelf/resume_link.h"
#include "util/stop.h"

namespace corvella {
struct App;
}

namespace corvella::engines {

struct ResumeOutcome {
  enum Kind { done, failed, not_live };
  Kind kind = done;
  std::string text;  // failed: the error; not_live: the short reason
};

// How long the resumed turn waits for others; tests shorten them.
struct ResumeTimes {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds quiet{15000};        // the other app wrote the file less than this ago
  std::chrono::milliseconds app_busy{600000};    // Claude's app's unanswered message is younger than this
  std::chrono::milliseconds writer_retry{700};   // Codex "active writer"
  std::chrono::milliseconds writer_notice{2500};
  std::chrono::milliseconds writer_limit{15000};
  std::chrono::milliseconds settle_step{250};
};
ResumeTimes& resume_times();

// The text that goes into the other app's chat: the user messages since the last answer, or the last
// message when it is no user message.
TurnMessage resumed_text(const std::vector<Message>& messages);

// A news sink that marks the turn as answered once an item carries "text", "step", "change" or
// "tokens", and hands every item on unchanged.
NewsFn note_answered(std::shared_ptr<std::atomic<bool>> said, NewsFn news);

// One live turn into `original`; its news goes to `turn.news`.
asio::awaitable<ResumeOutcome> resume_original(std::shared_ptr<App> app, TurnRequest turn, shelf::Original original,
                                               StopRef stop);

// After a live turn: waits, on the calling thread, until the file stops changing and records it as
// this application's own write, then ends the registration; stops early when a later turn registered.
void settle_writes(const shelf::Original& original, const std::string& pane, std::uint64_t turn);

}  // namespace corvella::engines
