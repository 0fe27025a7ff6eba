#pragma once
// Pictures the agents make. A chat's `make_picture` call is answered by an agent with a picture tool of
// its own (Codex, then the Google agent), each in a fresh session of its own; and every engine's news
// pass `picture_result`, which keeps a picture an agent reports as a file of the pictures folder before
// the page sees it. The Google agent reports its pictures by leaving them in its session's brain folder.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/news.h"
#include "tools/tool_state.h"
#include "util/result.h"

namespace corvella {
struct App;
}

namespace corvella::engines {

struct AgentSession;

// The folders a reported picture `file` may be read from besides the pictures folder: the output
// folders of the agent that reports it (Codex's generated pictures, the Google agent's brain folders).
// Anything else an agent names is not read, so that no file of the user's reaches another company.
std::vector<std::filesystem::path> agent_picture_folders(std::string_view kind);

// Changes each item with "new_picture" into one with "made" {path, image, name} once its bytes are
// kept in the pictures folder (from its `file` when that lies in `allowed` or the pictures folder, else
// from its Base64 `data`), or into the text "\n\nThe picture could not be opened."; hands every item on.
NewsFn picture_result(std::shared_ptr<hub::ToolState> tools, std::vector<std::filesystem::path> allowed, NewsFn next);

// At most one item: the last picture item that came; every other item is dropped.
struct PictureSlot {
  std::mutex lock;
  std::optional<json::value> item;
};
NewsFn keep_picture_news(std::shared_ptr<PictureSlot> slot);

// Notes the `made` path of each item that passes (the empty text for an item without one).
struct NotedPath {
  std::mutex lock;
  std::string path;
};
NewsFn note_made_path(std::shared_ptr<NotedPath> noted, NewsFn next);

// Ends a session that served one request: its waiting turn ended (the program told), the session
// forgotten by its connection, its door closed.
void end_agent_session(const std::shared_ptr<AgentSession>& session);

// Of the list, the last four that can be read and are pictures, each with its MIME type. Only files in
// the pictures folder or inside `folder` are read: the pictures go to a model of another company.
std::vector<std::pair<std::string, std::string>> attachable_pictures(const std::vector<std::string>& pictures,
                                                                     const std::filesystem::path& pictures_folder,
                                                                     const std::optional<std::filesystem::path>& folder);

// The brain folder of a Google agent session: ~/.gemini/antigravity-cli/brain/<session>; none when HOME is
// not an absolute path.
std::optional<std::filesystem::path> gemini_brain_folder(std::string_view session_id);
// The brain's pictures (png, jpg, jpeg, webp directly in it), in listing order; nothing is read for a
// session id with anything but ASCII letters, digits and "-".
std::vector<std::filesystem::path> list_gemini_brain(std::string_view session_id);
// Fills the snapshot once with the brain's pictures as they are now.
void snapshot_gemini_brain(std::optional<std::set<std::string>>& snapshot, std::string_view session_id);
// Sends {"new_picture": {"file": path}} for each whole brain picture not in the snapshot, in listing
// order, adding it to the snapshot; nothing before a snapshot was taken.
void report_brain_pictures(std::optional<std::set<std::string>>& snapshot, std::string_view session_id,
                           const NewsFn& news);
// Whether the file holds a whole picture: a JPEG with its end marker, a PNG with its end chunk, a RIFF
// file as long as it says.
bool complete_picture_file(const std::filesystem::path& path);

// One picture request as the make_picture tool hands it on.
asio::awaitable<Result<std::string>> make_picture_turn(std::shared_ptr<App> app, hub::PictureAsk ask);

// The maker the set-up installs in the tool state; it holds the app weakly.
hub::PictureMaker make_picture_hook(const std::shared_ptr<App>& app);

}  // namespace corvella::engines
