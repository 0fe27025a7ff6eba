#pragma once
// Undo of the agents' file changes. Before a writing tool changes a file it leaves a record in the undo
// folder, "<card id>.json": the card's fields, where the file is, and the file's whole content before and
// after. The card's Undo puts the file back from that record, and its diff view shows the record's diff.
// A record is never changed once written and an undo does not remove it; records are swept after 30 days
// when the tool server starts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tools/tool_state.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::tools {

// The record a change leaves before it is written: the card's id, file, act, add, del (copied from
// `card` in that order), then real, root, when (ms since 1970 UTC), before, after (base64, or null for
// no file), diff. Paths are written as text, bytes that are not UTF-8 as U+FFFD.
json::object make_undo_record(const json::object& card, const std::filesystem::path& real,
                              const std::filesystem::path& root, std::int64_t when_ms,
                              std::optional<std::string_view> before, std::optional<std::string_view> after,
                              json::value diff);

// Writes the record, compact, as "<id>.json" into the undo folder with write_file_atomic; the failure is
// the write's error text. The id must be a UUID in its hyphenated lower-case form.
Result<> write_undo_record(const std::filesystem::path& undo_folder, const json::object& record);

// The record of a change by its id (plain, hyphenated, braced or "urn:uuid:" form, either letter case),
// or the sentence for the user: "Not found" for an id that is no UUID, the 30-day text for a record that
// is gone or unreadable.
Result<json::value> undo_record_path(const hub::ToolState& tools, std::string_view id);

// Puts the file back as it was before the change, under the file lock: writes the old bytes back,
// or moves a file the change created to the Recycle Bin. Succeeds without touching anything when the
// file already is as it was; refuses when the file moved or changed again since. Blocks, so callers run
// it on the pool for blocking work.
Result<> undo_change(hub::ToolState& tools, std::string_view id);

}  // namespace corvella::tools
