// Shared state registered by type: created once, handed to the commands that need it.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace kavro::shell {

class StateStore {
  public:
    // Registers `value` as the state of type T; a second registration of T is ignored
    // and returns false.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The registered state of type T, or null when none is registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace kavro::shell
