/*
 * Carries one role's request to a model and moves it to another company when a plan runs out.
 * ask_team_role picks a company, hands the question to ctx.answer together with a news relay, and
 * reads the returned object for an error. While the answer runs, the relay gathers its text in an
 * AnswerText shared with the loop and books usage on the job. The job's used_up set is what ties
 * calls together: a company that one call finds empty is passed over by later calls of the same
 * job.
 */
#include "team/roles.h"

#include "core/limits.h"
#include "remote/remote.h"
#include "store/settings.h"
#include "team/config.h"

#include "util/asio_frames.h"

namespace corvella::team {

namespace {

std::string company_name(std::string_view company) {
  if (company == "claude") return "Claude";
  if (company == "codex") return "ChatGPT";
  return "Gemini";
}

// The pointer leads into job.tasks, so use it only inside the update that looked it up. A call
// without a task has no id and gets null, as does an id that matches nothing.
TeamTask* find_task(TeamJob& job, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (auto& t : job.tasks)
    if (t.id == *id) return &t;
  return nullptr;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): not a coroutine: it makes one
TeamAnswer chat_answer(const AppHandle& app, const std::shared_ptr<App>& state) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the lambda copies what it uses
  return [app, state](engines::Question question, engines::NewsFn news) -> asio::awaitable<json::object> {
    question.observer = std::move(news);
    co_return co_await engines::answer_chat(state, reply_sink(app), std::move(question));
  };
}

engines::Message team_role_message(std::string_view role, std::string_view text,
                                   const std::vector<std::pair<std::string, std::string>>& files) {
  json::array attached;
  for (const auto& [name, body] : files) attached.push_back(json::object{{"name", name}, {"text", body}});
  json::object o{{"role", role}, {"text", text}, {"files", std::move(attached)}};
  // These keys always read; a message with nothing in it is no worse than none.
  return engines::read_message(o).value_or(engines::Message{});
}

engines::NewsFn team_news_relay(const TeamContext& ctx, std::string role, std::optional<std::string> task,
                                std::shared_ptr<AnswerText> text) {
  // The callback runs after this function has returned, so it owns copies of the context, role and
  // task and shares the text buffer.
  return [ctx, role = std::move(role), task = std::move(task), text = std::move(text)](const json::value& item) {
    if (!item.is_object()) return;
    if (auto piece = text_member(item, "text")) {
      std::lock_guard hold(text->lock);
      text->text.append(*piece);
    }
    const json::value* paid_value = member(item, "paid");
    bool paid = paid_value && paid_value->is_bool() && paid_value->get_bool();
    const json::value* usage = member(item, "usage");
    // A plain piece of text ends here, so streaming does not update the job for each piece.
    if (!usage && !paid) return;
    update_team_job_limited(
        *ctx.job, ctx.app->shell,
        [&](TeamJob& job) {
          TeamTask* t = find_task(job, task);
          if (usage) {
            // Amounts are added, never set: two usage items with "in" 100 and 40 leave the role
            // with n = 2 and tin = 140. So n counts usage items, not calls. A role without a task
            // still gets its tally.
            std::uint64_t in = count_of(member(*usage, "in")), out = count_of(member(*usage, "out"));
            const json::value* cost = member(*usage, "usd");
            double usd = cost ? number_of(*cost).value_or(0) : 0;
            RoleTally& tally = job.roles[role];
            tally.n += 1;
            tally.tin += in;
            tally.tout += out;
            tally.usd += usd;
            if (t) {
              t->tin += in;
              t->tout += out;
              t->usd += usd;
            }
          }
          // The relay can only turn this on; ask_team_role sets it back to false at the start of
          // each attempt.
          if (paid && t) t->paid = true;
        },
        ctx.now());
  };
}

asio::awaitable<Result<RoleAnswer>> ask_team_role(TeamContext ctx, RoleCall call) {
  TeamConfig config = read_team_config(*ctx.state->store);
  const std::vector<std::string>& order = config.order.at(call.tier);
  if (!ctx.answer) ctx.answer = chat_answer(ctx.app, ctx.state);
  for (;;) {
    // Read again on each pass, because another task's call may have marked a company meanwhile.
    // The copies let the lock go before the answer is awaited.
    std::set<std::string, std::less<>> used_up;
    json::value models;
    {
      std::lock_guard hold(ctx.job->lock);
      used_up = ctx.job->job.used_up;
      models = read_models_setting(ctx.state->models, *ctx.state->store);
    }
    std::optional<engines::Pick> pick;
    if (call.keep && !used_up.contains(call.keep->kind)) pick = call.keep;
    else pick = pick_team_model(models, call.tier, order, used_up);
    if (!pick)
      co_return fail("No company has usage left for " + call.tier + " work" +
                     (used_up.empty() ? " (the model list is empty)" : ": every plan is out"));
    if (call.task)
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      ctx.update([&](TeamJob& job) {
        if (TeamTask* t = find_task(job, call.task)) {
          t->company = pick->kind;
          t->model = pick->model;
          t->paid = false;
          // Counts attempts, not requests: one request that moves to a second company raises it by
          // 2.
          t->round += 1;
        }
      });

    // A new buffer for each attempt, so half an answer from a company that ran out does not mix
    // with the next one's text.
    auto text = std::make_shared<AnswerText>();
    engines::Question question{call.pane, *pick, call.messages, call.folder, false, {}};
    const json::value end = co_await ctx.answer(std::move(question), team_news_relay(ctx, call.role, call.task, text));
    auto error = text_member(end, "error");
    send_team_end(ctx.app->shell, call.pane, error.value_or(""));
    if (!error) {
      std::lock_guard hold(text->lock);
      co_return RoleAnswer{std::move(text->text), *pick};
    }
    // The exact word matters: track_team_task compares with it to record "stopped" instead of
    // "failed".
    if (*error == "Stopped") co_return fail("Stopped");
    bool out = bool_member(end, "out") == true;
    // Either the flag or the wording of the error counts as out of usage. Any other error ends the
    // call without trying another company.
    if (!out && !engines::is_usage_limit_text(*error)) co_return fail(std::string(*error));

    // This look ahead serves the note only; the next pass picks for itself from the job's current
    // set.
    std::set<std::string, std::less<>> without = used_up;
    without.insert(pick->kind);
    auto next = pick_team_model(models, call.tier, order, without);
    std::string note = next ? company_name(pick->kind) + " is out of usage, so this moved to " +
                                  company_name(next->kind) + "."
                            : company_name(pick->kind) + " is out of usage and no other company can take it.";
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ctx.update([&](TeamJob& job) {
      job.used_up.insert(pick->kind);
      if (TeamTask* t = find_task(job, call.task)) {
        t->moved.push_back(pick->kind);
        t->note = note;
      }
      job.notes.push_back(note);
    });
  }
}

}  // namespace corvella::team
