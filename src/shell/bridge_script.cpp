// The page side of the invoke bridge (bridge.js, embedded by the build with its constants
// filled in), given this launch's key.
#include "kavro/shell/bridge_protocol.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::shell {

extern const unsigned char kBridgeScript[];
extern const std::size_t kBridgeScriptSize;

std::string bridge_script(std::string_view key) {
    std::string s(reinterpret_cast<const char*>(kBridgeScript), kBridgeScriptSize);
    const std::string mark = "@" + std::string(bridge::kScriptKeyMark) + "@";
    if (auto pos = s.find(mark); pos != std::string::npos) s.replace(pos, mark.size(), Json(std::string(key)).dump());
    return s;
}

}  // namespace kavro::shell
