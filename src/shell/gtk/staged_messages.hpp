// The page's large messages on their way to the program: each one's text comes from the
// web-process module in a sealed memory file under a random ticket, and its stand-in, the
// page's ordinary message naming the ticket, comes through the bridge; either may come first.
// A few of each wait for the other, the oldest text going first when more come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kavro/common/unique_fd.hpp"

namespace kavro::shell::gtk {

class StagedMessages {
  public:
    // How many texts wait for their stand-ins, and stand-ins for their texts.
    explicit StagedMessages(std::size_t at_most) : at_most_(at_most) {}

    // A text to read for call `id`.
    struct Ready {
        std::uint64_t id;
        UniqueFd fd;
        std::size_t size;
    };

    // The text under `ticket` came: ready for the call whose stand-in named it, or kept until
    // one does.
    std::optional<Ready> text_came(const std::string& ticket, UniqueFd fd, std::size_t size);

    enum class Claim { Ready, Waiting, Refused };
    // Call `id`'s stand-in names `ticket`: its text is ready (in `ready`), or the call waits for
    // it, or it is refused (too many waiting). Stand-ins whose calls no longer wait
    // (`still_waiting` says no) are dropped first.
    Claim claim(std::uint64_t id, const std::string& ticket, const std::function<bool(std::uint64_t)>& still_waiting,
                std::optional<Ready>& ready);

    std::size_t texts() const { return texts_.size(); }
    std::size_t claims() const { return claims_.size(); }

  private:
    struct Text {
        UniqueFd fd;
        std::size_t size = 0;
    };
    std::size_t at_most_;
    std::map<std::string, Text> texts_;
    std::deque<std::string> order_;  // of texts_, oldest first
    std::map<std::string, std::uint64_t> claims_;
};

}  // namespace kavro::shell::gtk
