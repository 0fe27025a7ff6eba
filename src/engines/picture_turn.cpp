/*
 * Has an agent draw one picture, stores it and hands back its path. make_picture_turn tries the
 * engines in order; try_engine runs one session, whose news keep_picture_news reduces to a picture
 * item in a locked slot. That item then passes through picture_result, which reads and stores the
 * bytes, and note_made_path, which records the stored path before the caller's news function gets
 * the item. The path is also added to the chat's pictures, so later requests can draw on it. Other
 * functions compare snapshots of the Google agent's brain folder to report new pictures.
 */
#include "engines/picture_turn.h"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>

#include "core/app_state.h"
#include "core/usage_news.h"
#include "engines/agents.h"
#include "engines/model_lists.h"
#include "store/store.h"
#include "tools/pictures.h"
#include "tools/readers.h"
#include "util/asio_frames.h"
#include "util/folder.h"
#include "util/text.h"

namespace corvella::engines {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A picture an agent reports is read up to this size; a generated picture is a few megabytes.
constexpr std::uintmax_t largest_made_picture = 64'000'000;
constexpr std::size_t attached_pictures = 4;
constexpr std::chrono::seconds picture_limit{300};
constexpr const char* unopened = "The picture could not be opened";

// `kind` selects the connection, `company` appears in the status text, and `word` is looked for in
// model ids by picture_pick.
struct PictureEngine {
  const char* kind;
  const char* company;
  const char* word;
};
// The order is the order of the tries: the second engine is asked only when the first brought no
// picture item.
constexpr PictureEngine picture_engines[] = {{"codex", "ChatGPT", "sol"}, {"gemini", "Gemini", "neon"}};

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  // A relative HOME counts as none, because paths built on it would depend on the working
  // directory.
  if (!home || *home != '/') return std::nullopt;
  return fs::path(home);
}

// The path with every link resolved, when it exists.
std::optional<fs::path> real_path(const fs::path& path) {
  // With an error code, a missing file or a broken link ends in an empty result instead of an
  // exception.
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// Whether `path` (canonical) lies inside `root`, compared part by part after resolving the root's links.
bool lies_in(const fs::path& path, const fs::path& root) {
  auto real_root = real_path(root);
  if (!real_root) return false;
  auto p = path.begin();
  for (auto r = real_root->begin(); r != real_root->end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // Whole parts are compared, so "/a/bc" does not count as inside "/a/b", which a plain text
    // prefix test would accept.
    if (p == path.end() || *p != *r) return false;
  }
  // Something must remain after the root's parts, so the root itself is not inside itself.
  return p != path.end();
}

bool lies_in_any(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots)
    if (lies_in(path, root)) return true;
  return false;
}

// The bytes of a file the caller may read, or nothing.
std::optional<std::string> read_allowed(std::string_view file, const std::vector<fs::path>& roots) {
  // The resolved path is both checked and read, so a link that sits in an allowed folder but leads
  // out of it is refused.
  auto real = real_path(fs::path(file));
  if (!real || !lies_in_any(*real, roots)) return std::nullopt;
  auto bytes = tools::read_plain_file(*real, largest_made_picture);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Gives "draw" and 32 hex digits. A failing random source throws rather than handing out a
// predictable id.
std::string random_step_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("the system's random source failed");
  // These two lines set the version and variant bits of a random UUID. A byte of 0xff here becomes
  // 0x4f, so the 13th hex digit is 4; the 17th is one of 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string id = "draw";
  for (unsigned char c : b) {
    id += digits[c >> 4];
    id += digits[c & 15];
  }
  return id;
}

// The id becomes a folder name under the brain folder. With dots and slashes excluded, it can only
// name an entry directly in that folder.
bool session_id_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool brain_picture_name(const fs::path& name) {
  std::string file = name.filename().string();
  auto dot = file.rfind('.');
  // A name such as ".png", with nothing before its last dot, is not taken for a picture.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = file.substr(dot + 1);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp";
}

// The picture message of the request, as the agent is told it.
std::string picture_message(std::string_view description, bool with_pictures) {
  std::string text = "Make exactly one picture with your built-in picture tool. ";
  if (with_pictures) text += "Work from the attached pictures. ";
  text += "Follow this description word for word:\n<<<\n";
  text += description;
  text += "\n>>>\nAnswer with one word when it is there.";
  return text;
}

// The pick of a picture session: the first model with the engine's word and without "orchestrator",
// else the first; "low" when it has that level.
Result<Pick> picture_pick(const json::array& models, const PictureEngine& engine) {
  // Needed before the fallback below, as front() on an empty array is undefined.
  if (models.empty()) return fail("No model");
  const json::value* chosen = nullptr;
  for (const auto& m : models) {
    std::string id = text_of(m, "id");
    if (id.find(engine.word) != std::string::npos && id.find("orchestrator") == std::string::npos) {
      chosen = &m;
      break;
    }
  }
  if (!chosen) chosen = &models.front();
  Pick pick{engine.kind, text_of(*chosen, "id"), std::nullopt, false};
  if (levels_hold(*chosen, "low")) pick.level = "low";
  return pick;
}

// The picture list with each empty entry replaced by the chat's own pictures.
std::vector<std::string> expanded_pictures(EngineState& engines, const hub::PictureAsk& ask) {
  std::vector<std::string> out;
  for (const auto& p : ask.pictures) {
    if (!p.empty()) {
      out.push_back(p);
      continue;
    }
    // Locked once per empty entry and only while copying. With chat pictures x and y, the list a,
    // "", b becomes a, x, y, b; a second empty entry would insert x and y again.
    std::lock_guard hold(engines.pictures_lock);
    if (auto it = engines.chat_pictures.find(ask.pane); it != engines.chat_pictures.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// What a picture session still spends after its turn ended, booked on the plan.
std::function<void(const TurnUsage&)> late_plan_booking(StoreHandle store, Pick pick) {
  // The function owns its store handle and pick, because it may be called after the try that made
  // it has returned.
  return [store = std::move(store), pick = std::move(pick)](const TurnUsage& usage) {
    if (store) book_usage_item(*store, "plan", pick, usage_news(usage));
  };
}

// Runs detached, so its arguments are taken by value to live in its own frame; the result reaches
// the waiting side through `box`.
asio::awaitable<void> turn_into(SessionRef s, AgentTurn t, OneShotRef<Result<>> box) {
  auto running = agent_turn(std::move(s), std::move(t));
  box->set(co_await std::move(running));
}

asio::awaitable<Result<std::string>> make_picture_job(std::weak_ptr<App> weak, hub::PictureAsk ask) {
  // Locked when the job runs, not when it is made. From then on the strong pointer keeps the
  // application alive until the turn is over.
  auto app = weak.lock();
  if (!app) co_return fail("Corvella is closing");
  auto making = make_picture_turn(std::move(app), std::move(ask));
  co_return co_await std::move(making);
}

// Both fields can be set, when a picture came before the turn failed or ran out of time; the
// caller looks at the item first. Both are empty when the turn ended well without a picture.
struct Attempt {
  std::optional<json::value> item;  // the picture item, when one came
  std::optional<std::string> failure;
};

// One engine's try: its own session, the turn raced with the time limit and with the caller leaving,
// and the session ended whatever happened.
asio::awaitable<Attempt> try_engine(std::shared_ptr<App> app, PictureEngine engine, std::string pane,
                                    std::string description, std::vector<std::pair<std::string, std::string>> pictures,
                                    StopRef gone) {
  auto connection = agent_connection(*app, engine.kind);
  if (!connection) co_return Attempt{std::nullopt, connection.error()};
  auto listing = parse_model_list(*connection, app);
  auto models = co_await std::move(listing);
  if (!models) co_return Attempt{std::nullopt, models.error()};
  auto pick = picture_pick(*models, engine);
  if (!pick) co_return Attempt{std::nullopt, pick.error()};
  auto opening = agent_new_session(app, *connection, pane, engine.kind, std::nullopt, false);
  auto session = co_await std::move(opening);
  if (!session) co_return Attempt{std::nullopt, session.error()};

  TurnMessage message{picture_message(description, !pictures.empty()), {}};
  for (auto& [path, type] : pictures) message.pictures.push_back(Picture{path, type});
  // Shared with the news function below, since the detached turn can still deliver after this
  // coroutine has stopped waiting.
  auto slot = std::make_shared<PictureSlot>();
  AgentTurn turn{*pick, std::move(message), book_usage_from_event(*pick, app, "plan", keep_picture_news(slot)),
                 std::nullopt, {}, gone};
  turn.late_booking = late_plan_booking(app->store, *pick);
  auto finished = make_one_shot<Result<>>();
  auto left = make_one_shot<bool>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto listening = gone->on_stop([left] { left->set(true); });
  asio::co_spawn(co_await asio::this_coro::executor, turn_into(*session, std::move(turn), finished), asio::detached);
  // The result is the index of the one-shot that was set first: 0 for the finished turn, 1 for the
  // caller leaving, and nothing when the limit passed.
  auto racing = first_ready({finished, left}, std::chrono::duration_cast<std::chrono::milliseconds>(picture_limit));
  auto which = co_await std::move(racing);
  // Taken off again on each outcome of the race, so the listener does not stay behind on a stop
  // object that the next try uses too.
  gone->forget(listening);
  Attempt attempt;
  if (which == 0u) {
    if (auto outcome = finished->peek(); outcome && !*outcome) attempt.failure = outcome->error();
  } else if (!which) {
    // The text repeats picture_limit, 300 seconds, so the two have to be changed together.
    attempt.failure = "It took longer than 5 minutes";
  } else {
    attempt.failure = stopped_text;
  }
  end_agent_session(*session);
  // The turn may still be running after a timeout or a stop, hence the lock. The item is taken
  // whatever the race decided, so a picture that arrived just before the limit still counts.
  std::lock_guard hold(slot->lock);
  attempt.item = std::move(slot->item);
  co_return attempt;
}

}  // namespace

std::vector<fs::path> agent_picture_folders(std::string_view kind) {
  std::vector<fs::path> out;
  auto home = home_folder();
  if (kind == "codex" || kind == "codex-key") {
    // An absolute CODEX_HOME replaces the default under the home folder; it is not searched in
    // addition to it.
    if (const char* codex = std::getenv("CODEX_HOME"); codex && *codex == '/') out.push_back(fs::path(codex) / "generated_images");
    else if (home) out.push_back(*home / ".codex" / "generated_images");
    // Added even without a usable HOME, so the Codex kinds get at least this folder, whereas
    // "gemini" gets an empty list then.
    out.push_back(data_folder() / "codex-key" / "generated_images");
  } else if (kind == "gemini" && home) {
    out.push_back(*home / ".gemini" / "antigravity-cli" / "brain");
  }
  return out;
}

NewsFn picture_result(std::shared_ptr<hub::ToolState> tools, std::vector<fs::path> allowed, NewsFn next) {
  // Has to come before the capture below, which moves `tools` away. It lets a reported file lie in
  // the application's own pictures folder too.
  if (tools) allowed.push_back(tools->pictures_folder);
  return [tools = std::move(tools), allowed = std::move(allowed), next = std::move(next)](const json::value& v) {
    // Items without a picture go on unchanged, so this function can sit in front of a whole stream
    // of news.
    if (!v.is_object() || !v.get_object().contains("new_picture")) {
      send(next, v);
      return;
    }
    json::object item = v.get_object();
    // Copied out before the erase, so the receiver sees neither the agent's own path nor the raw
    // data.
    json::value picture = item["new_picture"];
    item.erase("new_picture");
    std::optional<std::string> bytes;
    // The file comes first; the base64 "data" is used only when there is no file or it could not
    // be read.
    if (auto file = text_member(picture, "file")) bytes = read_allowed(*file, allowed);
    if (!bytes)
      if (auto data = text_member(picture, "data")) bytes = base64_decode(*data);
    // Stays empty when there are no bytes, when storing fails or when there is no tool state. All
    // three end in the same "could not be opened" text.
    std::optional<tools::KeptPicture> kept;
    if (bytes && tools)
      if (auto stored = tools::store_picture_bytes(tools->pictures_folder, *bytes)) kept = std::move(*stored);
    if (kept) {
      auto name = text_member(picture, "name");
      item["made"] = json::object{{"path", kept->path}, {"image", kept->mime}, {"name", name ? std::string(*name) : "Picture"}};
    } else {
      item["text"] = std::string("\n\n") + unopened + ".";
    }
    // Sent in both cases with its other fields intact, so a "step" carried by the item reaches the
    // receiver even when the picture failed.
    send(next, item);
  };
}

// Everything but picture items is dropped, so the agent's own words do not reach the caller. The
// whole item is kept, and a later picture replaces an earlier one.
NewsFn keep_picture_news(std::shared_ptr<PictureSlot> slot) {
  return [slot = std::move(slot)](const json::value& v) {
    const json::value* picture = member(v, "new_picture");
    if (!picture || !picture->is_object()) return;
    std::lock_guard hold(slot->lock);
    slot->item = v;
  };
}

NewsFn note_made_path(std::shared_ptr<NotedPath> noted, NewsFn next) {
  return [noted = std::move(noted), next = std::move(next)](const json::value& v) {
    const json::value* made = member(v, "made");
    auto path = made && made->is_object() ? text_member(*made, "path") : std::nullopt;
    {
      std::lock_guard hold(noted->lock);
      // An item without a made path clears what was noted, so an empty path means that the last
      // item brought no stored picture.
      noted->path = path ? std::string(*path) : std::string();
    }
    send(next, v);
  };
}

// Works for a null session and for one whose connection was already reset. The turn is finished
// first, then the session leaves the connection's table under that table's lock.
void end_agent_session(const std::shared_ptr<AgentSession>& session) {
  if (!session) return;
  finish_rpc_turn(*session, std::nullopt);
  if (session->connection) {
    std::lock_guard hold(session->connection->sessions_lock);
    session->connection->sessions.erase(session->id);
  }
  // The exchange empties `door` as it is closed, so a second call finds nothing to close. The weak
  // state may be gone already, and then the door is left alone.
  if (session->door)
    if (auto state = session->door_state.lock()) hub::close_tool_door(*state, *std::exchange(session->door, std::nullopt));
}

std::vector<std::pair<std::string, std::string>> attachable_pictures(const std::vector<std::string>& pictures,
                                                                     const fs::path& pictures_folder,
                                                                     const std::optional<fs::path>& folder) {
  std::vector<fs::path> roots{pictures_folder};
  if (folder) roots.push_back(*folder);
  std::vector<std::pair<std::string, std::string>> out;
  // Keeps the last four: with six pictures it starts at index 2. The cut comes before the checks,
  // so unreadable ones among those four are not made up for by older ones.
  std::size_t from = pictures.size() > attached_pictures ? pictures.size() - attached_pictures : 0;
  for (std::size_t i = from; i < pictures.size(); ++i) {
    auto bytes = read_allowed(pictures[i], roots);
    if (!bytes) continue;
    // The type comes from the content, not the file name; content with no known picture type is
    // skipped.
    auto mime = tools::picture_mime_from_bytes(*bytes);
    if (!mime) continue;
    out.emplace_back(pictures[i], *mime);
  }
  return out;
}

// The same brain folder the usage scan reads the Google agent's transcripts from: one agent, one folder.
std::optional<fs::path> gemini_brain_folder(std::string_view session_id) {
  auto home = home_folder();
  if (!home || !session_id_ok(session_id)) return std::nullopt;
  return *home / ".gemini" / "antigravity-cli" / "brain" / std::string(session_id);
}

std::vector<fs::path> list_gemini_brain(std::string_view session_id) {
  std::vector<fs::path> out;
  auto folder = gemini_brain_folder(session_id);
  if (!folder) return out;
  std::error_code ec;
  // A missing folder or an error midway ends the loop without throwing, and what was found so far
  // is returned. The order of the entries is unspecified.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry whose type cannot be read is skipped without ending
    // the walk.
    std::error_code kind;
    if (it->is_regular_file(kind) && brain_picture_name(it->path())) out.push_back(it->path());
  }
  return out;
}

// Only the first call has an effect. An empty set still counts as taken, which is why the set is
// optional: report_brain_pictures does nothing until a snapshot exists.
void snapshot_gemini_brain(std::optional<std::set<std::string>>& snapshot, std::string_view session_id) {
  if (snapshot) return;
  snapshot.emplace();
  for (const auto& p : list_gemini_brain(session_id)) snapshot->insert(p.string());
}

void report_brain_pictures(std::optional<std::set<std::string>>& snapshot, std::string_view session_id,
                           const NewsFn& news) {
  if (!snapshot) return;
  for (const auto& p : list_gemini_brain(session_id)) {
    // A file still being written is not added to the snapshot, so a later call looks at it again
    // and reports it once it is complete.
    if (snapshot->contains(p.string()) || !complete_picture_file(p)) continue;
    snapshot->insert(p.string());
    send(news, json::object{{"new_picture", json::object{{"file", p.string()}}}});
  }
}

// Judges by content whether a picture has been written to its end: JPEG and PNG by their closing
// marker, RIFF files by their stated length. Other formats count as incomplete.
bool complete_picture_file(const fs::path& path) {
  auto bytes = tools::read_plain_file(path, largest_made_picture);
  if (!bytes) return false;
  const std::string& b = *bytes;
  if (b.size() >= 4 && b.starts_with("\xFF\xD8")) return b.ends_with("\xFF\xD9");
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return b.size() >= 20 && b.ends_with(std::string_view("IEND\xAE\x42\x60\x82", 8));
  if (b.size() >= 12 && b.starts_with("RIFF")) {
    // The length is stored lowest byte first and leaves out the first 8 bytes. Bytes 0x24, 0x01,
    // 0, 0 say 36 + 256 = 292, so the file needs at least 300. The top byte is widened before its
    // shift, to stay clear of the sign bit of an int.
    std::uint64_t said = static_cast<unsigned char>(b[4]) | static_cast<unsigned char>(b[5]) << 8 |
                         static_cast<unsigned char>(b[6]) << 16 | static_cast<std::uint64_t>(static_cast<unsigned char>(b[7])) << 24;
    return said + 8 <= b.size();
  }
  return false;
}

asio::awaitable<Result<std::string>> make_picture_turn(std::shared_ptr<App> app, hub::PictureAsk ask) {
  EngineState& engines = *app->engines;
  std::vector<std::string> list = expanded_pictures(engines, ask);
  // One id for the whole request: both tries and the closing "done" refer to the same step, so a
  // second engine does not open another.
  const std::string step = random_step_id();
  std::string last_failure = "No picture came back";
  fs::path pictures_folder = app->tools ? app->tools->pictures_folder : fs::path();
  std::optional<fs::path> folder;
  if (!ask.folder.empty()) folder = ask.folder;

  std::optional<json::value> item;
  for (const auto& engine : picture_engines) {
    if (ask.gone->signalled()) co_return fail(stopped_text);
    std::string with = std::string("with ") + engine.company;
    send(ask.news, json::object{{"status", std::string("Making the picture ") + with},
                                {"step", json::object{{"id", step}, {"kind", "make"}, {"text", with}}}});
    // The attachments are read and checked again for each engine; files that cannot be used are
    // left out without failing the request.
    auto trying = try_engine(app, engine, ask.pane, ask.description, attachable_pictures(list, pictures_folder, folder), ask.gone);
    Attempt attempt = co_await std::move(trying);
    if (attempt.item) {
      item = std::move(attempt.item);
      break;
    }
    // A try that ends without picture or failure leaves the earlier text in place, so the final
    // message can still name the first engine's problem.
    if (attempt.failure) last_failure = std::move(*attempt.failure);
  }
  if (!item) {
    send(ask.news, json::object{{"step", json::object{{"id", step}, {"done", true}}}});
    co_return fail("The picture was not made: " + last_failure);
  }

  // keep_picture_news stores only items whose "new_picture" is an object, so both as_object calls
  // here find what they expect.
  json::object& object = item->as_object();
  object["step"] = json::object{{"id", step}, {"done", true}};
  object["new_picture"].as_object()["name"] = corvella::first_chars_text(ask.description, 60);
  auto noted = std::make_shared<NotedPath>();
  std::vector<fs::path> allowed;
  // The folders of both engines are allowed, whichever of them made the picture.
  for (const char* kind : {"codex", "gemini"})
    for (auto& f : agent_picture_folders(kind)) allowed.push_back(std::move(f));
  // The code below relies on the path having been noted by the time this call returns.
  picture_result(app->tools, std::move(allowed), note_made_path(noted, ask.news))(*item);
  std::string path;
  {
    std::lock_guard hold(noted->lock);
    path = noted->path;
  }
  if (path.empty()) co_return fail(unopened);
  {
    std::lock_guard hold(engines.pictures_lock);
    // Listed under the chat's pane, where an empty entry in a later request's picture list picks
    // it up.
    engines.chat_pictures[ask.pane].push_back(path);
  }
  co_return path;
}

hub::PictureMaker make_picture_hook(const std::shared_ptr<App>& app) {
  // Holds the application weakly, so a stored hook does not keep it alive; make_picture_job
  // reports that it is closing once it is gone.
  return [weak = std::weak_ptr<App>(app)](hub::PictureAsk ask) { return make_picture_job(weak, std::move(ask)); };
}

}  // namespace corvella::engines
