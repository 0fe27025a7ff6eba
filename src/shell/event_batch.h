#pragma once
// Events on their way into the pages, gathered a frame at a time. Every script handed to a page makes a
// round of its own through the web process, whatever it does, and a long answer comes as tens of
// thousands of small "reply" pieces in a few seconds: one script each keeps the page from drawing. So
// the events that come within one frame go to the page as one script, in the order they came, and the
// consecutive text pieces of one pane's answer as one piece whose text is theirs joined; the page hears
// the same news as from one script an event. An event that comes after a quiet frame goes at once, and so
// do the next few of that frame, so a lone event or a short burst (a page that starts and ends loading, a
// step shown) never waits for the frame; the events after them within the frame are gathered, as are all
// of a frame that follows a frame at once, as under a stream. Safe to use from several threads at once.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvella {

// One call of the page's delivery function: the event's name, its payload as JSON text and the window
// label it is for (none: every window).
struct Delivery {
  std::string event;
  std::string payload;
  std::optional<std::string> target;
  bool operator==(const Delivery&) const = default;
};

// What the caller of `EventBatch::add` does next.
enum class FrameStart {
  none,     // the event joins a frame that is going
  frame,    // the frame's first event: hand the frame to the pages with `take_frame` one frame from now
  at_once,  // the same, and the frame before ended a frame or more ago: hand what is queued to the pages
            // at once with `take_now` as well
  also_now,  // the event joins a frame that is going and goes at once too, with `take_now`
};

class EventBatch {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the events of one frame are gathered, counted from the frame's first event.
  static constexpr int frame_ms = 16;
  // How many events of a frame that began after a quiet one go at once, its first included.
  static constexpr int at_once_events = 4;

  // Queues one event and says what the caller does next.
  FrameStart add(std::string_view event, const json::value& payload, std::optional<std::string_view> target,
                 Clock::time_point now = Clock::now());
  // Everything queued, in order, and the frame is over: the next event starts another.
  std::vector<Delivery> take_frame(Clock::time_point now = Clock::now());
  // Everything queued so far, in order, while the frame goes on: for what must reach the pages before
  // something else that is sent them now (a command's answer, a window's end).
  std::vector<Delivery> take_now();

 private:
  struct Item {
    Delivery ready;    // any event but a text piece
    std::string pane;  // a text piece: the pane whose answer it is and its text, joined with the next
    std::string text;  // ones where the page reads them the same way
    bool piece = false;
  };
  static std::vector<Delivery> deliveries_of(std::vector<Item> items);

  std::mutex lock_;
  std::vector<Item> items_;
  bool in_frame_ = false;
  int at_once_left_ = 0;               // events of this frame that may still go at once
  Clock::time_point frame_ended_{};  // when the last frame that held events back was taken; long ago at first
};

// The script that makes one call of the page's delivery function for each delivery, in order.
std::string delivery_script(const std::vector<Delivery>& deliveries);

}  // namespace corvella
