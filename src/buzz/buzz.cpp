#include "buzz/buzz.h"

#include <mutex>

namespace corvella::buzz {

namespace {

std::mutex loop_lock;
BuzzLoopFn& stand_in() {
  static BuzzLoopFn loop;
  return loop;
}

}  // namespace

boost::asio::awaitable<BuzzOutcome> buzz_loop(std::string pane, std::string task, std::string history,
                                              std::shared_ptr<App>, BuzzModel model, BuzzNews news) {
  BuzzLoopFn loop;
  {
    std::lock_guard hold(loop_lock);
    loop = stand_in();
  }
  if (loop) co_return co_await loop(std::move(pane), std::move(task), std::move(history), std::move(model),
                                    std::move(news));
  co_return BuzzFailed{"Buzz cannot be used yet on this computer", false};
}

void set_buzz_loop_for_tests(BuzzLoopFn loop) {
  std::lock_guard hold(loop_lock);
  stand_in() = std::move(loop);
}

}  // namespace corvella::buzz
