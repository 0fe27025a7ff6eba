#pragma once
// The tables of work for and on other computers: the runs this computer works out for another one, and
// on the asking side the answers, panes, cards and pictures that went to another computer. Each table
// has a lock of its own, held only for one look-up or change. Where two are held: `runs_lock`, then a
// run's own lock, then the data store's lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/news.h"
#include "util/json.h"
#include "util/oneshot.h"
#include "util/stop.h"

namespace corvella::far {

// Wakes every waiter that took a ticket before it fires; it keeps no memory, so a waiter takes its
// ticket first and only then looks at what it waits for.
class NewsSignal {
 public:
  OneShotRef<bool> ticket() {
    std::lock_guard hold(lock_);
    return current_;
  }
  void fire() {
    OneShotRef<bool> woken;
    {
      std::lock_guard hold(lock_);
      woken = std::exchange(current_, make_one_shot<bool>());
    }
    woken->set(true);
  }

 private:
  std::mutex lock_;
  OneShotRef<bool> current_ = make_one_shot<bool>();
};

// What a run keeps under its own lock.
struct RunState {
  json::array news;  // every news item in order; never cut
  std::optional<json::value> end;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  std::map<std::string, std::string, std::less<>> cards;  // change id -> hash while it waits, else ""
  std::set<std::string, std::less<>> pictures;
};

// One answer worked out here for another computer.
struct Run {
  std::string requester;  // the device id of the computer that started it
  std::string pane;       // "far:<requester>:<its pane>"
  std::mutex lock;
  RunState state;
  NewsSignal news_signal;  // fired after each item and after the end, with no lock held
};
using RunRef = std::shared_ptr<Run>;

struct AwayAnswer {
  std::string peer;
  std::string run;
  StopRef cancel;
};

struct ForwardedCard {
  std::string peer;
  std::string run;
  std::string hash;
  std::string pane;
  engines::NewsFn relay;
  json::object card;  // the card as it last came
};

struct WorkTables {
  std::mutex runs_lock;
  std::map<std::string, RunRef, std::less<>> runs;  // run id -> run
  std::mutex away_answers_lock;
  std::map<std::string, AwayAnswer, std::less<>> away_answers;  // pane id -> its answer elsewhere
  std::mutex forwarded_cards_lock;
  std::map<std::string, ForwardedCard, std::less<>> forwarded_cards;  // card id -> where it came from
  std::mutex away_panes_lock;
  std::map<std::string, std::string, std::less<>> away_panes;  // pane id -> peer id that last worked on it
  std::mutex sent_pictures_lock;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> sent_pictures;  // (peer, local path) -> its path there
};

}  // namespace corvella::far
