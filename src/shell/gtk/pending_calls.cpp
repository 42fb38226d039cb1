/*
 * Waiting calls sit in a hash map under ids from a counter. find lends a call, take removes it,
 * and release drops a window's calls.
 */
#include "pending_calls.hpp"

#include <utility>

namespace kavro::shell::gtk {

std::uint64_t PendingCalls::add(PendingCall call) {
    // The counter starts at 1 and ids are never reused, so a late answer to a released id finds
    // nothing.
    const std::uint64_t id = next_++;
    calls_.emplace(id, std::move(call));
    return id;
}

PendingCall* PendingCalls::find(std::uint64_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : &it->second;
}

std::optional<PendingCall> PendingCalls::take(std::uint64_t id) {
    auto it = calls_.find(id);
    if (it == calls_.end()) return std::nullopt;
    std::optional<PendingCall> out(std::move(it->second));
    calls_.erase(it);
    return out;
}

std::size_t PendingCalls::release(const Window& w) {
    const std::size_t before = calls_.size();
    for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.window == &w) {
            // erase returns the next iterator, so the loop advances only past entries it keeps.
            it = calls_.erase(it);
        } else {
            ++it;
        }
    }
    return before - calls_.size();
}

}  // namespace kavro::shell::gtk
