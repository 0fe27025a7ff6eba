/*
 * Builds the shelf's Codex groups from two app-server queries over one connection. The projects
 * come first and become groups that keep their roots while threads are sorted in; then the thread
 * list is read page by page, and each kept thread goes into the group codex_project_group picks,
 * or among the loose chats. A server that offers no projects leaves every chat loose; any other
 * failed request ends the list with its error.
 */
#include "shelf/codex_chats.h"

#include "util/asio_frames.h"

#include "core/app_state.h"
#include "engines/agents.h"
#include "shelf/sessions.h"
#include "util/text.h"

namespace corvella::shelf {

namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// The first line of the source text, at most 80 characters; "Chat" when there is no usable text.
std::string thread_title(const json::value& thread) {
  std::string_view source = "Chat";
  if (auto name = text_member(thread, "name"); name && !name->empty()) source = *name;
  else if (auto preview = text_member(thread, "preview")) source = *preview;
  if (source.empty()) return "Chat";
  // The cut is at the first newline, and a "\r" is dropped only when a newline followed it: "Fix
  // login\r\nand tests" becomes "Fix login".
  std::string_view line = source.substr(0, source.find('\n'));
  if (line.size() < source.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return lossy_utf8(first_chars(line, 80));
}

// Seconds become milliseconds: 1700000000 gives 1700000000000. recencyAt wins over updatedAt; a
// value that is absent, no integer or too large to multiply passes to the next key, and 0 is left
// when neither serves.
std::int64_t thread_at(const json::value& thread) {
  for (std::string_view key : {"recencyAt", "updatedAt"}) {
    const json::value* v = member(thread, key);
    if (!v) continue;
    // An integer that a thousand times still fits; a larger one is no time of a chat.
    if (v->is_int64() && v->get_int64() <= INT64_MAX / 1000 && v->get_int64() >= INT64_MIN / 1000)
      return v->get_int64() * 1000;
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX / 1000))
      return static_cast<std::int64_t>(v->get_uint64()) * 1000;
  }
  return 0;
}

// A missing member becomes null, so the chat objects keep all their keys and a missing nextCursor
// ends the paging.
json::value copied(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m ? *m : json::value(nullptr);
}

// An app-server without projects answers "method not found"; the one we install knows the method but
// keeps it for clients that take its experimental interface, which ours does not. Both mean no projects;
// any other failure is the list's.
bool offers_no_projects(const engines::RpcError& e) {
  if (e.code == engines::method_not_found) return true;
  // The code alone is not enough: the text must also name experimentalApi, or other refusals with
  // the same code would pass as a server without projects.
  return e.code == -32600 && e.text.find("experimentalApi") != std::string::npos;
}

json::value thread_list_params(const json::value& cursor) {
  json::object p;
  p["sourceKinds"] = json::array{"cli", "vscode", "appServer"};
  p["archived"] = false;
  p["limit"] = 100;
  p["sortKey"] = "recency_at";
  p["useStateDbOnly"] = true;
  p["cursor"] = cursor;
  return p;
}

}  // namespace

json::object codex_chat(const json::value& thread) {
  json::object chat;
  chat["id"] = copied(thread, "id");
  chat["title"] = thread_title(thread);
  chat["at"] = thread_at(thread);
  chat["folder"] = lossy_utf8(folder_text(text_member(thread, "cwd").value_or("")));
  chat["model"] = copied(thread, "model");
  chat["level"] = copied(thread, "reasoningEffort");
  return chat;
}

// Gives an index into `projects`, or nothing for a loose chat. The ids are tried over all projects
// before any root, so a thread's own project wins even when an earlier project's root is its
// folder. A root must equal the folder apart from ASCII case; a folder below a root does not
// match.
std::optional<std::size_t> codex_project_group(const json::array& projects, const json::value& thread,
                                               std::string_view folder) {
  const json::value project_id = copied(thread, "projectId");
  for (std::size_t i = 0; i < projects.size(); ++i)
    if (copied(projects[i], "id") == project_id) return i;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const json::value* roots = member(projects[i], "roots");
    if (!roots || !roots->is_array()) continue;
    for (const auto& root : roots->get_array())
      if (same_ignoring_ascii_case(folder_text(text_member(root, "path").value_or("?")), folder)) return i;
  }
  return std::nullopt;
}

asio::awaitable<Result<json::value>> list_codex_chats(std::shared_ptr<App> app) {
  auto connecting = engines::shelf_agent_connection(app, "codex");
  auto c = co_await std::move(connecting);
  if (!c) co_return fail(c.error());

  json::array projects;
  auto asking = engines::rpc_call(*c, "project/list", json::object{{"limit", 100}});
  auto listed = co_await std::move(asking);
  if (listed) {
    if (const json::value* data = member(*listed, "data"); data && data->is_array()) {
      for (const auto& p : data->get_array()) {
        json::object group;
        group["id"] = copied(p, "id");
        group["name"] = copied(p, "name");
        group["closed"] = false;
        group["chats"] = json::array{};
        group["roots"] = copied(p, "roots");
        projects.push_back(std::move(group));
      }
    }
  } else if (!offers_no_projects(listed.error())) {
    co_return fail(listed.error().text);
  }

  json::array loose;
  json::value cursor = nullptr;
  // The page limit ends the loop even if the server keeps giving cursors; threads beyond it are
  // left out. A failure on a later page also drops the pages already read.
  for (std::size_t page = 0; page < codex_pages; ++page) {
    auto paging = engines::rpc_request(*c, "thread/list", thread_list_params(cursor));
    auto got = co_await std::move(paging);
    if (!got) co_return fail(got.error());
    if (const json::value* data = member(*got, "data"); data && data->is_array()) {
      for (const auto& thread : data->get_array()) {
        if (bool_member(thread, "ephemeral") == true) continue;
        json::object chat = codex_chat(thread);
        const std::string folder(chat["folder"].as_string());
        if (auto at = codex_project_group(projects, thread, folder))
          projects[*at].as_object()["chats"].as_array().push_back(std::move(chat));
        else
          loose.push_back(std::move(chat));
      }
    }
    cursor = copied(*got, "nextCursor");
    if (cursor.is_null()) break;
  }

  json::array groups;
  for (auto& p : projects) {
    // The roots served only the matching above and are not part of the answer. Projects without
    // chats stay in it, while the loose group is added last and only when it has chats.
    p.as_object().erase("roots");
    groups.push_back(std::move(p));
  }
  if (!loose.empty())
    groups.push_back(json::object{{"id", "chats"}, {"name", "Chats"}, {"closed", false}, {"chats", std::move(loose)}});
  co_return json::value(json::object{{"groups", std::move(groups)}});
}

}  // namespace corvella::shelf
