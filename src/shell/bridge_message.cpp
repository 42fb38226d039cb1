// The bridge's reading of one page message, before any command runs. The sender is the page,
// but the handler trusts nothing about the message's shape: it is read by the program's own
// strict reader, whose nesting limit keeps a deeply nested message from exhausting the stack,
// and its parts are moved, never copied recursively.
#include "kavro/common/json_reader.hpp"
#include "kavro/shell/bridge_protocol.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::shell {

namespace {

constexpr std::uint64_t kMaxCallNumber = std::uint64_t{1} << 53;  // exact as a script number
constexpr std::size_t kMaxDocumentToken = 64;
constexpr std::size_t kMaxStagedTicket = 64;

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return err(std::string(kMalformedMessage));
    Json& msg = *parsed;
    auto k = msg.find(bridge::kFieldKey);
    if (k == msg.end() || !k->is_string() || k->get_ref<const std::string&>() != key) {
        return err(std::string(kUnknownSender));
    }
    // A large message's stand-in: the message itself is read from its text.
    if (auto staged = msg.find(bridge::kFieldStaged); staged != msg.end()) {
        if (!staged->is_string() || staged->get_ref<const std::string&>().empty() ||
            staged->get_ref<const std::string&>().size() > kMaxStagedTicket) {
            return err(std::string(kMalformedMessage));
        }
        BridgeMessage out;
        out.staged = std::move(staged->get_ref<std::string&>());
        return out;
    }
    auto cmd = msg.find(bridge::kFieldCommand);
    if (cmd == msg.end() || !cmd->is_string()) return err(std::string(kMalformedMessage));

    BridgeMessage out;
    out.command = std::move(cmd->get_ref<std::string&>());
    if (auto bytes = msg.find(bridge::kFieldBytes); bytes != msg.end() && bytes->is_array()) {
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->size());
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                return err(std::string(kMalformedMessage));
            }
            raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        out.payload = std::move(raw);
    } else if (auto args = msg.find(bridge::kFieldArgs); args != msg.end()) {
        out.payload = std::move(*args);
    }
    // The call's number and document token matter only to the way a large answer takes; a
    // message without them (or with others) still runs its command.
    auto id = msg.find(bridge::kFieldCall);
    auto doc = msg.find(bridge::kFieldDocument);
    if (id != msg.end() && id->is_number_unsigned() && doc != msg.end() && doc->is_string()) {
        const auto n = id->get<std::uint64_t>();
        const auto& token = doc->get_ref<const std::string&>();
        if (n > 0 && n <= kMaxCallNumber && !token.empty() && token.size() <= kMaxDocumentToken) {
            out.call = n;
            out.document = token;
        }
    }
    return out;
}

}  // namespace kavro::shell
