#pragma once
// The phone remote. Not built yet: not serving, no pairing code, no tickets, no phones. What is built is
// its share of every answer's news: the list of approval cards that wait for an answer, which the
// phones are shown once they can pair.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/commands.h"
#include "core/news.h"
#include "store/store.h"
#include "sync/sync.h"

namespace corvella {

struct Application;

struct WaitingCard {
  std::string pane;
  json::value change;  // the "change" news item as it came
};

// Who started voice typing: this computer, or one phone connection by its id.
struct VoiceListener {
  bool phone = false;
  std::string connection;
};

struct RemoteState {
  std::weak_ptr<Application> app;
  StoreHandle store;
  std::shared_ptr<sync::Sync> sync;
  bool serving = false;
  std::mutex cards_lock;
  std::map<std::string, WaitingCard, std::less<>> waiting_cards;  // change id -> its card
  std::mutex voice_lock;
  VoiceListener voice_listener;
};

void keep_remote_server(const std::shared_ptr<RemoteState>& remote);

// The reply sink of one question: keeps the waiting cards up to date from each payload, sends the
// payload as the "reply" event to every window, then relays it to the paired phones.
engines::NewsFn reply_sink(std::shared_ptr<Application> app);

// The card bookkeeping alone: an "end" drops the pane's cards; a "change" with "state" "waiting" adds or
// replaces the card under its "id", any other state removes that card.
void note_reply_for_phones(RemoteState& remote, const json::value& payload);

// The `waiting_card` command: the card that waits under the id, with its "diff", or null.
Result<json::value> waiting_card(Context& ctx);

}  // namespace corvella
