#include "projects/projects.h"

#include <cerrno>
#include <map>

#include "shell/setup.h"
#include "tools/folder.h"
#include "tools/safe.h"

namespace corvella::projects {

namespace {

// Far beyond any list of projects a person keeps; only a limit for the reader.
constexpr std::uintmax_t largest_projects_file = 256'000'000;

std::filesystem::path projects_file() { return data_folder() / "projects.json"; }

Result<json::value> read_file_value() {
  auto bytes = tools::read_plain_file(projects_file(), largest_projects_file);
  if (!bytes) {
    if (bytes.error().code == ENOENT) return json::value(nullptr);
    std::string why = bytes.error().text.empty() ? std::string("it is not a plain file") : bytes.error().text;
    return fail("The projects file could not be read, so nothing was changed. Try again. (" + why + ")");
  }
  auto parsed = parse_json(*bytes);
  if (!parsed)
    return fail("The projects file could not be read, so nothing was changed. Try again. (" + parsed.error() + ")");
  return std::move(*parsed);
}

struct Links {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> to_project;
};
Links& pane_projects() {
  static Links links;
  return links;
}
Links& job_projects() {
  static Links links;
  return links;
}

void set_link(Links& links, std::string_view key, std::optional<std::string_view> project) {
  std::lock_guard hold(links.lock);
  if (project && !project->empty()) links.to_project.insert_or_assign(std::string(key), std::string(*project));
  else if (auto it = links.to_project.find(key); it != links.to_project.end()) links.to_project.erase(it);
}

std::optional<std::string> linked_project(std::string_view pane) {
  auto& panes = pane_projects();
  std::lock_guard hold(panes.lock);
  if (auto it = panes.to_project.find(pane); it != panes.to_project.end()) return it->second;
  if (!pane.starts_with("team:")) return std::nullopt;
  std::string_view job = pane.substr(5);
  job = job.substr(0, job.find(':'));
  auto& jobs = job_projects();
  std::lock_guard hold_jobs(jobs.lock);
  if (auto it = jobs.to_project.find(job); it != jobs.to_project.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::string project_notes_prompt(std::string_view) { return {}; }

void remember_notes_sent(std::string_view, std::string_view) {}

std::string changed_notes_prompt(std::string_view, std::string message) { return message; }

std::mutex& projects_lock() {
  static std::mutex lock;
  return lock;
}

Result<json::array> read_projects() {
  auto file = read_file_value();
  if (!file) return fail(std::move(file.error()));
  const json::value* list = member(*file, "list");
  if (!list || !list->is_array()) return json::array{};
  return list->get_array();
}

Result<> save_projects(const json::array& list) {
  // A file that broke since the caller read it is not written over: its other members would be lost.
  auto file = read_file_value();
  if (!file) return fail(std::move(file.error()));
  json::object whole;
  if (file->is_object()) whole = std::move(file->get_object());
  whole["v"] = 1;
  whole["list"] = list;
  if (auto written = tools::write_file_atomic(projects_file(), to_json(whole)); !written)
    return fail("Could not save the project: " + written.error().text);
  return {};
}

void set_pane_project(std::string_view pane, std::optional<std::string_view> project) {
  set_link(pane_projects(), pane, project);
}

void set_job_project(std::string_view job, std::optional<std::string_view> project) {
  set_link(job_projects(), job, project);
}

std::optional<json::object> project_of_pane(std::string_view pane) {
  auto id = linked_project(pane);
  if (!id) return std::nullopt;
  std::lock_guard hold(projects_lock());
  auto list = read_projects();
  if (!list) return std::nullopt;
  for (const auto& entry : *list)
    if (entry.is_object() && text_member(entry, "id") == *id) return entry.get_object();
  return std::nullopt;
}

}  // namespace corvella::projects
