#pragma once
// The test sound queue: what a test run's fake microphone plays, 16 kHz mono signed 16-bit samples. It
// exists only in a hidden run with the test hooks on (CORVELLA_HIDDEN and CORVELLA_TEST both present).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace corvella {

struct TestSound {
  std::mutex lock;
  std::deque<std::int16_t> samples;  // appended at the back, played from the front
};

// A fresh, empty queue in a hidden test run; none otherwise.
std::shared_ptr<TestSound> make_test_sound();

}  // namespace corvella
