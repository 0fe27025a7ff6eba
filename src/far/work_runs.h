#pragma once
// The runs this computer works out for another computer: each answers in a pane of its own here with
// this computer's engines, tools, keys and approval flow, records every news item and its end in the
// run for the asking computer's "watch", and can be stopped from there or here.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/records.h"
#include "far/far.h"

namespace corvella::far {

// The end of a run whose answer broke off.
inline constexpr const char* run_broke_off = "The answer stopped on that computer";

// The caller holds `runs_lock`: the runs of that pane name that have not ended.
std::vector<RunRef> open_runs_of_pane(const WorkTables& work, std::string_view pane);
bool run_ended(Run& run);

struct RunInputs {
  std::vector<RunRef> older;  // of the same pane, still going when the run was asked for
  std::vector<engines::Message> messages;
  std::string approve;  // "ask" unless the request named a mode
  engines::Pick pick;
  std::optional<std::string> folder;
  bool use_key = false;
};

// Stops the older runs one after the other (each waited for up to 100 x 100 ms), answers, and records
// the end; a broken-off answer ends with {"error": run_broke_off}.
boost::asio::awaitable<void> run_task(std::shared_ptr<Far> far, RunRef run, RunInputs inputs);

// Records one {"pane", "news"} payload in the run: its card with its hash while it waits (the card's
// computer remembered the first time), its pictures, the item itself; then wakes the watchers.
void run_news_sink(Far& far, Run& run, const json::value& payload);

// The "diff" of a change's undo record here (null when it has none), or the record's sentence. Blocks.
Result<json::value> change_diff(App& app, std::string_view change_id);

// Starts stopping the run's pane here every 200 ms, at most 50 times, until the run has ended.
void stop_run(Far& far, RunRef run);
// Every run the device started that is still going is stopped.
void stop_runs_of_device(Far& far, std::string_view device);

}  // namespace corvella::far
