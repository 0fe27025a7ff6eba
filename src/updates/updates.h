#pragma once
// Self-update: the signed feed on the maker's update host, the download checked by size and SHA-512, the
// swap of the program file, the update commands and the timer.
//
// Trust: the feed's exact bytes carry an Ed25519 signature ("latest.json.sig" beside it) made with the
// maker's private key; the public key is built in. Nothing of the feed is read before the signature
// holds, and the signed digest then covers the download, so neither the host nor its certificate alone
// can hand the program a file of someone else's.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "core/commands.h"
#include "store/store.h"

namespace corvella {
struct Application;

// The running program file and its modification time when the run started; no path when either
// could not be read.
struct ExeTime {
  std::optional<std::filesystem::path> path;
  std::filesystem::file_time_type modified{};
};

ExeTime read_exe_time();

// The modification time of the file at `program` now; nothing when it cannot be read.
std::optional<std::filesystem::file_time_type> exe_modified_time(const std::filesystem::path& program);

struct UpdatesState {
  std::weak_ptr<Application> app;
  std::string feed;  // the update feed's address; empty in a build without one
  std::string key;   // the base64 of the maker's 32-byte Ed25519 public key
  StoreHandle store;
  // The program file as the system named it at start: after a swap the running process's own link reads
  // "... (deleted)", so this path is what is replaced and restarted.
  std::optional<std::filesystem::path> program;
  std::atomic<bool> checking{false};  // the check gate: one permit, taken without waiting
  std::mutex state_lock;
  json::value state = json::object{{"state", "idle"}};
  std::mutex text_lock;
  std::string text;  // the feed version installed in this run; empty before
  std::optional<std::filesystem::file_time_type> started_modified;
};

// The update feed's address and its signing key are settings of the build (CORVELLA_UPDATE_FEED and
// CORVELLA_UPDATE_KEY). A build without an address, the default and the Debian package's, updates through
// the package manager: its checks answer "This Corvella has no update address." and the first start asks
// nothing. The key is public; its private half stays with the maker and signs each feed (tools/sign_feed).
extern const char* const update_feed;
extern const char* const update_key;

// The feed address and key of this run: the build's, or in a test run (CORVELLA_TEST) those of
// CORVELLA_TEST_UPDATE_FEED and CORVELLA_TEST_UPDATE_KEY when set.
void use_update_settings(UpdatesState& updates);

// Three numbers of 1 to 6 digits joined by "."; nothing for anything else.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);

// One downloadable program file of the feed.
struct FeedPart {
  std::string file;
  std::uint64_t size = 0;
  std::string sha512;
};

struct Feed {
  std::string version;
  std::vector<std::string> notes;
  std::optional<FeedPart> for_mac, for_windows, for_linux;  // keys "mac", "windows", "linux"
};

// The feed as an object or an array of its fields in order; a wrong type, a missing field, a key given
// twice anywhere or anything but white space after the value refuses the whole text.
Result<Feed> read_feed(std::string_view text);

// Whether `signature` (base64) is the Ed25519 signature of `bytes` under `key` (base64 of 32 bytes).
bool feed_signature_holds(std::string_view bytes, std::string_view signature, std::string_view key);

// The download address of a part in the feed's own folder, or the failure text.
Result<std::string> check_part(std::string_view feed, const FeedPart& part);

// Puts the checked download in place of the program file: a copy "corvella.next" beside it with the
// program's mode, the running file kept as "corvella.before" (by a hard link in `updates_folder`, else
// beside the program), then one rename over the program path. The program path always holds a whole
// program. Blocking.
Result<> install_update(const std::filesystem::path& download, const std::filesystem::path& program,
                        const std::filesystem::path& updates_folder);

// The state record the pages see: the state, then "auto", "have" and "here".
json::value update_state_record(UpdatesState& updates);
void set_update_state(UpdatesState& updates, json::value state);

// One check through the gate; a second caller gets the current record at once.
boost::asio::awaitable<json::value> look_for_update(std::shared_ptr<UpdatesState> updates, bool manual);

// Whether a new program file is in place and has rested for 3 seconds.
bool newer_program(const ExeTime& exe);

// Starts the timer: 10 s after start, then 4 h after each pass, a check when automatic updates are on.
void update_timer_task(const std::shared_ptr<UpdatesState>& updates);

// Commands.
asio::awaitable<Result<json::value>> updates_look(Context& ctx);
asio::awaitable<Result<json::value>> updates_auto(Context& ctx);
asio::awaitable<Result<json::value>> updates_state(Context& ctx);
Result<json::value> newer(Context& ctx);
Result<json::value> restart(Context& ctx);

}  // namespace corvella
