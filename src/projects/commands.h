#pragma once
// The project commands that are built: the page's link of a pane to its chat's project.
#include <boost/asio.hpp>

#include "shell/commands.h"

namespace corvella::projects {

// {pane, project}: links the pane to the project id, or drops its link for null or "".
boost::asio::awaitable<Result<json::value>> project_pane(Context& ctx);

}  // namespace corvella::projects
