#pragma once
// The program's managed state: at most one value of each type, registered once (by the setup
// hook) and handed to the commands that take it. Values are shared, so a command may keep one
// beyond the call.

#include <cassert>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velmor::app {

class StateRegistry {
 public:
  // Registers `value` as the one value of type T; false (and nothing changes) when T has one.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The value of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value of type T, which must be registered.
  template <class T>
  T& get() const {
    auto value = try_get<T>();
    assert(value != nullptr && "state read before the setup hook registered it");
    return *value;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace velmor::app
