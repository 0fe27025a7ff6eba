#include "tools/undo.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <string>

#include "tools/confinement.h"
#include "tools/pane_tools.h"
#include "util/folder.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella::tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* damaged_text = "The note for Undo is damaged, so nothing was changed.";
constexpr const char* recycle_text = "It could not be moved to the Recycle Bin";
constexpr int kept_days = 30;

std::string gone_text() {
  return "This change is older than " + std::to_string(kept_days) + " days, so it is no longer kept";
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

// The id in the form records are named by, 36 characters of hyphenated lower case; nothing for
// anything that is not a UUID.
std::optional<std::string> record_name(std::string_view id) {
  constexpr std::string_view urn = "urn:uuid:";
  if (starts_with_ignoring_case(id, urn)) {
    id.remove_prefix(urn.size());
    if (id.starts_with('{')) return std::nullopt;  // a URN holds the bare form only
  }
  try {
    return boost::uuids::to_string(boost::uuids::string_generator()(id.begin(), id.end()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where an undo works: the folder held open and the file's names below it.
struct Place {
  FolderHandle folder;
  std::vector<std::string> names;
};

// For a record that does not say which folder it belongs to: the nearest part of the path that exists
// must be its own canonical form, so no link or renamed folder leads the write somewhere else. That
// part is the folder the undo works in.
std::optional<Place> canonical_place(const fs::path& real) {
  fs::path at = real;
  for (;;) {
    if (at.empty()) return std::nullopt;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    fs::path parent = at.parent_path();
    if (parent == at) return std::nullopt;
    at = std::move(parent);
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(at, ec);
  if (ec || !same_folder(canonical, at)) return std::nullopt;
  const fs::path folder = at == real ? real.parent_path() : at;
  auto handle = FolderHandle::open(folder);
  auto names = names_below(folder, real);
  if (!handle || !names || names->empty()) return std::nullopt;
  return Place{std::move(*handle), std::move(*names)};
}

// The file is where the change found it: its label inside the chat's folder still leads to the
// recorded path. Gives the place to work in.
std::optional<Place> same_place(const json::value& record, const fs::path& real) {
  auto root = text_member(record, "root");
  auto file = text_member(record, "file");
  if (!root || !file) return canonical_place(real);
  fs::path written{std::string(*root)};
  if (!written.is_absolute()) return std::nullopt;
  // A folder that was moved or renamed no longer exists under its name, and one that now stands there
  // through a link resolves elsewhere; either way the resolution below misses the recorded path.
  std::error_code ec;
  fs::path folder = fs::canonical(written, ec);
  if (ec) return std::nullopt;
  auto resolved = resolve_in_folder(folder, *file, true);
  if (!resolved || !same_folder(resolved->path, real)) return std::nullopt;
  auto handle = FolderHandle::open(folder);
  auto names = names_below(folder, resolved->path);
  if (!handle || !names || names->empty()) return std::nullopt;
  return Place{std::move(*handle), std::move(*names)};
}

// The bytes of a "before" or "after" member: nothing when there is no text, a failure when the text
// does not decode.
Result<std::optional<std::string>> recorded_bytes(const json::value& record, std::string_view key) {
  auto text = text_member(record, key);
  if (!text) return std::optional<std::string>();
  auto bytes = base64_decode(*text);
  if (!bytes) return fail(damaged_text);
  return std::optional<std::string>(std::move(*bytes));
}

// Writes the old bytes back through the place's folder; a file that was gone is made anew and never
// replaces one that appeared meanwhile.
Result<> write_back(const Place& place, std::expected<FolderEntry, int>& entry, const std::string& bytes,
                    bool was_gone) {
  if (!entry) entry = place.folder.entry(place.names, true);
  if (!entry) return fail("The change could not be saved: " + folder_error_text(entry.error()));
  auto road = was_gone ? WriteRoad::new_file : WriteRoad::any;
  if (auto saved = entry->write(bytes, road); !saved)
    return fail("The change could not be saved: " + saved.error().text);
  return {};
}

}  // namespace

json::object make_undo_record(const json::object& card, const fs::path& real, const fs::path& root,
                              std::int64_t when_ms, std::optional<std::string_view> before,
                              std::optional<std::string_view> after, json::value diff) {
  json::object record;
  for (const char* key : {"id", "file", "act", "add", "del"})
    if (const json::value* value = card.if_contains(key)) record[key] = *value;
  record["real"] = lossy_utf8(real.native());
  record["root"] = lossy_utf8(root.native());
  record["when"] = when_ms;
  auto encoded = [](std::optional<std::string_view> bytes) {
    return bytes ? json::value(base64_encode(*bytes)) : json::value(nullptr);
  };
  record["before"] = encoded(before);
  record["after"] = encoded(after);
  record["diff"] = std::move(diff);
  return record;
}

Result<> write_undo_record(const fs::path& undo_folder, const json::object& record) {
  const json::value* id = record.if_contains("id");
  // Only a name that undo_record_path can find again is worth writing; this also keeps the name plain.
  if (!id || !id->is_string() || record_name(id->get_string()) != id->get_string())
    return fail("The change has no proper id");
  auto written = write_file_atomic(undo_folder / (std::string(id->get_string()) + ".json"), to_json(record));
  if (!written) return fail(written.error().text);
  return {};
}

Result<json::value> undo_record_path(const hub::ToolState& tools, std::string_view id) {
  auto name = record_name(id);
  if (!name) return fail("Not found");
  // Records hold two whole files of at most a few megabytes; anything far larger is not one of ours.
  constexpr std::uintmax_t largest_record = 256ull << 20;
  auto text = read_plain_file(tools.undo_folder / (*name + ".json"), largest_record);
  if (!text) return fail(gone_text());
  auto record = parse_json(*text);
  if (!record) return fail(gone_text());
  return std::move(*record);
}

Result<> undo_change(hub::ToolState& tools, std::string_view id) {
  auto record = undo_record_path(tools, id);
  if (!record) return fail(record.error());
  const std::string label(text_member(*record, "file").value_or("The file"));
  auto before = recorded_bytes(*record, "before");
  if (!before) return fail(before.error());
  auto after = recorded_bytes(*record, "after");
  if (!after) return fail(after.error());
  const fs::path real{std::string(text_member(*record, "real").value_or(""))};

  FileLock lock = lock_file_path(real);
  auto place = same_place(*record, real);
  if (!place) return fail(label + " is not in the same place any more, so nothing was changed.");
  auto entry = place->folder.entry(place->names, false);

  const std::size_t limit = std::max(*before ? (*before)->size() : 0, *after ? (*after)->size() : 0);
  auto current = read_current(entry, limit, label);
  if (!current) return fail(current.error());
  const std::string changed_again = label + " changed again after this. Undo the newer change first.";

  if (!current->bytes) {
    if (!*before) return {};  // a created file that is gone already
    if (!*after) return write_back(*place, entry, **before, true);
    return fail(changed_again);
  }
  if (current->longer) return fail(changed_again);
  if (*before && *current->bytes == **before) return {};  // undone already
  if (*after && *current->bytes == **after) {
    if (*before) return write_back(*place, entry, **before, false);
    if (!tools.recycle) return fail(recycle_text);
    return entry->trash(tools.recycle);
  }
  return fail(changed_again);
}

}  // namespace corvella::tools
