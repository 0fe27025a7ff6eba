// The five browser tools of the agents, their site cards and the sign-in guard.
#include "browser/agent_tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "browser/address.h"
#include "browser/page.h"
#include "core/application.h"
#include "tools/approval.h"
#include "tools/pictures.h"
#include "tools/pool.h"
#include "util/oneshot.h"
#include "util/text.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace corvella::browser {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* no_page = "No page is open. Call browser_open first.";

asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

void browser_step(const engines::NewsFn& news, Browser& browser, const std::string& text) {
  if (!news) return;
  // The number comes from a counter shared by the whole browser, so steps from different panes get
  // different ids. `browser_shot` draws from the same counter for its own step.
  std::string id = "browse" + std::to_string(browser.steps.fetch_add(1));
  news(json::object{{"status", text}, {"step", {{"id", id}, {"kind", "browse"}, {"text", text}, {"done", true}}}});
}

// Lets an action take effect: a load it starts has 900 ms to begin, and is waited for until the limit.
asio::awaitable<void> wait_for_page(std::chrono::milliseconds limit, std::shared_ptr<BrowserPane> record,
                                    std::uint64_t loads_before) {
  // A click that starts no load is polled until 900 ms have passed and then gets the closing 250
  // ms, about 1.2 seconds in all. A load under way keeps the loop going until it ends or `limit`
  // is reached. The closing pause comes on top of `limit`.
  const auto start = Clock::now();
  co_await pause(150ms);
  while (true) {
    auto since = Clock::now() - start;
    if (since >= limit) break;
    if (record->loading.load()) {
      co_await pause(100ms);
      continue;
    }
    // A changed count with nothing loading means a load has already come and gone, so the wait can
    // end early. This needs `loads_before` to be read before the action; read afterwards, a fast
    // load would look like none.
    if (record->loads.load() == loads_before && since < 900ms) {
      co_await pause(100ms);
      continue;
    }
    break;
  }
  co_await pause(250ms);
}

const json::value* member(const json::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// Only a real boolean true counts: a missing member, the text "true" or the number 1 is false.
bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }

// The user's answer to a site card; a call that is dropped meanwhile takes its card back as refused.
asio::awaitable<bool> site_approval(std::shared_ptr<Browser> browser, std::string host, std::string address,
                                    engines::NewsFn news, StopRef dropped) {
  auto tools = browser->tools;
  if (!tools) co_return false;
  const std::string id = tools::new_card_id();
  // The card's answer and the call's stop are two one-shots raced against each other, and
  // whichever is set first wakes the coroutine.
  auto answer = make_one_shot<bool>();
  {
    std::lock_guard hold(tools->cards_lock);
    // The one-shot is registered before the card is sent out, so an answer to the card finds its
    // entry however quickly it comes. The lock covers only the map and is not held while waiting.
    tools->site_cards[id] = answer;
  }
  json::object waiting = site_card(id, host, "waiting");
  waiting["change"].as_object()["diff"] = json::array{
      json::array{" ", "The AI wants to open " + address_for_agent(address)},
      json::array{" ", "Allow lets it use " + host +
                           " in this chat. It never types passwords: on a sign-in page it stops and you sign in "
                           "yourself."}};
  if (news) news(waiting);
  auto gone = make_one_shot<bool>();
  std::uint64_t listening = 0;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  if (dropped) listening = dropped->on_stop([gone] { gone->set(true); });
  auto racing = first_ready({answer, gone});
  co_await std::move(racing);
  // The stop listener and the map entry are both removed whichever side won, so no finished card
  // leaves either behind.
  if (dropped) dropped->forget(listening);
  {
    std::lock_guard hold(tools->cards_lock);
    tools->site_cards.erase(id);
  }
  // With a stop and no answer, `peek` has no value and the card counts as refused. An answer that
  // is already there counts even if the stop came too.
  const bool yes = answer->peek().value_or(false);
  if (news) news(site_card(id, host, yes ? "done" : "refused"));
  co_return yes;
}

// When the snapshot fails, its error replaces `before`, so after a click an error from here does
// not mean that the click was not made.
asio::awaitable<Result<json::array>> finished_report(std::shared_ptr<Browser> browser, std::string pane,
                                                     std::string before) {
  auto reading = page_snapshot(browser, pane);
  auto snapshot = co_await std::move(reading);
  if (!snapshot) co_return fail(snapshot.error());
  co_return text_content(before + page_report(*browser, pane, snapshot->page));
}

asio::awaitable<Result<json::array>> browser_open(std::shared_ptr<Browser> browser, std::string pane,
                                                  json::value arguments, engines::NewsFn news, StopRef dropped) {
  auto url = text_member(arguments, "url");
  if (!url) co_return fail("Give the url");
  auto address = normalize_address(*url);
  if (!address) co_return fail(address.error());
  auto verdict = check_agent_address(*browser, pane, *address);
  // A refusal by the rules ends the call before any card is shown; only an Ask verdict reaches the
  // user.
  if (auto* refused = std::get_if<Refused>(&verdict)) co_return fail(refused->why);
  if (auto* ask = std::get_if<Ask>(&verdict)) {
    auto asking = site_approval(browser, ask->host, address->text, news, dropped);
    bool yes = co_await std::move(asking);
    // The user's no goes back as ordinary text and not as an error, so the agent gets an
    // instruction it can act on.
    if (!yes)
      co_return text_content("The user did not allow " + ask->host +
                             " in this chat. Do not try to reach it another way: tell the user what you could not "
                             "check.");
    // The host joins the list before the window opens, so `check_pane_navigation` lets the page
    // move on within that host without asking again.
    allow_host(*browser, pane, ask->host);
  }
  browser_step(news, *browser, "opened " + address_for_agent(address->text));
  emit_browser(*browser, {{"pane", pane}, {"open", true}});
  auto record = pane_entry(*browser, pane);
  {
    std::lock_guard hold(record->blocked_lock);
    // An address blocked earlier in this pane no longer applies once a new one is opened.
    record->blocked.reset();
  }
  // Must be read before the window is opened, because `wait_for_page` compares against it to see
  // whether a load took place.
  const std::uint64_t before = record->loads.load();
  auto opening = open_pane_window(*browser, pane, address->text);
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(opened.error());
  auto settling = wait_for_page(20s, record, before);
  co_await std::move(settling);
  auto reporting = finished_report(browser, pane, "");
  co_return co_await std::move(reporting);
}

asio::awaitable<Result<json::array>> browser_read(std::shared_ptr<Browser> browser, std::string pane,
                                                  engines::NewsFn news) {
  // There is no window check here as in the other tools; a failure of `page_snapshot` is what the
  // agent gets. The step is reported only after a successful read.
  auto reading = page_snapshot(browser, pane);
  auto snapshot = co_await std::move(reading);
  if (!snapshot) co_return fail(snapshot.error());
  auto url = text_member(snapshot->page, "url");
  browser_step(news, *browser, "read " + (url ? address_for_agent(*url) : std::string("the page")));
  co_return text_content(page_report(*browser, pane, snapshot->page));
}

asio::awaitable<Result<json::array>> browser_act(std::shared_ptr<Browser> browser, std::string pane,
                                                 json::value arguments, engines::NewsFn news, bool typing) {
  auto window = pane_window(*browser, pane);
  if (!window) co_return fail(no_page);
  auto record = pane_entry(*browser, pane);
  // The arguments are checked before any script is built, so a bad element number or a missing
  // text leaves the page untouched.
  auto n = read_ref(arguments);
  if (!n) co_return fail(n.error());
  std::string script;
  if (typing) {
    auto text = text_member(arguments, "text");
    if (!text) co_return fail("Give the text");
    script = type_script(*n, *text, is_true(member(arguments, "enter")));
  } else script = click_script(*n);
  // Taken before the script runs, since the click itself may start the load that `wait_for_page`
  // looks for.
  const std::uint64_t before = record->loads.load();
  auto acting = run_page_script(browser, *window, std::move(script));
  auto answer = co_await std::move(acting);
  if (!answer) {
    // The error is recognised by the word "gone" in its text, so whatever words that error must
    // keep it. Other errors pass through unchanged.
    if (answer.error().find("gone") != std::string::npos)
      co_return fail("That element is not on the page any more. Call browser_read for a new list.");
    co_return fail(answer.error());
  }
  // On a sign-in answer the call stops: the pane is opened for the user, the agent is given
  // `signin_text`, and no step is reported or page load awaited.
  if (is_true(member(*answer, "signin"))) {
    emit_browser(*browser, {{"pane", pane}, {"signin", true}, {"open", true}});
    if (news) news(json::object{{"status", "Waiting for you to sign in"}});
    co_return text_content(std::string(signin_text));
  }
  browser_step(news, *browser, std::string(typing ? "typed in [" : "clicked [") + std::to_string(*n) + "]");
  auto settling = wait_for_page(15s, record, before);
  co_await std::move(settling);
  auto reporting = finished_report(browser, pane, "Done. The page now:\n");
  co_return co_await std::move(reporting);
}

// A missing or non-numeric entry gives 0, so an odd answer from the page script does not throw.
double number_at(const json::value& list, std::size_t i) {
  if (!list.is_array() || i >= list.get_array().size()) return 0;
  const auto& v = list.get_array()[i];
  return v.is_number() ? v.to_number<double>() : 0;
}

asio::awaitable<Result<json::array>> browser_shot(std::shared_ptr<Browser> browser, std::string pane,
                                                  engines::NewsFn news) {
  auto window = pane_window(*browser, pane);
  if (!window) co_return fail(no_page);
  emit_browser(*browser, {{"pane", pane}, {"open", true}});
  auto sizing = run_page_script(browser, *window, "JSON.stringify([innerWidth,innerHeight,scrollX,scrollY])");
  auto size = co_await std::move(sizing);
  if (!size) co_return fail(size.error());
  // The floor of 1 keeps the division below defined when the page gives no width. A page 1200 wide
  // gets a scale of 900 / 1200 = 0.75; one 600 wide keeps 1.
  const double width = std::max(1.0, number_at(*size, 0));
  const double scale = 900 / width < 1 ? 900 / width : 1;
  auto app = browser->app.lock();
  if (!app) co_return fail("Corvella is closing");
  // The shell's callback shares ownership of the slot, and through it of the box, so pixels that
  // arrive after the 12 seconds still find live objects.
  auto box = make_one_shot<std::optional<Result<Shell::Pixels>>>();
  auto slot = std::make_shared<AnswerSlot<std::optional<Result<Shell::Pixels>>>>();
  slot->sender = box;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  app->shell.pane_view_pixels(*window, [slot](std::optional<Result<Shell::Pixels>> got) {
    answer_once(*slot, std::move(got));
  });
  auto got = co_await OneShot<std::optional<Result<Shell::Pixels>>>::wait(box, 12s);
  // The result has three layers, opened in this order: no value within the time limit, an answer
  // without a picture, and the shell's own error. Only after all three checks may `***got` be
  // read.
  if (!got) co_return fail("The picture took too long");
  if (!*got) co_return fail("No picture came back");
  if (!**got) co_return fail((**got).error());
  auto tools = browser->tools;
  if (!tools) co_return fail("No picture came back");
  // Scaling, encoding and writing the file run on the blocking pool. The job owns the pixels and a
  // copy of the folder path, so it borrows nothing from this frame. It returns both the stored
  // file's details and the JPEG bytes: the path goes into the news, the bytes to the agent.
  auto keeping = tools::on_blocking_pool<Result<std::pair<tools::KeptPicture, std::string>>>(
      *tools,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [pixels = std::move(***got), scale, folder = tools->pictures_folder]()
          -> Result<std::pair<tools::KeptPicture, std::string>> {
        auto jpeg = page_picture_jpeg(pixels, scale);
        if (!jpeg) return fail(jpeg.error());
        auto stored = tools::store_picture_bytes(folder, *jpeg);
        if (!stored) return fail(stored.error());
        return std::pair{std::move(*stored), std::move(*jpeg)};
      },
      fail("No picture came back"));
  auto kept = co_await std::move(keeping);
  if (!kept) co_return fail(kept.error());
  // The address is asked for only after the picture is kept, and waits at most 2 seconds. A late
  // or missing address leaves the text empty and does not fail the call.
  auto where = make_one_shot<std::optional<std::string>>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  app->shell.pane_view_address(*window, [where](std::optional<std::string> at) { where->set(std::move(at)); });
  auto at = co_await OneShot<std::optional<std::string>>::wait(where, 2s);
  const std::string address = at && *at ? address_for_agent(**at) : std::string();
  if (news)
    news(json::object{{"status", "Looking at the page"},
                      {"step", {{"id", "browse" + std::to_string(browser->steps.fetch_add(1))},
                                {"kind", "see"},
                                {"text", address},
                                {"done", true},
                                {"pics", json::array{json::object{{"name", "Browser"}, {"path", kept->first.path}}}}}}});
  json::array out = text_content("What " + address + " looks like now.");
  out.push_back(json::object{{"type", "image"}, {"data", base64_encode(kept->second)}, {"mimeType", kept->first.mime}});
  co_return out;
}

asio::awaitable<Result<json::array>> entry_call(std::weak_ptr<Browser> weak, std::string pane, std::string name,
                                                json::value arguments, engines::NewsFn news, StopRef dropped) {
  // The strong reference taken here keeps the browser alive for the whole call, while the tool
  // entry itself holds only a weak one.
  auto browser = weak.lock();
  if (!browser) co_return fail("Corvella is closing");
  auto calling = browser_tool(std::move(browser), std::move(pane), std::move(name), std::move(arguments),
                                  std::move(news), std::move(dropped));
  co_return co_await std::move(calling);
}

// The encoder hands over its output in pieces, so each is appended. `context` is the `out` string
// of `page_picture_jpeg`.
void jpeg_sink(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

// An array with a single text item; `browser_shot` adds its image as a second item.
json::array text_content(std::string text) {
  return json::array{json::object{{"type", "text"}, {"text", std::move(text)}}};
}

// The same id is sent again with another state, which is how a "waiting" card turns into "done" or
// "refused".
json::object site_card(std::string_view id, std::string_view host, std::string_view state) {
  return json::object{{"change", {{"id", id}, {"file", host}, {"act", "site"}, {"state", state}}}};
}

Result<std::string> page_picture_jpeg(const Shell::Pixels& pixels, double scale) {
  // The byte count must be exactly width times height times 4, because the loops below index the
  // buffer without further checks.
  if (pixels.width <= 0 || pixels.height <= 0 ||
      pixels.rgba.size() != static_cast<std::size_t>(pixels.width) * pixels.height * 4)
    return fail("No picture came back");
  // Written as `!(scale > 0)` so that NaN falls back to 1 as well. Nothing is ever enlarged.
  if (!(scale > 0) || scale > 1) scale = 1;
  // The view may hold more pixels than the page's own width suggests. With 2400 by 1600 pixels and
  // a scale of 0.75, the width comes to 1800 and is cut to 900; the factor is then worked out
  // again as 0.375, giving a height of 600 and keeping the shape.
  int width = std::max(1, static_cast<int>(std::lround(pixels.width * scale)));
  width = std::min(width, 900);
  const double factor = static_cast<double>(width) / pixels.width;
  const int height = std::max(1, static_cast<int>(std::lround(pixels.height * factor)));
  // Each pixel of the picture is the mean of the view's pixels it covers.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(pixels.rgba.data());
  for (int y = 0; y < height; ++y) {
    // Integer division splits the rows into adjoining ranges, and the `max` gives each at least
    // one row. The columns work alike: shrinking 3 to 2, the first pixel covers column 0 and the
    // second covers columns 1 and 2.
    const int y0 = y * pixels.height / height, y1 = std::max(y0 + 1, (y + 1) * pixels.height / height);
    for (int x = 0; x < width; ++x) {
      const int x0 = x * pixels.width / width, x1 = std::max(x0 + 1, (x + 1) * pixels.width / width);
      // Only the first three of each pixel's four bytes are summed; the fourth is dropped, as the
      // JPEG is written with three channels.
      unsigned sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 3; ++c) sum[c] += in[(static_cast<std::size_t>(sy) * pixels.width + sx) * 4 + c];
      // Never 0, since both ranges hold at least one row and one column.
      const unsigned count = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 3; ++c)
        rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] = static_cast<unsigned char>(sum[c] / count);
    }
  }
  std::string out;
  // The 70 is the JPEG quality, from 1 to 100. An empty result counts as a failure even when the
  // encoder reports success.
  if (!stbi_write_jpg_to_func(jpeg_sink, &out, width, height, 3, rgb.data(), 70) || out.empty())
    return fail("No picture came back");
  return out;
}

hub::BrowserEntry browser_tool_entry(const std::weak_ptr<Browser>& browser) {
  // A plain lambda that passes a copy of the weak pointer to `entry_call`. Were the lambda itself
  // a coroutine, its captures would live in the lambda object and dangle if that went away during
  // a call.
  return [browser](std::string pane, std::string name, json::value arguments, engines::NewsFn news, StopRef dropped) {
    return entry_call(browser, std::move(pane), std::move(name), std::move(arguments), std::move(news),
                      std::move(dropped));
  };
}

asio::awaitable<Result<json::array>> browser_tool(std::shared_ptr<Browser> browser, std::string pane,
                                                  std::string name, json::value arguments, engines::NewsFn news,
                                                  StopRef dropped) {
  // Arguments of any other type become an empty object, so the tool answers with its own message,
  // such as "Give the url".
  if (!arguments.is_object()) arguments = json::object{};
  // Stays empty when no name matches, which is how an unknown tool is noticed. An awaitable does
  // not start until it is awaited, so the chosen tool first runs at the last line.
  std::optional<asio::awaitable<Result<json::array>>> call;
  if (name == "browser_open")
    call = browser_open(std::move(browser), std::move(pane), std::move(arguments), std::move(news), std::move(dropped));
  else if (name == "browser_read") call = browser_read(std::move(browser), std::move(pane), std::move(news));
  else if (name == "browser_click" || name == "browser_type")
    call = browser_act(std::move(browser), std::move(pane), std::move(arguments), std::move(news),
                       name == "browser_type");
  else if (name == "browser_shot") call = browser_shot(std::move(browser), std::move(pane), std::move(news));
  if (!call) co_return fail("There is no such tool");
  co_return co_await std::move(*call);
}

}  // namespace corvella::browser
