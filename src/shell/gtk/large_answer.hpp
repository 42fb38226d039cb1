// A large answer on its way to the main window's page through the web-process module: its
// text in a sealed memory file, and one of the few places such answers have at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "kavro/common/unique_fd.hpp"

namespace kavro::shell::gtk {

// Answers at least this large go to the main window's page through the web-process module
// (their UTF-8 text in a sealed memory file, decoded and parsed once by the module there),
// when the module is in place: the text reply costs the engine a conversion and copies on
// both sides that grow with the text. Smaller ones take the text reply, which costs less for
// them.
inline constexpr std::size_t kLargeReplyBytes = 256 * 1024;
// At most this many large answers are on their way that way at once (each holds a memory
// file and its descriptor); more take the text reply.
inline constexpr int kMaxLargeInFlight = 8;

// One of the kMaxLargeInFlight places of a large answer, given back with its owner.
class LargeSlot {
  public:
    LargeSlot() = default;
    static LargeSlot take(std::atomic<int>& in_flight) {
        if (in_flight.fetch_add(1) >= kMaxLargeInFlight) {
            in_flight.fetch_sub(1);
            return {};
        }
        LargeSlot s;
        s.count_ = &in_flight;
        return s;
    }
    LargeSlot(LargeSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    LargeSlot& operator=(LargeSlot&& o) noexcept {
        if (this != &o) {
            release();
            count_ = std::exchange(o.count_, nullptr);
        }
        return *this;
    }
    LargeSlot(const LargeSlot&) = delete;
    LargeSlot& operator=(const LargeSlot&) = delete;
    ~LargeSlot() { release(); }
    explicit operator bool() const { return count_ != nullptr; }

  private:
    void release() {
        if (count_ != nullptr) count_->fetch_sub(1);
        count_ = nullptr;
    }
    std::atomic<int>* count_ = nullptr;
};

// A large answer's text in its sealed memory file, held until the page has it.
struct LargeText {
    UniqueFd fd;
    std::size_t size = 0;
    LargeSlot slot;
    double ready_ms = 0;  // when the command answered (wall clock): the test builds' mark
};

}  // namespace kavro::shell::gtk
