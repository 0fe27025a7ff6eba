#pragma once
// A pane whose answer runs on another computer still lives here: its stop, its closing, its card
// answers and its spoken steering go to that computer, and each falls back to this computer's own
// action for a pane that works here.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/commands.h"
#include "far/far.h"

namespace corvella::far {

// Starts sending "stop" {"run"} to the computer every 2 s until it answers: at most 1,200 tries, and
// after a fourth refusal it is not asked again.
void start_stop_forwarding(const std::shared_ptr<Far>& far, std::string peer, std::string run);

// A card that came from another computer: its answer goes there (tried every second while the answer
// lasts; a refusal reaches the card as its "why"). False for a card of this computer.
bool forward_decide(const std::shared_ptr<Far>& far, std::string_view card, std::string_view answer);

// The `voice_steer` command {pane, text}: true once the words went into the running answer, here or on
// the computer that works it out.
boost::asio::awaitable<Result<json::value>> voice_steer(Context& ctx);

}  // namespace corvella::far
