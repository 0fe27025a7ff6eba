#include "far/remote_open.h"

#include <algorithm>
#include <cstdlib>

#include "core/application.h"
#include "far/peer_address.h"
#include "far/peer_calls.h"
#include "remote/remote.h"
#include "util/process.h"

namespace corvella::far {

namespace {

// Another computer's ticket goes into an address that is opened here: only the form a ticket has.
bool is_ticket(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The system's opener with the address as its one argument, not waited for: the browser it starts
// lives on after it.
Result<> open_address(asio::io_context& io, const std::string& address) {
  auto opener = find_program("xdg-open");
  if (!opener) return fail("xdg-open is not installed");
  ChildCommand command{*opener, {address}, std::nullopt, child_environment()};
  command.null_input = true;
  command.null_output = true;
  auto child = ChildProcess::start(io, command);
  if (!child) return fail(child.error());
  // The child keeps itself until it has exited.
  (*child)->on_exit([keep = *child](int) {});
  return {};
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> remote_open(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  auto peer = far_peer_by_id(*remote->sync, ctx.text("id"));
  if (!peer) co_return fail("That computer is not paired any more");
  auto answer = co_await call_sync_peer(json::object{}, *peer, "/ticket");
  if (!answer) co_return fail(answer.error());
  auto reply = parse_json(answer->body);
  if (!reply) co_return fail(reply.error());
  auto ticket = reply->is_object() ? text_member(*reply, "ticket") : std::nullopt;
  std::string path = "/pair#ticket=";
  if (ticket && is_ticket(*ticket)) path += *ticket;
  auto address = co_await resolve_peer_address(peer->addr, path);
  if (!address) co_return fail(address.error());
  if (std::getenv("CORVELLA_HIDDEN")) co_return nullptr;
  auto opened = open_address(ctx.app()->runtime.io(), *address);
  if (!opened) co_return fail(opened.error());
  co_return nullptr;
}

}  // namespace corvella::far
