/*
 * Turns picture files into what an agent and the user can look at. view_picture makes sure that an
 * answer is running, reads the picture beneath the door's folder, keeps a copy, shows that copy to
 * the user as a step and hands the bytes to the agent as base64. The step points at the copy, so
 * it does not depend on what later happens to the folder's file. picture_base64 starts from a full
 * path instead.
 */
#include "tools/pictures.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "tools/pane_tools.h"
#include "tools/readers.h"
#include "tools/run_tool.h"
#include "util/folder.h"
#include "util/safe.h"
#include "util/text.h"

namespace corvella::tools {

Result<KeptPicture> store_picture_bytes(const std::filesystem::path& folder, std::string_view bytes) {
  auto mime = picture_mime_from_bytes(bytes);
  if (!mime) return fail("That is not a picture");
  // The types found from the bytes all begin with "image/", six characters, so substr(6) leaves
  // the extension: "image/png" gives "png".
  std::string name = boost::uuids::to_string(boost::uuids::random_generator()()) + "." + mime->substr(6);
  std::filesystem::path file = folder / name;
  if (auto written = write_file_atomic(file, bytes); !written) return fail(written.error().text);
  return KeptPicture{file.string(), *mime};
}

Result<json::array> view_picture(hub::ToolState& tools, const hub::ToolDoor& door, const json::value& arguments) {
  auto path = json_str_arg(arguments, "path");
  auto turn = find_running_turn(tools, door.pane, door.work_folder);
  if (!turn) return fail("The user is not waiting for an answer right now, so file tools are closed.");
  if (!path) return fail("Give a path");
  auto picture = resolve_folder_file(door.work_folder, *path);
  if (!picture) return fail(picture.error());
  // AVIF passes resolve_folder_file as a picture, so it has to be refused here, before a copy is
  // written.
  if (picture->mime == "image/avif") return fail("That kind of picture cannot be opened here");
  auto kept = store_picture_bytes(tools.pictures_folder, picture->bytes);
  if (!kept) return fail(kept.error());
  // fetch_add gives two calls that run at once different ids.
  std::string id = "file" + std::to_string(tools.steps.fetch_add(1));
  if (turn->news) {
    turn->news(json::object{
        {"status", "Looking at " + picture->label},
        {"step", json::object{{"id", id},
                              {"kind", "see"},
                              {"text", picture->label},
                              {"done", true},
                              {"pics", json::array{json::object{{"name", picture->label}, {"path", kept->path}}}}}}});
  }
  return json::array{
      json::object{{"type", "text"}, {"text", "The picture " + picture->label + ":"}},
      json::object{{"type", "image"}, {"data", base64_encode(picture->bytes)}, {"mimeType", picture->mime}}};
}

}  // namespace corvella::tools

namespace corvella::engines {

Result<std::string> picture_base64(const std::filesystem::path& path) {
  // read_plain_file never opens a FIFO or a device, so a swapped file cannot hang the answer; the
  // limit is the one every picture came in with, so a file swapped for a huge one is not loaded.
  auto bytes = tools::read_plain_file(path, largest_picture);
  if (!bytes) return fail("A picture in this chat is not there any more");
  return base64_encode(*bytes);
}

}  // namespace corvella::engines
