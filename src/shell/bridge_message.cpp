// The bridge's reading of one page message, before any command runs. The sender is the page,
// but the handler trusts nothing about the message's shape: it is read by the program's own
// strict reader, whose nesting limit keeps a deeply nested message from exhausting the stack,
// and its parts are moved, never copied recursively.
#include "kavro/common/json_reader.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::shell {

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return err(std::string(kMalformedMessage));
    Json& msg = *parsed;
    auto k = msg.find("key");
    if (k == msg.end() || !k->is_string() || k->get_ref<const std::string&>() != key) {
        return err(std::string(kUnknownSender));
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return err(std::string(kMalformedMessage));

    BridgeMessage out;
    out.command = std::move(cmd->get_ref<std::string&>());
    if (auto bytes = msg.find("bytes"); bytes != msg.end() && bytes->is_array()) {
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->size());
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                return err(std::string(kMalformedMessage));
            }
            raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        out.payload = std::move(raw);
    } else if (auto args = msg.find("args"); args != msg.end()) {
        out.payload = std::move(*args);
    }
    return out;
}

}  // namespace kavro::shell
