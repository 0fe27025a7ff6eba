/*
 * Fills a new shared record with paths under the data folder and the caller's recycle function,
 * then creates the undo folder. An existing folder is fine; any other failure returns the system's
 * message.
 */
#include "hub/tool_state.h"

#include <system_error>

namespace corvella::hub {

Result<std::shared_ptr<ToolState>> start_tool_server(const std::filesystem::path& data_folder,
                                                     RecycleBinMover recycle) {
  auto state = std::make_shared<ToolState>();
  state->undo_folder = data_folder / "undo";
  state->pictures_folder = data_folder / "pictures";
  state->commands_file = data_folder / "commands.json";
  state->recycle = std::move(recycle);
  std::error_code ec;
  std::filesystem::create_directories(state->undo_folder, ec);
  if (ec) return fail(ec.message());
  return state;
}

}  // namespace corvella::hub
