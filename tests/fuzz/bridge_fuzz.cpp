// A page message through the bridge up to a command's body: the envelope is read, then the
// arguments are taken and converted for every command of the table, as the registry does
// before a body runs. Any input ends in one refusal or one set of arguments, never a crash;
// a refusal is one of the bridge's texts and an argument error names its command.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kavro/common/json_reader.hpp"
#include "kavro/common/utf8.hpp"
#include "kavro/feishu_auth/login_state.hpp"
#include "kavro/lib/registry.hpp"
#include "kavro/shell/shell.hpp"
#include "kavro/supabase/config.hpp"

namespace {

using namespace kavro;

// The seed corpus carries this key; other inputs test the sender check.
constexpr std::string_view kKey = "fuzzkey0fuzzkey0fuzzkey0fuzzkey0";

std::shared_ptr<shell::App> make_app() {
    // Only the shared state is used on the way to a body: no back end is needed.
    auto app = std::make_shared<shell::App>(shell::ShellConfig{}, nullptr, std::vector<std::string>{"kavro"});
    app->states().manage(
        std::make_shared<supabase::SupabaseConfig>(supabase::SupabaseConfig{"http://127.0.0.1:1", "fuzz-anon-key"}));
    app->states().manage(std::make_shared<feishu_auth::LoginState>());
    return app;
}

// The message read the plain way: the whole text as one value, then its members. The bridge's
// reader splits the text into members first and reads a binary payload as bytes, but accepts
// and refuses the same messages, with the same fields.
Result<shell::BridgeMessage> read_whole(std::string_view text, std::string_view key) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return err(std::string(shell::kMalformedMessage));
    Json& msg = *parsed;
    auto k = msg.find("key");
    if (k == msg.end() || !k->is_string() || k->get_ref<const std::string&>() != key)
        return err(std::string(shell::kUnknownSender));
    shell::BridgeMessage out;
    if (auto staged = msg.find("staged"); staged != msg.end()) {
        if (!staged->is_string() || staged->get_ref<const std::string&>().empty() ||
            staged->get_ref<const std::string&>().size() > 64)
            return err(std::string(shell::kMalformedMessage));
        out.staged = staged->get_ref<const std::string&>();
        return out;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return err(std::string(shell::kMalformedMessage));
    out.command = cmd->get_ref<const std::string&>();
    if (auto bytes = msg.find("bytes"); bytes != msg.end() && bytes->is_array()) {
        std::vector<std::uint8_t> raw;
        for (const auto& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
                return err(std::string(shell::kMalformedMessage));
            raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        out.payload = std::move(raw);
    } else if (auto args = msg.find("args"); args != msg.end()) {
        out.payload = *args;
    }
    auto id = msg.find("id");
    auto doc = msg.find("doc");
    if (id != msg.end() && id->is_number_unsigned() && doc != msg.end() && doc->is_string()) {
        const auto n = id->get<std::uint64_t>();
        const auto& token = doc->get_ref<const std::string&>();
        if (n > 0 && n <= (std::uint64_t{1} << 53) && !token.empty() && token.size() <= 64) {
            out.call = n;
            out.document = token;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<shell::App> app = make_app();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto msg = shell::read_bridge_message(text, kKey);
    auto whole = read_whole(text, kKey);
    FUZZ_CHECK(msg.ok() == whole.ok());
    if (!msg) {
        // (Small inputs: within both bounds.)
        FUZZ_CHECK(msg.error() == shell::kMalformedMessage || msg.error() == shell::kUnknownSender);
        return 0;
    }
    FUZZ_CHECK(msg->command == whole->command && msg->staged == whole->staged && msg->call == whole->call &&
               msg->document == whole->document && msg->payload == whole->payload);
    for (const lib::CommandSpec& spec : lib::command_table()) {
        shell::InvokeRequest req;
        req.command = std::string(spec.name);
        req.payload = msg->payload;  // within the reader's nesting limit: a bounded copy
        req.app = app;
        auto args = lib::take_args(spec, req);
        if (!args) {
            const std::string prefix = "invalid args `";
            FUZZ_CHECK(args.error().rfind(prefix, 0) == 0);
            FUZZ_CHECK(args.error().find("for command `" + std::string(spec.name) + "`") != std::string::npos);
            FUZZ_CHECK(is_valid_utf8(args.error()));
            continue;
        }
        for (const lib::ArgSpec& a : spec.args) {
            switch (a.type) {
                case lib::WireType::Text: FUZZ_CHECK(is_valid_utf8(args->text(a.key))); break;
                case lib::WireType::OptText:
                    if (args->opt_text(a.key)) FUZZ_CHECK(is_valid_utf8(*args->opt_text(a.key)));
                    break;
                case lib::WireType::U32: (void)args->u32(a.key); break;
                case lib::WireType::I64: (void)args->i64(a.key); break;
                default: break;
            }
        }
    }
    return 0;
}
