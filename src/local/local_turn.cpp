/*
 * Runs one chat turn with a model on a local server: it opens the tool door, has Ollama load the
 * model if needed, builds the messages and loops over passes. Each pass sends the whole message
 * list, streams the answer to the pane, runs the tools asked for and appends calls and results for
 * the next pass; a pass without tool calls ends the turn. Turn holds what lasts across passes,
 * Exchange what belongs to one request, and both meet in the tally. The list of chat-only models
 * outlives the turns, which share it under its own lock.
 */
#include "local/local_turn.h"

#include <mutex>
#include <set>

#include "core/app_state.h"
#include "core/chat_text.h"
#include "local/chat_stream.h"
#include "local/client.h"
#include "local/door.h"
#include "local/models.h"
#include "local/servers.h"
#include "rules/commands.h"
#include "rules/prompts.h"
#include "tools/catalogue.h"
#include "tools/pictures.h"
#include "tools/tool_state.h"
#include "util/http.h"
#include "util/lines.h"
#include "util/oneshot.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::local {

namespace {

using namespace std::chrono_literals;
using Loaded = LoadState::Loaded;

constexpr const char* stopped_text = "Stopped";
constexpr const char* chat_only_note = "This model can only chat";
constexpr std::uint64_t context_room = 300;
constexpr std::uint64_t short_context = 32'000;
constexpr std::size_t largest_error_body = 1u << 20;
constexpr int most_resends = 2;

struct ChatOnlyModels {
  std::mutex lock;
  std::set<std::string, std::less<>> ids;
};

ChatOnlyModels& chat_only_models() {
  static ChatOnlyModels models;
  return models;
}

// One request and its answer as it streams in. The HTTP client's thread feeds it, the turn's task reads
// it and, while the first answer has not come, ticks; the lock keeps their news in one order.
struct Exchange {
  // news is copied from n before stream moves it away. That holds because members are initialized
  // in the order of their declaration, so news has to stay declared above stream.
  Exchange(engines::NewsFn n, TurnTally& tally, std::string server, std::size_t messages)
      : news(n), stream(std::move(n), tally, std::move(server), messages) {}
  engines::NewsFn news;
  std::mutex lock;
  bool answered = false;
  bool waiting_shown = false;
  long status = 0;
  std::string error_body;
  LineBuffer lines;
  ChatStream stream;
  std::optional<std::string> failure;  // an error event, or a line past the reader's limit

  // Takes the bytes of the body as they arrive; false means that no more are wanted. The first
  // piece fixes the status, which decides for the rest whether bytes are read as events or
  // collected as the server's error text.
  bool piece(const http::Response& head, std::string_view bytes) {
    std::lock_guard hold(lock);
    if (!answered) {
      answered = true;
      status = head.status;
      if (waiting_shown) news(json::object{{"status", "Thinking"}});
      waiting_shown = false;
    }
    if (status < 200 || status > 299) {
      if (error_body.size() + bytes.size() > largest_error_body) return false;
      error_body.append(bytes);
      return true;
    }
    auto values = split_lines(lines, bytes);
    if (!values) {
      failure = values.error();
      return false;
    }
    for (const auto& v : *values) {
      if (auto f = stream.take(v)) {
        failure = std::move(f);
        return false;
      }
    }
    return true;
  }
};

struct Turn {
  std::shared_ptr<App> app;
  std::string model_id, model;
  ModelServer server;
  std::optional<std::string> key;
  std::optional<std::string> door;
  json::array tools;
  bool tools_offered = false;
  LoadState load;
  std::optional<std::uint64_t> context;
  bool ctx_sent = false;
  json::array messages;
  TurnTally tally;
  bool usage_option = true;
  engines::NewsFn news;
  StopRef stop;

  bool stopped() const { return stop && stop->signalled(); }

  // Sent at most once a turn, and only for a context under 32,000 tokens with tools on offer:
  // 8,192 is reported, 32,000 itself is not. tools_offered must therefore be set before a context
  // is learned.
  void ctx_news(std::uint64_t length) {
    if (!tools_offered || length >= short_context || ctx_sent) return;
    ctx_sent = true;
    news(json::object{{"ctx", {{"tokens", length}, {"ollama", load.from_ollama}, {"server", server.name}}}});
  }

  void learn_context(std::optional<std::uint64_t> running) {
    if (context || !running) return;
    context = running;
    ctx_news(*running);
  }

  // Nothing is checked while the context is unknown. Once a server has reported prompt tokens,
  // that count stands for the messages and tools of its request, and only the messages appended
  // since are estimated; before that, everything is. With a context of 32,768, a reported 30,000
  // and 2,468 estimated for the new messages, 32,468 + 300 just fits; one token more yields the
  // failure text.
  std::optional<std::string> context_overflow() const {
    if (!context) return std::nullopt;
    std::uint64_t estimate;
    if (tally.prompt_tokens > 0) {
      json::array added(
          messages.begin() + static_cast<std::ptrdiff_t>(std::min(tally.prompt_messages, messages.size())),
          messages.end());
      estimate = tally.prompt_tokens + estimate_tokens(added);
    } else {
      estimate = estimate_tokens(messages) + estimate_tokens(tools);
    }
    if (estimate + context_room <= *context) return std::nullopt;
    return context_overflow_text(model, *context, estimate, tools_offered, load.from_ollama, server.name);
  }
};

http::Options chat_request(const Turn& t, const json::object& body) {
  http::Options o = local_request("POST", t.server.url + "/chat/completions");
  o.headers.emplace_back("Content-Type", "application/json");
  if (t.key && !t.key->empty()) o.headers.emplace_back("Authorization", "Bearer " + *t.key);
  o.body = to_json(body);
  return o;
}

struct Answer {
  http::Response response;
  std::shared_ptr<Exchange> exchange;
};

// Sends the body and waits for the whole answer; with `ticking`, ticks every second until the first
// bytes come (the model may still be loading). The turn awaits it at once and outlives it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<Answer> send_chat_request(Turn& t, const json::object& body, bool ticking,
                                          bool waiting_shown) {
  auto exchange = std::make_shared<Exchange>(t.news, t.tally, t.server.name, t.messages.size());
  exchange->waiting_shown = waiting_shown;
  auto box = make_one_shot<http::Response>();
  auto ex = co_await asio::this_coro::executor;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  http::BodySink sink = [exchange](const http::Response& head, std::string_view bytes) {
    return exchange->piece(head, bytes);
  };
  asio::co_spawn(
      ex, http::fetch_async(chat_request(t, body), std::move(sink), t.stop),
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [box](const std::exception_ptr&, http::Response r) { box->set(std::move(r)); });
  // Left only when the box is filled. A wait that timed out yields nothing and falls through to
  // the checks below, which either probe the server or show one waiting status.
  for (;;) {
    auto waiting = OneShot<http::Response>::wait(
        box, ticking ? std::optional(std::chrono::milliseconds(1000)) : std::nullopt);
    auto got = co_await std::move(waiting);
    if (got) co_return Answer{std::move(*got), exchange};
    {
      // Once the answer streams, only its end is awaited: no more probes beside it.
      std::lock_guard hold(exchange->lock);
      if (exchange->answered) {
        ticking = false;
        continue;
      }
    }
    if (t.load.loaded == Loaded::no) {
      auto probing = probe_load_state(t.server, t.key, t.model);
      LoadState probe = co_await std::move(probing);
      // The lock is taken only after the probe, as a mutex must not be held across a co_await; the
      // answer may have begun meanwhile, hence the second look at answered.
      std::lock_guard hold(exchange->lock);
      if (exchange->answered || probe.loaded != Loaded::yes) continue;
      ticking = false;
      t.news(json::object{{"status", "Thinking"}});
      // Cleared so that the first piece does not announce "Thinking" again.
      exchange->waiting_shown = false;
      t.learn_context(probe.running_ctx);
    } else {
      std::lock_guard hold(exchange->lock);
      if (exchange->answered) continue;
      if (!exchange->waiting_shown) t.news(json::object{{"status", "Waiting for " + t.server.name}});
      exchange->waiting_shown = true;
      // Shown once; from now on only the answer is awaited.
      ticking = false;
    }
  }
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A user message's pictures go with its text as image parts; the other roles carry text only.
Result<json::array> chat_messages(std::string system, const std::vector<engines::Message>& chat) {
  json::array out;
  out.push_back(json::object{{"role", "system"}, {"content", std::move(system)}});
  for (std::size_t i = api::history_window(chat); i < chat.size(); ++i) {
    bool user = chat[i].role == "user";
    std::vector<engines::Picture> pictures;
    if (user) api::add_message_pictures(chat[i], pictures);
    // Without pictures the content stays a plain string; only with them does it become a list of
    // parts, text first.
    if (pictures.empty()) {
      out.push_back(json::object{{"role", user ? "user" : "assistant"}, {"content", api::message_text(chat[i])}});
      continue;
    }
    json::array parts{json::object{{"type", "text"}, {"text", api::message_text(chat[i])}}};
    for (const auto& p : pictures) {
      auto data = engines::picture_base64(p.path);
      // One unreadable picture fails the whole list, and with it the turn, before a chat request
      // goes out.
      if (!data) return fail(data.error());
      parts.push_back(json::object{{"type", "image_url"}, {"image_url", {{"url", "data:" + p.type + ";base64," + *data}}}});
    }
    out.push_back(json::object{{"role", "user"}, {"content", std::move(parts)}});
  }
  return out;
}

// Results of these calls are reused within a turn until one of the changing tools succeeds; see
// done in local_model_turn.
bool is_reading_tool(std::string_view name) {
  return name == "list_files" || name == "search_files" || name == "read_file";
}
bool is_changing_tool(std::string_view name) {
  return name == "write_file" || name == "delete_file" || name == "edit_file";
}

struct DoneCall {
  std::string name, arguments, result;
};

}  // namespace

json::object chat_request_body(std::string_view model, const json::array& messages, bool usage_option,
                               const json::array& tools) {
  json::object body;
  body["model"] = model;
  body["stream"] = true;
  body["messages"] = messages;
  if (usage_option) body["stream_options"] = json::object{{"include_usage", true}};
  if (!tools.empty()) body["tools"] = tools;
  return body;
}

// The place to change the setting and the hint about the folder vary separately: for a server
// "Lab" that is not Ollama, with tools, the text ends "raise its context length to 64k in Lab, or
// send this without a folder."
std::string context_overflow_text(std::string_view model, std::uint64_t context, std::uint64_t estimate,
                                  bool with_tools, bool from_ollama, std::string_view server) {
  std::string text = std::string(model) + " has a " + context_label(context) + " memory (" +
                     std::to_string(context) + " tokens), and this chat";
  if (with_tools) text += " with the file tools";
  text += " already needs about " + std::to_string(estimate) +
          " tokens. The server would cut something off without telling you. To fix it, ";
  text += from_ollama ? std::string("set Context length to 64k in Ollama's settings")
                      : "raise its context length to 64k in " + std::string(server);
  if (with_tools) text += ", or send this without a folder";
  return text + ".";
}

bool is_chat_only(const std::string& model_id) {
  auto& set = chat_only_models();
  std::lock_guard hold(set.lock);
  return set.ids.contains(model_id);
}

void add_chat_only(const std::string& model_id) {
  auto& set = chat_only_models();
  std::lock_guard hold(set.lock);
  set.ids.insert(model_id);
}

asio::awaitable<Result<>> local_model_turn(std::shared_ptr<App> app, std::string pane,
                                           std::vector<engines::Message> chat,
                                           std::optional<std::filesystem::path> folder, std::string model_id,
                                           engines::NewsFn news, StopRef stop) {
  Turn t{.app = app, .model_id = model_id, .news = std::move(news), .stop = std::move(stop)};
  // Splits at the first "#": "s1#m#2" gives the server id "s1" and the model "m#2".
  auto hash = model_id.find('#');
  if (hash == std::string::npos) co_return fail("That local model is not there any more");
  std::string server_id = model_id.substr(0, hash);
  t.model = model_id.substr(hash + 1);
  Store& store = *app->store;
  bool found = false;
  for (auto& s : model_servers(store)) {
    if (s.id != server_id) continue;
    t.server = std::move(s);
    found = true;
    break;
  }
  if (!found)
    co_return fail("That model server is not in the list any more. Add it again on the Usage and keys page.");
  t.key = server_key(store, t.server);

  std::vector<std::string> commands;
  if (folder && app->tools) {
    t.door = hub::open_tool_door(*app->tools, pane, *folder, "local");
    if (app->tools->commands) commands = rules::allowed_commands(*app->tools->commands, *folder);
    auto listing = door_request(*t.door, "tools/list", json::object{}, t.stop);
    auto listed = co_await std::move(listing);
    // Asked before the result is judged, since a stopped request may also come back as a failure
    // and the pane is to read "Stopped".
    if (t.stopped()) co_return fail(stopped_text);
    if (!listed) co_return fail(listed.error());
    if (const json::value* list = member(*listed, "tools"); list && list->is_array())
      t.tools = chat_completion_tools(list->get_array());
    if (!t.tools.empty() && is_chat_only(model_id)) {
      t.tools.clear();
      t.news(json::object{{"note", chat_only_note}});
    }
  }
  t.tools_offered = !t.tools.empty();

  auto probing = probe_load_state(t.server, t.key, t.model);
  t.load = co_await std::move(probing);
  // Naming just the model makes Ollama load it without generating text. The reply itself is not
  // looked at: the probe afterwards tells whether the model is loaded and with what context.
  if (t.load.from_ollama && t.load.loaded == Loaded::no) {
    t.news(json::object{{"status", "Loading the model"}});
    auto loading =
        server_call(t.server, "/api/generate", json::value(json::object{{"model", t.model}}), t.key, 1800s);
    co_await std::move(loading);
    if (t.stopped()) co_return fail(stopped_text);
    auto again = probe_load_state(t.server, t.key, t.model);
    t.load = co_await std::move(again);
    t.news(json::object{{"status", "Thinking"}});
  }
  t.learn_context(t.load.running_ctx);

  std::string system =
      folder ? tools::commands_prompt(*folder, commands) : std::string(engines::plain_chat_prompt);
  if (t.tools_offered && app->skills && app->skills->scanned) system += rules::skills_prompt(*app->skills);
  system += rules::rules_prompt(folder);
  // The pictures are read from their files: on the pool for blocking work when there is one.
  Result<json::array> messages = json::array();
  if (app->runtime) {
    // The lambda refers to locals of this coroutine, which stay alive because the work is awaited
    // at once.
    auto reading = app->runtime->run_blocking([&] { return chat_messages(std::move(system), chat); });
    messages = co_await std::move(reading);
  } else {
    messages = chat_messages(std::move(system), chat);
  }
  if (!messages) co_return fail(messages.error());
  t.messages = std::move(*messages);

  // Reads and changes already carried out in this turn, so a model that repeats a call gets the
  // old result instead of a second run.
  std::vector<DoneCall> done;
  int resends = 0;
  for (int pass = 0; pass < most_passes; ++pass) {
    if (t.stopped()) co_return fail(stopped_text);
    json::object body = chat_request_body(t.model, t.messages, t.usage_option, t.tools);
    if (auto overflow = t.context_overflow()) co_return fail(*overflow);
    bool ticking = pass == 0 && t.load.loaded != Loaded::yes;
    bool shown = false;
    if (pass == 0 && t.load.loaded == Loaded::no) {
      t.news(json::object{{"status", "Loading the model"}});
      shown = true;
    }
    auto sending = send_chat_request(t, body, ticking, shown);
    Answer answer = co_await std::move(sending);
    // The answer may have begun before a probe in send_chat_request found the model loaded, which
    // leaves the context unknown. The model may be running by now, so its context is asked for
    // once more.
    if (pass == 0 && t.load.loaded == Loaded::no && !t.context) {
      auto probe = probe_load_state(t.server, t.key, t.model);
      LoadState now = co_await std::move(probe);
      t.learn_context(now.running_ctx);
    }
    // A refusal of the first request may be mended by sending it again without what the server refused.
    while (pass == 0 && answer.response.complete() &&
           (answer.response.status < 200 || answer.response.status > 299) && resends < most_resends) {
      std::string lowered = lower_ascii(answer.exchange->error_body);
      long status = answer.response.status;
      bool has_usage = body.contains("stream_options");
      bool has_tools = body.contains("tools");
      bool client_error = status == 400 || status == 422;
      // The usage option named in the refusal goes first; then the tools; then, on a plain 400 or 422,
      // the usage option after all.
      bool usage_named =
          has_usage && (lowered.contains("stream_options") || lowered.contains("include_usage"));
      bool tools_refused =
          !usage_named && has_tools &&
          (client_error || (status >= 500 && (lowered.contains("tool") || lowered.contains("function"))));
      // A 400 that names neither option, with both keys sent, first drops the tools; a second such
      // 400 drops the usage option; a third is left to the error text below, as two resends are
      // the limit. A 503 that mentions neither tools nor the usage option breaks out at once.
      if (tools_refused) {
        add_chat_only(model_id);
        t.tools.clear();
        t.news(json::object{{"note", chat_only_note}});
      } else if (has_usage && (usage_named || client_error)) {
        t.usage_option = false;
      } else {
        break;
      }
      // Built anew rather than edited, so that the other keys keep their order.
      body = chat_request_body(t.model, t.messages, t.usage_option, t.tools);
      ++resends;
      if (t.stopped()) co_return fail(stopped_text);
      auto resending = send_chat_request(t, body, false, false);
      answer = co_await std::move(resending);
    }
    const http::Response& r = answer.response;
    Exchange& got = *answer.exchange;
    // The checks go from the specific to the general. A stop comes first, as it may also leave the
    // transfer incomplete; then a failure noted by piece, which ends the reading early and could
    // otherwise be reported as an unreachable server.
    if (t.stopped()) co_return fail(stopped_text);
    // A server may echo the request's headers, its key among them, in what it says went wrong.
    if (got.failure) co_return fail(without_key(*got.failure, t.key));
    if (r.ending == http::Ending::timed_out || (r.ending == http::Ending::failed && !r.answered()))
      co_return fail(not_answering_text(t.server));
    if (!r.complete()) co_return fail(t.server.name + " could not be reached");
    if (r.status < 200 || r.status > 299)
      co_return fail(server_error_text(t.server, r.status, got.error_body, t.key));

    std::vector<PendingCall> calls;
    std::string pass_text;
    {
      std::lock_guard hold(got.lock);
      // finish comes first: it releases held-back text and settles which calls remain, so calls
      // and text taken before it could be incomplete.
      got.stream.finish();
      calls = std::move(got.stream.calls());
      pass_text = got.stream.text();
    }
    // The turn ends here when there is nothing to run, and also when calls came although the tools
    // were withdrawn. Text from an earlier pass counts too, as the tally spans the turn; with
    // output tokens but no text the turn still succeeds, with a note.
    if (!t.door || calls.empty() || t.tools.empty()) {
      if (t.tally.text_seen) co_return Result<>{};
      if (t.tally.out_tokens > 0) {
        t.news(json::object{{"note", "The model finished without writing an answer"}});
        co_return Result<>{};
      }
      co_return fail(t.server.name + " sent no answer");
    }

    json::array entries;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Written back into the call, not just into the entry, because the tool message below must
      // carry the same id. A call at index 0 without an id becomes "call_0".
      if (calls[i].id.empty()) calls[i].id = "call_" + std::to_string(i);
      std::string_view args = calls[i].arguments;
      entries.push_back(json::object{
          {"id", calls[i].id},
          {"type", "function"},
          {"function",
           {{"name", calls[i].name},
            {"arguments", trim_white_space(args).empty() ? std::string("{}") : calls[i].arguments}}}});
    }
    // The assistant message with its tool_calls has to precede the tool messages that answer them
    // by id.
    t.messages.push_back(
        json::object{{"role", "assistant"}, {"content", pass_text}, {"tool_calls", std::move(entries)}});
    for (const auto& call : calls) {
      if (t.stopped()) co_return fail(stopped_text);
      // Only the comparison uses this form, so a different member order or spacing still counts as
      // the same call; the door gets the arguments as the model wrote them.
      std::string canonical = canonical_arguments(call.arguments);
      std::string result;
      const DoneCall* same = nullptr;
      for (const auto& d : done)
        if (d.name == call.name && d.arguments == canonical) same = &d;
      if (same) {
        result = same->result + "\nAlready done. Now answer the user.";
      } else {
        auto calling = door_tool_call(*t.door, call.name, call.arguments, t.stop);
        result = co_await std::move(calling);
        if (t.stopped()) co_return fail(stopped_text);
        if (is_reading_tool(call.name) && !result.starts_with("Error")) {
          // Failed reads are not kept, so the model may try them again.
          done.push_back({call.name, canonical, result});
        } else if (is_changing_tool(call.name) && result.starts_with("Done.")) {
          // Earlier reads may no longer match the files, so they are forgotten. The change itself
          // is kept, without the sentence added after it, so the same write sent again is not run.
          done.clear();
          done.push_back({call.name, canonical, result});
          result += " The file is changed now. Do not write it again to check it. Answer the user.";
        }
      }
      t.messages.push_back(json::object{
          {"role", "tool"}, {"tool_call_id", call.id}, {"name", call.name}, {"content", result}});
    }
    t.news(json::object{{"status", "Working"}});
  }
  // Reached only when every pass ended in tool calls.
  co_return fail("The model used tools " + std::to_string(most_passes) +
                 " times without finishing, so Corvella stopped it");
}

}  // namespace corvella::local
