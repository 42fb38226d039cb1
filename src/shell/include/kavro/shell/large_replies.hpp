// Large command replies handed to the page as a response of the app protocol instead of the
// script message reply: the page's bridge gets a small envelope naming a one-time path and
// fetches the reply's text from there, so the text is streamed once and parsed once in the
// page instead of being copied into an engine string, sent over as one message and parsed.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::shell {

// The path under the app origin where stored replies are fetched: kLargeReplyPath + id.
inline constexpr std::string_view kLargeReplyPath = "/__reply/";

// Envelopes from this size on take the app protocol path.
inline constexpr std::size_t kLargeReplyBytes = 128 * 1024;

class LargeReplies {
public:
    using Clock = std::chrono::steady_clock;

    // A reply the page does not fetch within this time (a page that went away meanwhile) is
    // dropped at a later put or take.
    static constexpr std::chrono::seconds kUnfetchedLifetime{300};

    // Keeps `envelope` under a new one-time id; gives the small envelope the page gets in
    // its place: {"large":"/__reply/<id>"}.
    std::string put(std::string envelope, Clock::time_point now = Clock::now());

    // The stored envelope of the path `path` (kLargeReplyPath + id), once: a second take, an
    // unknown id or any other path gives nothing.
    std::optional<std::string> take(std::string_view path, Clock::time_point now = Clock::now());

    // Drops every stored reply (the page that would fetch them was reloaded or closed).
    void clear();

    std::size_t size() const;

private:
    struct Entry {
        std::string envelope;
        Clock::time_point stored;
    };
    void sweep(Clock::time_point now);  // with mutex_ held

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kavro::shell
