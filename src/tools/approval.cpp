/*
 * Settles each request in a fixed order: the rules that force a question, the turn's mode, the
 * reviewer, and last a card the user answers. Whoever waits holds a one-shot box and races it
 * against the turn's stop and the call's own stop, so a stop ends the wait at once. The box of a
 * waiting card sits in a table under `cards_lock`, where `answer_card` takes it out and sets it.
 * The turn also carries the count of reviewer refusals, which decides when the reviewer is passed
 * over.
 */
#include "tools/approval.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "tools/pane_tools.h"
#include "tools/readers.h"
#include "tools/sensitive.h"
#include "util/oneshot.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

// The problem texts in `ask_reviewer` spell out these ten seconds, so change them together.
constexpr auto review_limit = std::chrono::seconds(10);
constexpr const char* unreadable_verdict = "The reviewer's answer could not be read";

// The parts of a subject, split at "/" and "\".
std::vector<std::string_view> subject_parts(std::string_view subject) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final part is pushed too: "src/a.txt" gives
  // "src" at i = 3 and "a.txt" at i = 9. An empty subject gives one empty part. The parts are
  // views, so the subject must outlive them.
  for (std::size_t i = 0; i <= subject.size(); ++i) {
    if (i == subject.size() || subject[i] == '/' || subject[i] == '\\') {
      parts.push_back(subject.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_absolute_subject(std::string_view s) {
  if (s.starts_with('/') || s.starts_with("\\\\")) return true;
  return s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

// A text pasted into the prompt cannot open or close a fence: every run of three markers is broken up.
std::string fenced_data(std::string text) {
  for (std::string_view marker : {"<<<", ">>>"}) {
    // The search resumes at the same place because a long run needs several breaks: "<<<<<"
    // becomes "<< <<<" and then "<< << <". Each insert leaves only two markers in front of the
    // space, so the loop ends.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
      text.insert(at + 2, " ");
  }
  return text;
}

// Ready once the handle is signalled.
struct StopWatch {
  // The callback holds its own reference to the box, so it never touches the watch itself. With a
  // null handle nothing is registered and the box simply never becomes ready.
  OneShotRef<bool> box = make_one_shot<bool>();
  StopRef stop;
  std::uint64_t id = 0;
  explicit StopWatch(StopRef s) : stop(std::move(s)) {
    if (stop) id = stop->on_stop([b = box] { b->set(true); });
  }
  ~StopWatch() {
    // The turn's handle serves many waits; without this it would keep a callback for each one that
    // has ended.
    if (stop) stop->forget(id);
  }
  // A copy would hand the same id to `forget` a second time.
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
};

// The turn's handle must not be null, while the call's own may be.
bool stopped(const hub::RunningTurn& turn, const StopRef& call_stop) {
  return turn.stop->signalled() || (call_stop && call_stop->signalled());
}

}  // namespace

std::string new_card_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::optional<std::string> must_ask_reason(const ApprovalRequest& request) {
  // A run's subject is a command name and not a path, so the folder rules further down skip it.
  if (request.act == "run" && !request.on_list) return "That command is not on your list";
  if (request.act == "delete") return "Deleting a file always needs you";
  if (request.act != "run") {
    if (is_absolute_subject(request.subject)) return "It is outside this chat's folder";
    auto parts = subject_parts(request.subject);
    // All parts are searched for ".." before the hidden-name test, since ".." starts with a dot as
    // well: ".git/../../x" is reported as outside the folder, not as a hidden file. A plain "."
    // counts as hidden, so "./a.txt" goes to the user.
    for (auto part : parts)
      if (part == "..") return "It is outside this chat's folder";
    for (auto part : parts)
      if (part.starts_with('.')) return "Hidden settings files always need you, because some can start programs";
  }
  // Holds for every act, commands included, and looks at the changed text as well as the name.
  if (team::has_sensitive_words(request.subject) || team::has_sensitive_words(request.text))
    return "It has a key, password or payment in it";
  return std::nullopt;
}

std::optional<std::string> folder_agent_notes(const fs::path& folder) {
  for (const char* name : {"CLAUDE.md", "AGENTS.md"}) {
    auto file = resolve_in_folder(folder, name, false);
    // A name that does not resolve, or whose read fails, moves on to the next, so an unreadable
    // CLAUDE.md still lets AGENTS.md speak.
    if (!file) continue;
    if (auto text = read_text_file_checked(*file)) return std::move(*text);
  }
  return std::nullopt;
}

std::string review_prompt(std::string_view last_message, const std::optional<std::string>& notes,
                          const ApprovalRequest& request) {
  std::string rules = notes && !trim_white_space(*notes).empty() ? team::cut_text(*notes, 3000) : "(none)";
  // A delete would read as a change here, but `must_ask_reason` sends every delete to the user
  // before a prompt is built.
  std::string action = request.act == "create" ? "Create the file " + request.subject
                       : request.act == "run"  ? "Run the command \"" + request.subject + "\""
                                               : "Change the file " + request.subject;
  std::string out;
  // Texts are cut before their fences are broken up, so the limits count the original characters
  // and not the added spaces. The action stands outside any fence, yet it is passed through
  // `fenced_data` too, because a marker in a file name would otherwise open one.
  for (const std::string& line :
       {std::string("What the user asked last:"), std::string("<<<"), fenced_data(team::cut_text(last_message, 2000)),
        std::string(">>>"), std::string(), std::string("The folder's rules (CLAUDE.md):"), std::string("<<<"),
        fenced_data(rules), std::string(">>>"), std::string(), "The action: " + fenced_data(action),
        std::string("<<<"), fenced_data(team::cut_text(request.text, 3000)), std::string(">>>")}) {
    // The newline goes in front of each line but the first, so the empty strings become blank
    // lines and the prompt ends without a newline.
    if (!out.empty() || line != "What the user asked last:") out += "\n";
    out += line;
  }
  return out;
}

Result<ReviewVerdict> read_review_verdict(std::string_view reply) {
  std::string_view text = trim_white_space(reply);
  std::string_view rest;
  bool fenced = false;
  // The longer opening is tested first; the plain one matches it too and would leave "json" in
  // front of the object.
  if (text.starts_with("```json")) {
    rest = text.substr(7);
    fenced = true;
  } else if (text.starts_with("```")) {
    rest = text.substr(3);
    fenced = true;
  }
  if (fenced) {
    rest = trim_white_space(rest);
    // Only a closed fence replaces the text. With the closing marks missing, the text still begins
    // with backticks, fails to parse and counts as unreadable.
    if (rest.ends_with("```")) text = rest.substr(0, rest.size() - 3);
  }
  auto parsed = parse_json(trim_white_space(text));
  if (!parsed || !parsed->is_object()) return fail(unreadable_verdict);
  auto allow = bool_member(*parsed, "allow");
  // A reply without a usable `allow` is no verdict in either direction; the caller then hands the
  // card to the user.
  if (!allow) return fail(unreadable_verdict);
  std::string why;
  if (auto given = text_member(*parsed, "why")) {
    // Only the first line is kept, as the reason is shown inside one-line texts. "Too
    // broad\r\nmore" gives "Too broad", and a reason that starts with a newline ends up as "no
    // reason given".
    std::string_view line = given->substr(0, given->find('\n'));
    if (line.ends_with('\r') && given->find('\n') != std::string_view::npos) line.remove_suffix(1);
    why = first_chars_text(line, 120);
  }
  if (why.empty()) why = "no reason given";
  return ReviewVerdict{*allow, std::move(why)};
}

void send_card_state(const json::object& card, const engines::NewsFn& news, std::string_view state,
                     json::object extra) {
  if (!news) return;
  json::object shown = card;
  shown["state"] = std::string(state);
  // Extras are written last, so they replace a key the card already has, such as "who".
  for (auto& item : extra) shown[item.key()] = std::move(item.value());
  news(json::object{{"change", std::move(shown)}});
}

void send_waiting_card(const json::object& card, const engines::NewsFn& news, const json::array& rows,
                       const std::optional<std::string>& who) {
  send_card_state(card, news, "waiting",
                  json::object{{"diff", rows}, {"who", who ? json::value(*who) : json::value(nullptr)}});
}

std::string reviewer_refusal_text(std::string_view why, std::string_view not_done) {
  return "A reviewer checked this for the user and said no: " + std::string(why) + ". " + std::string(not_done) +
         " Do not work around this. Try a clearly safer way that fits what the user asked, or stop and ask the user.";
}

asio::awaitable<bool> wait_for_answer(json::object card, json::array rows, std::optional<std::string> who,
                                      hub::TurnRef turn, hub::ToolStateRef tools, StopRef call_stop) {
  std::string id(card.at("id").as_string());
  auto answer = make_one_shot<bool>();
  {
    // The entry goes in before the card is shown, so that an answer sent the moment it appears
    // finds its box. The lock is released before the news call and the wait, since `answer_card`
    // needs it to deliver the answer.
    std::lock_guard hold(tools->cards_lock);
    tools->waiting_cards.insert_or_assign(id, hub::CardWait{turn, answer, card});
  }
  send_waiting_card(card, turn->news, rows, who);
  StopWatch answer_stop(turn->stop), own_stop(call_stop);
  auto racing = first_ready({answer, answer_stop.box, own_stop.box});
  co_await std::move(racing);
  {
    std::lock_guard hold(tools->cards_lock);
    // After an answer the entry is already gone and this does nothing; after a stop it keeps a
    // late answer from finding a wait that is over.
    tools->waiting_cards.erase(id);
  }
  // A stop wins over an answer that came at the same moment: nothing may be changed after a stop.
  co_return !stopped(*turn, call_stop) && answer->peek().value_or(false);
}

namespace {

// A failure's text as the end of one sentence: its first sentence, without the full stop, since the card
// goes on ", so this one is up to you." ("X is not installed. Install it, then try again." gives "X is not
// installed").
std::string one_clause(std::string_view text) {
  text = text.substr(0, std::min(text.find(". "), text.size()));
  while (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

// The reviewer's say on one request: its verdict, or the problem that hands the card to the user.
// Nothing when a stop came first.
struct Review {
  bool stopped = false;
  // `ask_reviewer` fills exactly one of the three: `stopped`, a verdict, or a problem text.
  std::optional<ReviewVerdict> verdict;
  std::string problem;
};

asio::awaitable<Review> ask_reviewer(ApprovalRequest request, hub::TurnRef turn, hub::ToolStateRef tools,
                                     StopRef call_stop) {
  std::string prompt = review_prompt(turn->asked, folder_agent_notes(turn->folder), request);
  hub::Reviewer reviewer;
  {
    // The hook is copied under the lock and called after it is released, so a slow reviewer does
    // not hold up others who need `hooks_lock`.
    std::lock_guard hold(tools->hooks_lock);
    reviewer = tools->review;
  }
  OneShotRef<Result<std::string>> reply = reviewer ? reviewer(std::move(prompt)) : nullptr;
  // A missing reviewer becomes a reply that has already failed, so it takes the same path as any
  // other failure and ends as a question to the user.
  if (!reply) {
    reply = make_one_shot<Result<std::string>>();
    reply->set(fail("There is no reviewer"));
  }
  StopWatch answer_stop(turn->stop), own_stop(call_stop);
  auto racing = first_ready({reply, answer_stop.box, own_stop.box}, review_limit);
  auto first = co_await std::move(racing);
  Review review;
  // The index follows the list above: 0 is the reply, 1 the turn's stop, 2 the call's stop. No
  // index at all means the time limit passed.
  if (first && *first != 0) {
    review.stopped = true;
  } else if (!first) {
    review.problem = "The reviewer took longer than 10 seconds";
  } else if (auto got = reply->peek(); !*got) {
    review.problem = got->error() == "late" ? std::string("The reviewer took longer than 10 seconds")
                                            : "The reviewer could not check it: " + one_clause(got->error());
  } else if (auto verdict = read_review_verdict(**got); !verdict) {
    review.problem = "The reviewer could not check it: " + one_clause(verdict.error());
  } else {
    review.verdict = std::move(*verdict);
  }
  co_return review;
}

}  // namespace

asio::awaitable<ApprovalOutcome> request_approval(ApprovalRequest request, json::object card, json::array rows,
                                                  hub::TurnRef turn, hub::ToolStateRef tools, StopRef call_stop) {
  using How = ApprovalOutcome::How;
  auto reason = must_ask_reason(request);
  std::optional<std::string> who;  // of the waiting card, when the user decides
  // `who` stays empty in this mode even when there is a reason, so the card shows none.
  if (turn->mode == hub::Approval::ask) {
    // The user decides every card.
  } else if (turn->mode == hub::Approval::full && !reason) {
    co_return ApprovalOutcome{How::allowed, std::string("Full access: ran without asking"), false, {}};
  } else if (reason || turn->refusals.load() >= 3) {
    std::string why = reason ? *reason : "The reviewer said no 3 times in a row";
    finish_step(*turn, next_step_id(*tools), "ask", why);
    who = why + ".";
  } else {
    std::string step = next_step_id(*tools);
    if (turn->news)
      turn->news(json::object{{"status", "Checking with the reviewer"},
                              {"step", json::object{{"id", step}, {"kind", "review"}, {"text", request.subject}}}});
    // The request is moved away here; its reason and the step's text were taken from it
    // beforehand, and nothing later reads it.
    auto asking = ask_reviewer(std::move(request), turn, tools, call_stop);
    Review review = co_await std::move(asking);
    if (review.stopped) {
      send_card_state(card, turn->news, "refused");
      co_return ApprovalOutcome{How::refused, std::nullopt, false, {}};
    }
    if (review.verdict && review.verdict->allow) {
      turn->refusals.store(0);
      finish_step(*turn, step, "ok", review.verdict->why);
      co_return ApprovalOutcome{How::allowed, "Approved for you: " + review.verdict->why, false, {}};
    }
    if (review.verdict) {
      turn->refusals.fetch_add(1);
      finish_step(*turn, step, "no", review.verdict->why);
      send_card_state(card, turn->news, "refused", json::object{{"who", "Reviewer said no: " + review.verdict->why}});
      co_return ApprovalOutcome{How::reviewer_refused, std::nullopt, false, review.verdict->why};
    }
    // A reviewer that failed has not refused, so the count stays as it is and the flow goes on to
    // the waiting card.
    finish_step(*turn, step, "ask", review.problem);
    who = review.problem + ", so this one is up to you.";
  }

  auto waiting = wait_for_answer(card, rows, who, turn, tools, call_stop);
  bool yes = co_await std::move(waiting);
  // False stands for a no and for a stop alike. A yes sends no card state from here.
  if (!yes) {
    send_card_state(card, turn->news, "refused");
    co_return ApprovalOutcome{How::refused, std::nullopt, true, {}};
  }
  co_return ApprovalOutcome{How::allowed, std::nullopt, true, {}};
}

std::optional<json::object> waiting_card_record(hub::ToolState& tools, std::string_view id) {
  std::lock_guard hold(tools.cards_lock);
  auto it = tools.waiting_cards.find(id);
  if (it == tools.waiting_cards.end() || it->second.card.empty()) return std::nullopt;
  // Returns a copy made under the lock, since the entry may be erased as soon as the lock is
  // released.
  return it->second.card;
}

void answer_card(hub::ToolState& tools, std::string_view id, std::string_view answer) {
  hub::CardWait wait;
  {
    std::lock_guard hold(tools.cards_lock);
    // A site card of the browser: yes and all let the agent open the site; every other answer is a no.
    if (auto site = tools.site_cards.find(id); site != tools.site_cards.end()) {
      // The box is moved out first because erasing the entry destroys what is left in it.
      auto answer_box = std::move(site->second);
      tools.site_cards.erase(site);
      answer_box->set(answer == "yes" || answer == "all");
      return;
    }
    auto it = tools.waiting_cards.find(id);
    if (it == tools.waiting_cards.end()) return;
    wait = std::move(it->second);
    // Taking the entry out makes the first answer the only one: a second click finds nothing and
    // returns.
    tools.waiting_cards.erase(it);
  }
  // A note's card knows only yes and no; "all" and "always" belong to the action cards.
  bool yes = answer == "yes";
  if (!id.starts_with("note-")) {
    if (answer == "all") {
      // Set before the box, so the tool that the answer wakes already sees that the rest is
      // allowed. The "always" entry is recorded early for the same reason.
      wait.turn->rest_allowed.store(true);
      yes = true;
    } else if (answer == "always") {
      std::lock_guard hold(tools.always_lock);
      tools.always_answers.insert(std::string(id));
      yes = true;
    }
  }
  // Any word not recognised above arrives here as a no, including "all" for a note's card.
  wait.answer->set(yes);
}

}  // namespace corvella::tools
