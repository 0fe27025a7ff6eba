#pragma once
// The application handle: the shell, the async runtime, the hidden switch and the registry of shared
// state objects. One for the run; parts that need it later keep a shared copy.
#include <memory>

#include "core/registry.h"
#include "core/runtime.h"
#include "core/shell.h"

namespace corvella {

namespace rules {
struct SkillsList;
}
namespace voice {
struct TalkState;
}

struct Application {
  Application(Shell& s, Runtime& r, bool is_hidden) : shell(s), runtime(r), hidden(is_hidden) {}
  Shell& shell;
  Runtime& runtime;
  const bool hidden;  // CORVELLA_HIDDEN was present: nothing is shown to the user
  Registry registry;
  // Process-wide records that the set-up step fills once, before the first window exists.
  std::shared_ptr<rules::SkillsList> skills;
  std::shared_ptr<voice::TalkState> talk_back;

  template <class T>
  std::shared_ptr<T> state() const {
    return registry.get<T>();
  }
};

using AppHandle = std::shared_ptr<Application>;

// A run is hidden when CORVELLA_HIDDEN is present, whatever its value; its value is never read.
bool hidden_run();

}  // namespace corvella
