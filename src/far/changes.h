#pragma once
// The page's answers to change cards and its look back at finished changes: `decide` answers a waiting
// card (a spoken answer, `by` "voice", only where voice may answer that card), `diff` gives a finished change's rows from its undo record, `undo` puts its file back. A card
// shown for an answer that runs on another computer is answered there; every other card and record is
// this computer's.
#include <boost/asio.hpp>

#include "core/commands.h"

namespace corvella::far {

Result<json::value> decide(Context& ctx);
boost::asio::awaitable<Result<json::value>> diff(Context& ctx);
boost::asio::awaitable<Result<json::value>> undo(Context& ctx);

}  // namespace corvella::far
