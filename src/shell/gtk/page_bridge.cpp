// The page bridge: the page API put into each of our pages, the script message handler that takes the
// pages' calls and answers them in the order they came, the shell's own channel for long answers and long
// commands, the window operations a page asks for, and the events that reach the pages in frames.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string_view>

#include "core/command.h"
#include "core/main_thread.h"
#include "shell/answer_text.h"
#include "shell/config.h"
#include "shell/gtk/shell_parts.h"
#include "shell/permissions.h"

namespace corvella::gtk {

namespace {

constexpr const char* page_api_source =
#include "page_api.inc"
    ;

// Answers from this size on are fetched by their page over the shell's own channel (the page security
// policy's "ipc:" connections): a JavaScript string of a 28 MB chat list would take this thread, the one
// that paints the windows, some 350 ms to make and hand over.
constexpr std::size_t fetched_answer_size = std::size_t{256} * 1024;

std::string js_string(std::string_view text) { return json::serialize(json::value(json::string(text))); }

}  // namespace

gboolean Callbacks::message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* win = static_cast<GtkShell::Win*>(data);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  webkit_script_message_reply_ref(reply);
  win->shell->handle_message(win, text, reply, g_object_ref(jsc_value_get_context(value)));
  return TRUE;
}

WebKitUserContentManager* page_content(GtkShell::Win* win, const PageWindow& page) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string source = page_api_source;
  source.replace(source.find("__LABEL__"), 9, js_string(page.label));
  std::string own_pages = std::string(config::own_scheme) + "://" + std::string(config::own_host) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!page.init_script.empty()) {
    WebKitUserScript* init = webkit_user_script_new(page.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvella", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvella", G_CALLBACK(Callbacks::message), win);
  return content;
}

// Commands run in the order their messages came. A long command handed in ahead is read into its JSON
// on a worker, away from the thread that paints the windows, and the messages after it wait for it.
void GtkShell::handle_message(Win* win, const std::string& text, void* reply_handle, void* js_context) {
  auto message = parse_json(text);
  auto held = message ? text_member(*message, "held") : std::nullopt;
  if (!held && waiting_.empty()) return run_message(win, std::move(message), reply_handle, js_context);
  auto turn = std::make_shared<Waiting>(Waiting{win, win->label, std::nullopt, reply_handle, js_context});
  waiting_.push_back(turn);
  if (!held) {
    turn->message = std::move(message);
    return;
  }
  auto found = held_commands_.find(*held);
  if (found == held_commands_.end() || !app_) {
    turn->message = Result<json::value>(fail("Corvella could not take the command in. Try again."));
    return run_waiting();
  }
  asio::post(app_->runtime.blocking(), [this, turn, whole = std::move(found->second.text)] {
    auto parsed = parse_json(whole);
    on_main_thread([this, turn, parsed = std::move(parsed)]() mutable {
      turn->message = std::move(parsed);
      run_waiting();
    });
  });
  held_commands_.erase(found);
}

void GtkShell::run_waiting() {
  while (!waiting_.empty() && waiting_.front()->message) {
    auto turn = waiting_.front();
    waiting_.pop_front();
    auto open = windows_.find(turn->label);
    if (open == windows_.end() || open->second != turn->win) {
      // Its window went meanwhile: nobody waits for the answer.
      webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(turn->reply));
      g_object_unref(static_cast<JSCContext*>(turn->ctx));
      continue;
    }
    run_message(turn->win, std::move(*turn->message), turn->reply, turn->ctx);
  }
}

void GtkShell::run_message(Win* win, Result<json::value> message, void* reply_handle, void* js_context) {
  auto* reply_ptr = static_cast<WebKitScriptMessageReply*>(reply_handle);
  auto* ctx = static_cast<JSCContext*>(js_context);
  Reply reply = [this, reply_ptr, ctx](Result<json::value> answer) {
    std::string text = answer ? answer_text(*answer) : std::string();
    std::string error = answer ? std::string() : answer.error();
    bool ok = answer.has_value();
    on_main_thread([shell = this, reply_ptr, ctx, ok, text = std::move(text), error = std::move(error)]() mutable {
      // The events sent before the answer reach the page before it, as the page expects.
      shell->deliver(shell->events_batch_.take_now());
      if (ok) {
        JSCValue* value = nullptr;
        if (text.size() >= fetched_answer_size) {
          value = jsc_value_new_object(ctx, nullptr, nullptr);
          JSCValue* at = jsc_value_new_string(ctx, shell->hold_answer(std::move(text)).c_str());
          jsc_value_object_set_property(value, "at", at);
          g_object_unref(at);
        } else {
          value = jsc_value_new_string(ctx, text.c_str());
        }
        webkit_script_message_reply_return_value(reply_ptr, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply_ptr, error.c_str());
      }
      webkit_script_message_reply_unref(reply_ptr);
      g_object_unref(ctx);
    });
  };

  std::string cmd = message ? std::string(text_member(*message, "cmd").value_or("")) : "";
  bool own = config::is_own_page(webkit_web_view_get_uri(win->view) ? webkit_web_view_get_uri(win->view) : "");
  if (cmd.starts_with("plugin:")) {
    const json::value* args = member(*message, "args");
    shell_operation(win, cmd, args ? *args : json::value(json::object()), reply);
    return;
  }
  if (!own) return reply(fail("Command " + cmd + " not allowed by ACL"));
  // In a test run each command's name (never its arguments) is logged, for the start benchmark.
  if (test_run_) std::fprintf(stderr, "corvella: command %s\n", cmd.c_str());
  if (!app_) return reply(fail("Corvella is still starting."));
  Call call;
  call.name = cmd;
  if (message) {
    // Moved, not copied: the arguments of a save are the whole chat list.
    json::value* args = message->is_object() ? message->get_object().if_contains("args") : nullptr;
    call.args = args ? std::move(*args) : json::value(json::object());
  }
  call.window = win->label;
  call.reply = reply;
  if (!dispatch_command(app_, call)) reply(fail("Command " + cmd + " not found"));
}

std::string GtkShell::hold_answer(std::string text) {
  // An answer its page never fetched (the page went meanwhile) is let go a minute later.
  const gint64 now = g_get_monotonic_time();
  std::erase_if(held_answers_, [now](const auto& held) { return now - held.second.since > 60 * G_USEC_PER_SEC; });
  gchar* token = g_uuid_string_random();
  std::string address = std::string(answer_scheme) + "://" + std::string(config::own_host) + "/" + token;
  held_answers_.emplace(token, Held{std::move(text), now});
  g_free(token);
  return address;
}

namespace {

// Answers a request of the shell's own channel with `text` as UTF-8, readable by our own pages only.
void finish_with_text(WebKitURISchemeRequest* request, std::string text) {
  auto* held = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string origin = std::string(config::own_scheme) + "://" + std::string(config::own_host);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_not_found(WebKitURISchemeRequest* request, const char* what) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, what);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// Each held answer is served once, to our own pages, as its UTF-8 bytes without a copy. A long command
// comes the other way, as the body of a request to "command", and a very long one in pieces: the first
// to "command", each next one to "command/" and the name the first was given.
void GtkShell::serve_answer(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.starts_with('/')) path.remove_prefix(1);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const bool post = method && std::string_view(method) == "POST";
  if (post && path == "command") return hand_in_command(shell, request, {});
  if (post && path.starts_with("command/") && path.size() > 8) return hand_in_command(shell, request, path.substr(8));
  auto found = shell->held_answers_.find(path);
  if (found == shell->held_answers_.end()) return finish_not_found(request, "No such answer");
  std::string text = std::move(found->second.text);
  shell->held_answers_.erase(found);
  finish_with_text(request, std::move(text));
}

// The engine hands the body over from memory, so it is read whole at once. `more_of` names the held
// command a piece belongs to, empty for a command's first (or only) piece.
void GtkShell::hand_in_command(GtkShell* shell, WebKitURISchemeRequest* request, std::string_view more_of) {
  // Only our own pages give commands.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!page || !config::is_own_page(page)) return finish_not_found(request, "No command");
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return finish_not_found(request, "No command");
  // A command its page never named (the page went meanwhile) is let go a minute after its last piece.
  const gint64 now = g_get_monotonic_time();
  std::erase_if(shell->held_commands_, [now](const auto& held) { return now - held.second.since > 60 * G_USEC_PER_SEC; });
  std::string text;
  auto held = more_of.empty() ? shell->held_commands_.end() : shell->held_commands_.find(more_of);
  if (!more_of.empty() && held == shell->held_commands_.end()) {
    g_object_unref(body);
    return finish_not_found(request, "No command");
  }
  const bool piece = held != shell->held_commands_.end();
  std::string& into = piece ? held->second.text : text;
  std::vector<char> chunk(std::size_t{1} << 20);
  gssize n = 0;
  while ((n = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr)) > 0)
    into.append(chunk.data(), static_cast<std::size_t>(n));
  g_object_unref(body);
  if (n < 0) {
    // A piece read in part would leave the command cut: the whole of it goes.
    if (piece) shell->held_commands_.erase(held);
    return finish_not_found(request, "No command");
  }
  if (piece) {
    held->second.since = now;
    return finish_with_text(request, std::string(more_of));
  }
  gchar* token = g_uuid_string_random();
  std::string answer = token;
  g_free(token);
  shell->held_commands_.emplace(answer, Held{std::move(text), now});
  finish_with_text(request, std::move(answer));
}

void GtkShell::shell_operation(Win* win, const std::string& op, const json::value& args, const Reply& reply) {
  const char* uri = webkit_web_view_get_uri(win->view);
  if (auto allowed = permissions::check_shell_operation(op, win->label, uri && config::is_own_page(uri)); !allowed)
    return reply(fail(allowed.error()));
  if (op == "plugin:event|listen" || op == "plugin:event|unlisten") return reply(json::value(nullptr));
  if (op == "plugin:event|emit" || op == "plugin:event|emit_to") {
    auto event = text_member(args, "event");
    if (!event) return reply(fail("An event needs a name"));
    const json::value* payload = member(args, "payload");
    std::optional<std::string_view> target;
    if (op == "plugin:event|emit_to") target = text_member(args, "target");
    emit(*event, payload ? *payload : json::value(nullptr), target);
    return reply(json::value(nullptr));
  }
  GtkWindow* window = GTK_WINDOW(win->window);
  if (op == "plugin:window|start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win->window));
    gint x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  }
  reply(json::value(nullptr));
}

void GtkShell::emit(std::string_view event, const json::value& payload, std::optional<std::string_view> target) {
  const FrameStart start = events_batch_.add(event, payload, target);
  if (start == FrameStart::none) return;
  // The frame's first event: after a quiet frame it goes at once (as do the next few), and the frame goes
  // to the pages one frame from now. The sources may be added from any thread; they run on the loop's.
  if (start == FrameStart::at_once || start == FrameStart::also_now)
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer shell) -> gboolean {
      auto* self = static_cast<GtkShell*>(shell);
      self->deliver(self->events_batch_.take_now());
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  if (start == FrameStart::also_now) return;
  g_timeout_add(EventBatch::frame_ms, +[](gpointer shell) -> gboolean {
    auto* self = static_cast<GtkShell*>(shell);
    self->deliver(self->events_batch_.take_frame());
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkShell::deliver(const std::vector<Delivery>& deliveries) {
  if (deliveries.empty()) return;
  // An event for one window whose page has not loaded yet waits for it, and goes to it only then.
  bool any_held = false;
  for (const auto& d : deliveries) {
    if (!d.target) continue;
    auto it = windows_.find(*d.target);
    if (it != windows_.end() ? it->second->page_ready : opened_.contains(*d.target)) continue;
    auto& held = held_events_[*d.target];
    if (held.size() == held_events_most) held.erase(held.begin());
    held.push_back(d);
    any_held = true;
  }
  const std::string script = delivery_script(deliveries);
  for (auto& [label, win] : windows_) {
    const char* uri = webkit_web_view_get_uri(win->view);
    if (!uri || !config::is_own_page(uri)) continue;
    std::string own;
    if (any_held && !win->page_ready) {
      std::vector<Delivery> now;
      for (const auto& d : deliveries)
        if (d.target != label) now.push_back(d);
      if (now.empty()) continue;
      own = delivery_script(now);
    }
    const std::string& text = own.empty() ? script : own;
    webkit_web_view_evaluate_javascript(win->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkShell::page_load_changed(Win* win, bool finished) {
  win->page_ready = finished;
  if (!finished) return;
  auto held = held_events_.find(win->label);
  if (held == held_events_.end()) return;
  std::vector<Delivery> waiting = std::move(held->second);
  held_events_.erase(held);
  const char* uri = webkit_web_view_get_uri(win->view);
  if (!uri || !config::is_own_page(uri)) return;
  // What was sent to every window before these came has reached the page already; they go first.
  deliver(events_batch_.take_now());
  std::string script = delivery_script(waiting);
  webkit_web_view_evaluate_javascript(win->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace corvella::gtk
