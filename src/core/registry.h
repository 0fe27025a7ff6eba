#pragma once
// The registry of shared state objects: at most one object per type, filled by the set-up step before
// the first window exists and read by commands from any thread.
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace corvella {

class Registry {
 public:
  // Registers `object` under its type. A type that is already there keeps its first object.
  template <class T>
  bool put(std::shared_ptr<T> object) {
    std::lock_guard hold(lock_);
    for (const auto& item : items_)
      if (item.type == typeid(T)) return false;
    items_.push_back({typeid(T), std::move(object)});
    return true;
  }

  // The object of type T, or nullptr when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard hold(lock_);
    for (const auto& item : items_)
      if (item.type == typeid(T)) return std::static_pointer_cast<T>(item.object);
    return nullptr;
  }

  // The registered types in the order of registration, by their type names (for checks and tests).
  std::vector<std::type_index> order() const {
    std::lock_guard hold(lock_);
    std::vector<std::type_index> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.type);
    return out;
  }

 private:
  struct Item {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  mutable std::mutex lock_;
  std::vector<Item> items_;
};

}  // namespace corvella
