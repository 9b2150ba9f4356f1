// Module states (and shell services) looked up by type. Each type is managed
// once; the first registration wins and lives until the registry is dropped.
//
//   registry.manage(std::make_shared<TrayMenuItems>());
//   TrayMenuItems* items = registry.get<TrayMenuItems>();   // nullptr when not managed
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace kv::ipc {

class StateRegistry {
 public:
  // False (and `state` dropped) when a state of this type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)))
        .second;
  }

  template <class T>
  T* get() const {
    std::shared_lock lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  std::shared_ptr<T> get_shared() const {
    std::shared_lock lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Drops every state. Module states hold an AppHandle, and so the context that
  // owns this registry: clearing at shutdown breaks that cycle so their
  // destructors run. They run outside the lock, since one may look another up.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
    {
      std::unique_lock lock(mu_);
      dropped.swap(states_);
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kv::ipc
