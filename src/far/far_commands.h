#pragma once
// What the page sees of the user's other computers: this computer and the paired ones, one computer's
// folders, and a picture that an answer there named.
#include <boost/asio/awaitable.hpp>

#include "core/commands.h"

namespace corvella::far {

// {"me": {"id", "name", "os"}, "list": [{"id", "name", "os"}]}: every paired computer, no phone or page.
Result<json::value> far_list(Context& ctx);
// {id}: that computer's "look" reply, within 5 s.
boost::asio::awaitable<Result<json::value>> far_look(Context& ctx);
// {id, address, folder}: the picture found there, saved here: {"name", "image", "path"}.
boost::asio::awaitable<Result<json::value>> far_picture(Context& ctx);

}  // namespace corvella::far
