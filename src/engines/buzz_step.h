#pragma once
// Buzz's model asked for one step: a Claude model through Buzz's own Claude Code process, any other
// engine through one turn of its pane; and the warm-up that gets that process started ahead of the
// first step.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "buzz/buzz.h"
#include "core/news.h"
#include "core/runtime.h"
#include "util/result.h"

namespace corvella {
struct App;
}

namespace corvella::engines {

// The picture file's name for a pane: "buzz-{pane}.jpg" with every "/", "\", ":" and NUL made "_", so
// that no pane name makes a path of its own; a name too long for the file system is hashed instead.
std::string buzz_picture_name(std::string_view pane);

// Gets Buzz's own Claude Code process for a Claude entry and, when nobody has waited for its start yet,
// waits for it (at most the start limit, the outcome dropped). Other kinds succeed at once. Fails only
// when the process cannot be had.
asio::awaitable<Result<>> start_buzz_claude(std::shared_ptr<App> app, buzz::BuzzModel model);

// The warm-up when screen help goes from off to on in a pane: picks Buzz's model and starts it; the
// outcome is dropped. The switch spawns it detached and does not wait.
asio::awaitable<void> warm_buzz_model(std::shared_ptr<App> app);

// One step: the text and, when given, the JPEG picture, which is written first to the picture file of
// `pane` in the private chat folder. Every news item of the answer reaches `on_news` in order after its
// usage is booked: on the plan, or on the key a Claude process runs on. For every kind but Claude the
// pane's agent session is forgotten after the turn, whatever its end.
asio::awaitable<Result<>> buzz_model_step(std::shared_ptr<App> app, buzz::BuzzModel model, std::string text,
                                          std::optional<std::string> picture, std::string pane, NewsFn on_news);

}  // namespace corvella::engines
