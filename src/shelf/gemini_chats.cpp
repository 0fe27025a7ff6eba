#include "shelf/gemini_chats.h"

#include "util/asio_frames.h"

#include <filesystem>

#include "burn/keys.h"
#include "core/app_state.h"
#include "engines/agents.h"
#include "engines/claude_process.h"
#include "shelf/sessions.h"
#include "util/text.h"

namespace corvella::shelf {

namespace fs = std::filesystem;

namespace {

std::string lower_folder(std::string_view folder) { return lower_text(lossy_utf8(folder)); }

// A folder as a prefix: lower case, without trailing slashes.
std::string hidden_prefix(const fs::path& folder) {
  std::string text = lower_folder(folder_text(lossy_utf8(folder.native())));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::vector<std::string> own_folders() {
  std::vector<std::string> out;
  std::error_code e;
  const fs::path tmp = fs::temp_directory_path(e);
  if (!e) out.push_back(hidden_prefix(tmp));
  out.push_back(hidden_prefix(engines::chat_folder()));
  // A folder that came out empty would hide every session.
  std::erase_if(out, [](const std::string& p) { return p.empty(); });
  return out;
}

// The group's name: the folder's last part, the whole folder when it has no slash.
std::string last_part(std::string_view folder) {
  const std::size_t slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

}  // namespace

std::int64_t rfc3339_ms(std::string_view text) {
  auto seconds = burn::rfc3339_seconds(text);
  if (!seconds) return 0;
  std::int64_t ms = 0;
  if (text.size() > 20 && text[19] == '.') {
    int digits = 0;
    for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3; ++i, ++digits)
      ms = ms * 10 + (text[i] - '0');
    for (; digits < 3; ++digits) ms *= 10;
  }
  return *seconds * 1000 + ms;
}

json::value gemini_groups(const json::value& result, const std::vector<std::string>& hidden) {
  json::array groups;
  const json::value* sessions = member(result, "sessions");
  if (sessions && sessions->is_array()) {
    for (const auto& s : sessions->get_array()) {
      const std::string folder = lossy_utf8(folder_text(text_member(s, "cwd").value_or("")));
      const std::string lowered = lower_folder(folder);
      if (std::any_of(hidden.begin(), hidden.end(), [&](const std::string& p) { return lowered.starts_with(p); }))
        continue;
      json::object chat;
      const json::value* id = member(s, "sessionId");
      chat["id"] = id ? *id : json::value(nullptr);
      auto title = text_member(s, "title");
      chat["title"] = title && !title->empty() ? std::string(*title) : std::string("Chat");
      chat["at"] = rfc3339_ms(text_member(s, "updatedAt").value_or(""));
      chat["folder"] = folder;
      auto group = std::find_if(groups.begin(), groups.end(), [&](const json::value& g) {
        return text_member(g, "id") == std::string_view(folder);
      });
      if (group == groups.end()) {
        groups.push_back(json::object{{"id", folder}, {"name", last_part(folder)}, {"closed", false}, {"chats", json::array{}}});
        group = std::prev(groups.end());
      }
      group->as_object()["chats"].as_array().push_back(std::move(chat));
    }
  }
  return json::object{{"groups", std::move(groups)}};
}

namespace {

// A Google tool without "session/list" has no list to give, which is no fault of the user's.
std::string gemini_list_failure(const engines::RpcError& e) {
  if (e.code == engines::method_not_found)
    return "The Google tool on this computer does not list its chats, so they cannot show here. A newer "
           "version of it may; new Gemini chats work either way. (It said: " +
           e.text + ")";
  return e.text;
}

}  // namespace

asio::awaitable<Result<json::value>> list_gemini_chats(std::shared_ptr<App> app) {
  auto connecting = engines::shelf_agent_connection(app, "gemini");
  auto c = co_await std::move(connecting);
  if (!c) co_return fail(c.error());
  auto asking = engines::rpc_call(*c, "session/list", json::object{});
  auto listed = co_await std::move(asking);
  if (!listed) co_return fail(gemini_list_failure(listed.error()));
  co_return gemini_groups(*listed, own_folders());
}

}  // namespace corvella::shelf
