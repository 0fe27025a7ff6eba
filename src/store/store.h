#pragma once
// The data store: one JSON file per named section ("settings" is settings.json) directly in the data
// folder, all reads and writes serialized by one lock. A missing file reads as missing; a file that does
// not parse is copied aside as "<name> damaged <ms>.json" (once for the same bytes) and reads as missing.
// A file that is there but cannot be read (anything but a plain file counts so) is an error, so that no
// caller mistakes it for an empty section and writes over the user's data. For the same reason no section
// is written over a file that did not parse, or that a change found in another shape, until a copy of it
// has been made.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/json.h"

namespace corvella {

// The data folder: $CORVELLA_HOME as it stands (even empty), else $HOME/.corvella, else ".corvella".
std::filesystem::path data_folder();


struct Store {
  explicit Store(std::filesystem::path data_folder) : folder(std::move(data_folder)) {}
  const std::filesystem::path folder;  // made by the set-up step; the store never creates it
  // Guards no data of its own: whoever holds it may read and write any section file.
  // Not re-entrant: while holding it call only read_json_section and write_json_section.
  std::mutex lock;
  // Under `lock`: for each section, the digest of the damaged bytes last copied aside.
  std::map<std::string, std::string, std::less<>> damaged_copied;
  // Under `lock`: sections whose file could not be read, or did not parse, or was of the wrong shape for
  // a change, and could not be copied aside; they are not written until the copy is made.
  std::set<std::string, std::less<>> not_kept;
  // Under `lock`: sections read or written in this run. The first write of one that is not here looks at
  // the file first, so that a write before any read does not replace a damaged file unseen.
  std::set<std::string, std::less<>> looked_at;
};

using StoreHandle = std::shared_ptr<Store>;

std::filesystem::path section_path(const std::filesystem::path& folder, std::string_view name);

// The caller holds the lock. Nothing for a missing or damaged file; an error text when the file is
// there but cannot be read (no access, a folder in its place, an I/O error).
Result<std::optional<json::value>> read_json_section(Store& store, std::string_view name);

// The caller holds the lock. Writes the value compact as the section's whole file through the safe write;
// the failure is "Could not save: " and the reason. Refused while may_write_section refuses.
Result<> write_json_section(Store& store, std::string_view name, const json::value& value);

// The caller holds the lock and is about to replace a section whose value has the wrong shape for it:
// copies the file aside as a damaged copy. Fails with a sentence for the user when the copy cannot be
// made, and the section is then not written until it can.
Result<> keep_aside(Store& store, std::string_view name);

// The caller holds the lock and is about to write the section's file by other means than
// write_json_section. Fails while a file that could not be read, did not parse or had the wrong shape
// has no copy; the copy is tried once more first. A section not looked at in this run is read first, and
// a value for which `fits` says false is copied aside as one of the wrong shape.
Result<> may_write_section(Store& store, std::string_view name,
                           const std::function<bool(const json::value&)>& fits = nullptr);

// Take the lock for one read or one write.
std::optional<json::value> store_read(Store& store, std::string_view name);
Result<> store_write(Store& store, std::string_view name, const json::value& value);

// Change a section in place under one hold of the lock: read it (nothing, or a value that is not an
// object, counts as an empty object; such a value is copied aside before it is replaced), let `change`
// edit it, write it back. A section that cannot be read
// fails with "Could not save: " and leaves the file alone. `change` may return false to skip the write.
Result<> change_section(Store& store, std::string_view name, const std::function<bool(json::object&)>& change);

}  // namespace corvella
