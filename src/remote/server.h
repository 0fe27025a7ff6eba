#pragma once
// The network server's life: started and kept up by remote_server_loop while the saved switch is on,
// stopped when it is turned off. It listens on 127.0.0.1:8797 and on this computer's Tailscale address
// port 8797, never on a wildcard address, and never in a hidden run.
#include <memory>

#include "remote/remote.h"

namespace corvella {

// Stops a running server first; fails with the sentence the Devices page shows. A start that finds the
// switch off, when it has the start lock or once it is set up, ends what it made and succeeds.
asio::awaitable<Result<>> start_remote_server(std::shared_ptr<RemoteState> remote);
// Takes the running server out and ends it: phones get "bye" "off", the pairing code is closed.
std::optional<Serving> stop_remote_server(RemoteState& remote);
// For the call of `order` (Context::order): turns the switch on and starts the server when none runs; a
// failed start leaves the switch as it was, unless a later call has turned it meanwhile.
asio::awaitable<Result<>> ensure_remote_server(std::shared_ptr<RemoteState> remote, std::uint64_t order);
// Saves the switch as the call of `order` turned it; false, leaving it as it is, when a later call has
// turned it already: the user's last turn stands, whichever call's body runs last.
bool set_remote_switch(RemoteState& remote, bool on, std::uint64_t order);

// For the program's exit, while the runtime still runs, from a thread outside it: no start follows, the
// server stops, and every phone session ends (one that outstays its "bye" is cut off); the outboxes are
// closed, so that nothing the runtime's teardown destroys still reaches its services. Waits 3 s at most.
void end_phone_sessions(RemoteState& remote);

// Starts the loop that keeps the server up while the switch is on, checking every minute (in a test
// run, CORVELLA_TEST_REMOTE_LOOP_MS stands in for the minute).
void remote_server_loop(const std::shared_ptr<RemoteState>& remote, asio::io_context& io);

asio::awaitable<Result<json::value>> remote_set(Context& ctx);
// sync_pair's own checks before it pairs: an address, a code of six digits (white space anywhere in
// it), and the server running.
asio::awaitable<Result<>> check_sync_pair(std::shared_ptr<RemoteState> remote, std::string addr, std::string code,
                                          std::uint64_t order);

}  // namespace corvella
