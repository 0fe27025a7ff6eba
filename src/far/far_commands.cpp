/*
 * Answers the page's questions about paired computers. `far_list` reads the device list kept by
 * the sync state and makes no call, while `far_look` and `far_picture` each make one call with a
 * time limit and turn its failure text into the command's error. Only `far_picture` leaves
 * something behind, a picture file saved through the store.
 */
#include "far/far_commands.h"

#include "far/far_records.h"
#include "far/peer_calls.h"

#include "util/asio_frames.h"

namespace corvella::far {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto look_limit = std::chrono::milliseconds(5s);
constexpr auto find_limit = std::chrono::milliseconds(20s);

json::object computer(std::string_view id, std::string_view name, std::string_view os) {
  return json::object{{"id", id}, {"name", name}, {"os", os}};
}

}  // namespace

Result<json::value> far_list(Context& ctx) {
  auto far = ctx.state<Far>();
  // Without sync there is no identity to show, so the page still gets the usual shape, with empty
  // texts and an empty list.
  if (!far->sync) return json::object{{"me", computer("", "", "linux")}, {"list", json::array{}}};
  auto [id, name] = sync::this_device(*far->sync);
  json::array list;
  {
    std::lock_guard hold(far->sync->device_list_lock);
    for (const auto& peer : far->sync->device_list.peers) {
      // Browser entries share the peer list with computers and are left out here.
      if (peer.kind != "browser") list.emplace_back(computer(peer.id, peer.name, peer.os));
    }
  }
  return json::object{{"me", computer(id, name, "linux")}, {"list", std::move(list)}};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> far_look(Context& ctx) {
  auto calling = call_far_peer(look_limit, ctx.state<Far>(), ctx.text("id"), "look", json::object{});
  auto got = co_await std::move(calling);
  if (!got) co_return fail(got.error().text);
  co_return std::move(*got);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> far_picture(Context& ctx) {
  auto far = ctx.state<Far>();
  const auto& folder = ctx.optional_text("folder");
  json::object body{{"folder", folder ? json::value(json::string(*folder)) : json::value(nullptr)},
                    {"address", ctx.text("address")}};
  auto calling = call_far_peer(find_limit, far, ctx.text("id"), "find", std::move(body));
  auto got = co_await std::move(calling);
  if (!got) co_return fail(got.error().text);
  // Looked up only after the call, as the application may have gone away during a wait of up to 20
  // s.
  auto app = far_app(*far);
  if (!app || !app->store) co_return fail("That picture cannot be used");
  auto saved = save_far_picture(*app->store, *got);
  if (!saved) co_return fail(saved.error());
  co_return json::value(std::move(*saved));
}

}  // namespace corvella::far
