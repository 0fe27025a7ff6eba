#pragma once
// The page's project commands: the list, saving and deleting a project, and the links of panes and
// team jobs to projects.
#include <boost/asio.hpp>

#include "core/commands.h"

namespace corvella::projects {

// {} → {"list", "words"}.
boost::asio::awaitable<Result<json::value>> projects_list(Context& ctx);
// {project: {"id", and the keys to change}} → the saved project.
boost::asio::awaitable<Result<json::value>> project_save(Context& ctx);
// {id} → null.
boost::asio::awaitable<Result<json::value>> project_delete(Context& ctx);
// {pane, project}: links the pane to the project id, or drops its link for null or "".
boost::asio::awaitable<Result<json::value>> project_pane(Context& ctx);
// {job, project}: the same for a team job.
boost::asio::awaitable<Result<json::value>> project_job(Context& ctx);

}  // namespace corvella::projects
