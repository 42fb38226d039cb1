#include "staged_messages.hpp"

#include <algorithm>
#include <utility>

namespace kavro::shell::gtk {

std::optional<StagedMessages::Ready> StagedMessages::text_came(const std::string& ticket, UniqueFd fd,
                                                               std::size_t size) {
    if (auto it = claims_.find(ticket); it != claims_.end()) {
        const std::uint64_t id = it->second;
        claims_.erase(it);
        return Ready{id, std::move(fd), size};
    }
    if (texts_.contains(ticket)) return std::nullopt;  // a ticket stands for one text
    if (order_.size() >= at_most_) {
        texts_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(ticket);
    texts_[ticket] = Text{std::move(fd), size};
    return std::nullopt;
}

StagedMessages::Claim StagedMessages::claim(std::uint64_t id, const std::string& ticket,
                                            const std::function<bool(std::uint64_t)>& still_waiting,
                                            std::optional<Ready>& ready) {
    if (auto it = texts_.find(ticket); it != texts_.end()) {
        ready.emplace(Ready{id, std::move(it->second.fd), it->second.size});
        texts_.erase(it);
        std::erase(order_, ticket);
        return Claim::Ready;
    }
    std::erase_if(claims_, [&](const auto& c) { return !still_waiting(c.second); });
    if (claims_.size() >= at_most_ || claims_.contains(ticket)) return Claim::Refused;
    claims_[ticket] = id;
    return Claim::Waiting;
}

}  // namespace kavro::shell::gtk
