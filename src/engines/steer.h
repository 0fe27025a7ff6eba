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

// Whether the app-server took the words, and if it answered the request with a refusal, its text.
struct Steered {
  bool into = false;
  std::string refused;
};

// Into once the app-server accepted the words for the pane's running turn (the "codex-key" session
// before the "codex" one); not into, with nothing refused, for an empty text, a pane that is not
// answering, one answering with another engine, or a turn whose id has not come yet.
boost::asio::awaitable<Steered> steer_into_turn(std::shared_ptr<App> app, std::string pane, std::string text);

// The same, as true or false.
boost::asio::awaitable<bool> steer_turn(std::shared_ptr<App> app, std::string pane, std::string text);

}  // namespace corvella::engines
