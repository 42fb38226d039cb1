/*
 * Keeps each reply envelope under a fresh random id until it is fetched once. `put` stores the
 * envelope and returns the small JSON text {"large": kLargeReplyPath + id} that stands in for it.
 * `take` accepts that path and hands the envelope back exactly once. Every `put` and `take` first
 * sweeps out entries older than kUnfetchedLifetime, so an unfetched envelope only goes away when a
 * later call comes. One mutex guards the map for all four public methods.
 */
#include "kavro/shell/large_replies.hpp"

#include <random>

namespace kavro::shell {

namespace {

// 128 random bits as hex: not guessable by anything that did not get the envelope.
std::string random_id() {
    static const char* hex = "0123456789abcdef";
    std::random_device rd;
    std::string id;
    id.reserve(32);
    for (int i = 0; i < 4; ++i) {
        std::uint32_t v = rd();
        // Each 32-bit draw gives 8 hex digits, lowest nibble first, so four draws make the
        // 32-character id.
        for (int k = 0; k < 8; ++k, v >>= 4) id += hex[v & 0xf];
    }
    return id;
}

}  // namespace

std::string LargeReplies::put(std::string envelope, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    sweep(now);
    std::string id = random_id();
    while (entries_.count(id) != 0) id = random_id();
    entries_.emplace(id, Entry{std::move(envelope), now});
    return "{\"large\":\"" + std::string(kLargeReplyPath) + id + "\"}";
}

std::optional<std::string> LargeReplies::take(std::string_view path, Clock::time_point now) {
    // Only paths that start with kLargeReplyPath are accepted, and the rest of the path is the id.
    if (path.substr(0, kLargeReplyPath.size()) != kLargeReplyPath) return std::nullopt;
    const std::string id(path.substr(kLargeReplyPath.size()));
    std::lock_guard lock(mutex_);
    sweep(now);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // The envelope is moved out and erased, so a second `take` of the same path gives none.
    std::string envelope = std::move(it->second.envelope);
    entries_.erase(it);
    return envelope;
}

void LargeReplies::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::size_t LargeReplies::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Callers hold `mutex_`; sweep takes no lock itself.
void LargeReplies::sweep(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // An entry that is exactly kUnfetchedLifetime old is already dropped.
        if (now - it->second.stored >= kUnfetchedLifetime) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kavro::shell
