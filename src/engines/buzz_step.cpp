/*
 * Runs one step of Buzz's model along one of two roads, chosen by the model's kind. A Claude model
 * gets its message through the one process that `buzz_claude_process` hands out, while any other
 * kind runs as a normal engine turn under the pane's name, whose sessions are dropped when the
 * step's coroutine ends. Both roads take the picture as a file path, so it is on disk before
 * either begins. Getting the process and writing the file block, so both go through the runtime's
 * `run_blocking`.
 */
#include "engines/buzz_step.h"

#include "buzz/buzz_models.h"
#include "core/app_state.h"
#include "core/turn.h"
#include "core/usage_news.h"
#include "engines/buzz_process.h"
#include "engines/claude_chat.h"
#include "engines/question.h"
#include "store/chat_folder.h"
#include "util/safe.h"
#include "util/text.h"

#include "util/asio_frames.h"

namespace corvella::engines {

namespace {

// Well inside the 255 bytes a file name may have, temporary-name prefix included.
constexpr std::size_t longest_name = 200;

// The last field is the fast mode, which a Buzz step leaves off.
Pick pick_of(const buzz::BuzzModel& model) { return Pick{model.kind, model.model, model.level, false}; }

// Blocks: the folder check and the whole-file write.
Result<std::filesystem::path> write_picture(std::string_view pane, const std::string& bytes) {
  auto folder = private_chat_folder();
  if (!folder) return fail(folder.error());
  // The name depends on the pane alone, so each new picture replaces the pane's last one and the
  // files do not pile up with the steps.
  std::filesystem::path file = *folder / buzz_picture_name(pane);
  // Two panes whose names differ only in the replaced characters share the file: one write at a time.
  tools::FileLock held = tools::lock_file_path(file);
  if (auto written = tools::write_file_atomic(file, bytes); !written) return fail(written.error().text);
  return file;
}

// When the engines carry their own `forget_pane` hook, it does the whole job. Otherwise the pane's
// turn is stopped first and then its sessions are dropped for all three kinds, since the pane's
// name alone does not tell which engine ran.
void forget_step_pane(App& app, std::string_view pane) {
  if (app.engines && app.engines->forget_pane) {
    app.engines->forget_pane(pane);
    return;
  }
  stop_pane(app, pane);
  for (const char* kind : {"claude", "codex", "gemini"}) drop_pane_sessions(app, pane, kind);
}

}  // namespace

std::string buzz_picture_name(std::string_view pane) {
  std::string name = "buzz-";
  // A pane named "a/b:c" gives "buzz-a_b_c.jpg".
  for (char c : pane) name.push_back(c == '/' || c == '\\' || c == ':' || c == '\0' ? '_' : c);
  name += ".jpg";
  // The prefix and ending take 9 bytes, so a pane name of 191 bytes is still used as it is and one
  // of 192 is hashed, which gives 41 bytes. The hash is taken from the pane's own name, before any
  // character is replaced.
  if (name.size() > longest_name) name = "buzz-" + sha256_hex(pane).substr(0, 32) + ".jpg";
  return name;
}

asio::awaitable<Result<>> start_buzz_claude(std::shared_ptr<App> app, buzz::BuzzModel model) {
  if (model.kind != "claude") co_return Result<>();
  if (!app->runtime) co_return fail("Buzz's model cannot start here");
  Pick pick = pick_of(model);
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto getting = app->runtime->run_blocking([app, pick] { return buzz_claude_process(*app, pick); });
  Result<ClaudeRef> process = co_await std::move(getting);
  if (!process) co_return fail(process.error());
  bool unclaimed = false;
  {
    // `wait_claude_ready` moves `startup` out under this lock, so an empty one means that somebody
    // has already taken the wait.
    std::lock_guard hold((*process)->startup_lock);
    unclaimed = static_cast<bool>((*process)->startup);
  }
  // Another caller may claim it in between: that wait then ends at once with its own sentence.
  if (unclaimed) {
    auto waiting = wait_claude_ready(*process);
    co_await std::move(waiting);
  }
  co_return Result<>();
}

asio::awaitable<void> warm_buzz_model(std::shared_ptr<App> app) {
  // The model is picked before the next line moves `app` away.
  buzz::BuzzModel model = buzz::pick_buzz_model(*app);
  auto starting = start_buzz_claude(std::move(app), std::move(model));
  co_await std::move(starting);
}

asio::awaitable<Result<>> buzz_model_step(std::shared_ptr<App> app, buzz::BuzzModel model, std::string text,
                                          std::optional<std::string> picture, std::string pane, NewsFn on_news) {
  if (!app->runtime || !app->engines) co_return fail("Buzz's model cannot start here");
  Pick pick = pick_of(model);
  std::optional<std::filesystem::path> file;
  if (picture) {
    auto writing = app->runtime->run_blocking([&pane, &picture] { return write_picture(pane, *picture); });
    Result<std::filesystem::path> written = co_await std::move(writing);
    if (!written) co_return fail(written.error());
    file = std::move(*written);
  }

  if (model.kind == "claude") {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto getting = app->runtime->run_blocking([app, pick] { return buzz_claude_process(*app, pick); });
    Result<ClaudeRef> process = co_await std::move(getting);
    if (!process) co_return fail(process.error());
    bool on_key = false;
    {
      // `warm_process_fits` may change the sign-in's remaining dollars under this lock, so the
      // sign-in is looked at under it too.
      std::lock_guard hold((*process)->spend_lock);
      on_key = (*process)->sign_in.has_value();
    }
    TurnMessage message{std::move(text), {}};
    if (file) message.pictures.push_back(Picture{file->string(), "image/jpeg"});
    NewsFn news = book_usage_from_event(pick, app, on_key ? "api" : "plan", std::move(on_news));
    auto sending = send_claude_message(std::move(news), *process, std::move(message));
    co_return co_await std::move(sending);
  }

  // The engine gets the neutral name "screen.jpg" next to the real path, so the pane's name is not
  // part of the attachment's name.
  Message message{"user", std::move(text), std::nullopt, {}, {}};
  if (file) message.files.push_back(Attached{"screen.jpg", std::nullopt, "image/jpeg", file->string()});
  TurnRequest turn{pane, pick, {std::move(message)}, std::nullopt, book_usage_as_plan(pick, app, std::move(on_news)),
                   std::nullopt};
  // No agent session stays behind for the pane, however the turn ends, a dropped step included.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Forget {
    // The struct holds its own copies, so the clean-up does not depend on the coroutine's
    // parameters.
    std::shared_ptr<App> app;
    std::string pane;
    ~Forget() { forget_step_pane(*app, pane); }
  } forget{app, pane};
  // `running` is declared after `forget` and so is destroyed before it: the turn is let go first,
  // then the pane's sessions are dropped.
  auto running = run_engine_turn(app, std::move(turn));
  co_return co_await std::move(running);
}

}  // namespace corvella::engines
