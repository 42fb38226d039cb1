// The page's large messages on their way to the program: each one's text comes from the
// web-process module in a sealed memory file under a random ticket, and its stand-in, the
// page's ordinary message naming the ticket, comes through the bridge; either may come first.
// A few of each wait for the other, the oldest text going first when more come. A stand-in
// whose text went (pushed out, or refused when it came) is refused at once, with the reason:
// no call waits for a text that will not come.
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
    // A call refused with `why`.
    struct Refusal {
        std::uint64_t id;
        std::string why;
    };

    // The text under `ticket` came: ready for the call whose stand-in named it, or kept until
    // one does. A text that pushes out the oldest one leaves its stand-in refused (in
    // `refused`, when it waits already).
    std::optional<Ready> text_came(const std::string& ticket, UniqueFd fd, std::size_t size);
    // The text under `ticket` will not be read, for `why`: the call whose stand-in named it
    // is refused (given back), or the stand-in will be when it comes.
    std::optional<Refusal> text_refused(const std::string& ticket, std::string why);

    enum class Claim { Ready, Waiting, Refused };
    // Call `id`'s stand-in names `ticket`: its text is ready (in `ready`), or the call waits for
    // it, or it is refused, with the reason in `why` (too many waiting, or its text went).
    // Stand-ins whose calls no longer wait (`still_waiting` says no) are dropped first.
    Claim claim(std::uint64_t id, const std::string& ticket, const std::function<bool(std::uint64_t)>& still_waiting,
                std::optional<Ready>& ready, std::string& why);

    std::size_t texts() const { return texts_.size(); }
    std::size_t claims() const { return claims_.size(); }

    static constexpr std::string_view kTooManyWaiting = "bridge refused: the message could not be handed over";
    static constexpr std::string_view kPushedOut =
        "bridge refused: the message could not be handed over (too many large messages at once)";

  private:
    struct Text {
        UniqueFd fd;
        std::size_t size = 0;
    };
    void forget(const std::string& ticket, std::string why);

    std::size_t at_most_;
    std::map<std::string, Text> texts_;
    std::deque<std::string> order_;  // of texts_, oldest first
    std::map<std::string, std::uint64_t> claims_;
    // The tickets of texts that went, with the reason, the latest few.
    std::map<std::string, std::string> gone_;
    std::deque<std::string> gone_order_;
};

}  // namespace kavro::shell::gtk
