#pragma once
// Words added to a running Codex answer without stopping it: the app-server takes them into the turn in
// progress ("turn/steer"). Only Codex sessions take them; everything else answers false.
#include <memory>
#include <string>

#include <boost/asio.hpp>

namespace corvella {
struct App;
}

namespace corvella::engines {

// True once the app-server accepted the words for the pane's running turn (the "codex-key" session
// before the "codex" one); false for an empty text, a pane that is not answering, one answering with
// another engine, a turn whose id has not come yet, or a refused request. Never a failure text.
boost::asio::awaitable<bool> steer_turn(std::shared_ptr<App> app, std::string pane, std::string text);

}  // namespace corvella::engines
