#include "staged_messages.hpp"

#include <algorithm>
#include <utility>

namespace kavro::shell::gtk {

namespace {
// How many tickets of texts that went are remembered: far more than may be on their way at once.
constexpr std::size_t kGoneRemembered = 64;
}  // namespace

void StagedMessages::forget(const std::string& ticket, std::string why) {
    if (gone_.contains(ticket)) return;
    if (gone_order_.size() >= kGoneRemembered) {
        gone_.erase(gone_order_.front());
        gone_order_.pop_front();
    }
    gone_order_.push_back(ticket);
    gone_[ticket] = std::move(why);
}

std::optional<StagedMessages::Ready> StagedMessages::text_came(const std::string& ticket, UniqueFd fd,
                                                               std::size_t size) {
    if (auto it = claims_.find(ticket); it != claims_.end()) {
        const std::uint64_t id = it->second;
        claims_.erase(it);
        return Ready{id, std::move(fd), size};
    }
    if (texts_.contains(ticket) || gone_.contains(ticket)) return std::nullopt;  // a ticket stands for one text
    if (order_.size() >= at_most_) {
        // No stand-in waits for the oldest text (it would have taken it): its stand-in, when it
        // comes, is refused.
        texts_.erase(order_.front());
        forget(order_.front(), std::string(kPushedOut));
        order_.pop_front();
    }
    order_.push_back(ticket);
    texts_[ticket] = Text{std::move(fd), size};
    return std::nullopt;
}

std::optional<StagedMessages::Refusal> StagedMessages::text_refused(const std::string& ticket, std::string why) {
    if (auto it = claims_.find(ticket); it != claims_.end()) {
        const std::uint64_t id = it->second;
        claims_.erase(it);
        return Refusal{id, std::move(why)};
    }
    if (texts_.contains(ticket)) return std::nullopt;  // a ticket stands for one text
    forget(ticket, std::move(why));
    return std::nullopt;
}

StagedMessages::Claim StagedMessages::claim(std::uint64_t id, const std::string& ticket,
                                            const std::function<bool(std::uint64_t)>& still_waiting,
                                            std::optional<Ready>& ready, std::string& why) {
    if (auto it = texts_.find(ticket); it != texts_.end()) {
        ready.emplace(Ready{id, std::move(it->second.fd), it->second.size});
        texts_.erase(it);
        std::erase(order_, ticket);
        return Claim::Ready;
    }
    if (auto gone = gone_.find(ticket); gone != gone_.end()) {
        why = gone->second;
        return Claim::Refused;
    }
    std::erase_if(claims_, [&](const auto& c) { return !still_waiting(c.second); });
    if (claims_.size() >= at_most_ || claims_.contains(ticket)) {
        why = std::string(kTooManyWaiting);
        return Claim::Refused;
    }
    claims_[ticket] = id;
    return Claim::Waiting;
}

}  // namespace kavro::shell::gtk
