// The bridge's reading of one page message, before any command runs. The sender is the page,
// but the handler trusts nothing about the message's shape or size. What it builds is bounded
// by what the message holds, not only by its length: the text is measured first (its UTF-16
// length, as the page counts it), then split into its members without building a value, each
// member's values counted; the binary payload is read as bytes, one byte for each number, and
// only then are the members read by the program's own strict reader. A message nested deeper
// than the page writes is refused before anything is read, so the reader's own nesting limit
// is never what refuses it.
#include <charconv>
#include <cstring>

#include "kavro/common/json_reader.hpp"
#include "kavro/shell/bridge_protocol.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::shell {

namespace {

constexpr std::uint64_t kMaxCallNumber = std::uint64_t{1} << 53;  // exact as a script number
constexpr std::size_t kMaxDocumentToken = 64;
constexpr std::size_t kMaxStagedTicket = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One member of the message object: its key's text as written (quotes included) and its value's.
struct Member {
    std::string_view key;
    std::string_view value;
    std::size_t values = 0;  // the values in it (an upper bound: an empty container counts two)
};

class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    void skip_space() {
        while (at_ < s_.size() && is_space(s_[at_])) ++at_;
    }
    bool eat(char c) {
        skip_space();
        if (at_ >= s_.size() || s_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool at_end() {
        skip_space();
        return at_ == s_.size();
    }
    // A string as written, from its opening quote to its closing one: its escapes and characters
    // are checked by the reader later.
    bool string(std::string_view& out) {
        skip_space();
        if (at_ >= s_.size() || s_[at_] != '"') return false;
        const std::size_t start = at_++;
        while (at_ < s_.size()) {
            const void* hit = std::memchr(s_.data() + at_, '"', s_.size() - at_);
            if (hit == nullptr) return false;
            std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
            // The quote is escaped when an odd number of backslashes stands before it.
            std::size_t backslashes = 0;
            while (quote - backslashes > start + 1 && s_[quote - backslashes - 1] == '\\') ++backslashes;
            at_ = quote + 1;
            if (backslashes % 2 == 0) {
                out = s_.substr(start, at_ - start);
                return true;
            }
        }
        return false;
    }
    // A value as written, up to where it ends, counting the values within; nesting beyond the
    // bound (`depth` levels already open) is noted (too_deep()), the value scanned on to its end.
    bool value(std::size_t depth, std::string_view& out, std::size_t& values) {
        skip_space();
        const std::size_t start = at_;
        values = 1;
        std::size_t open = 0;
        while (at_ < s_.size()) {
            const char c = s_[at_];
            if (c == '"') {
                std::string_view skipped;
                if (!string(skipped)) return false;
            } else if (c == '[' || c == '{') {
                if (depth + ++open > bridge::kMaxMessageDepth) too_deep_ = true;
                ++values;
                ++at_;
            } else if (c == ']' || c == '}') {
                if (open == 0) break;
                --open;
                ++at_;
            } else if (c == ',') {
                if (open == 0) break;
                ++values;
                ++at_;
            } else {
                ++at_;
            }
            if (open == 0) {
                // A scalar ends at the first character that cannot continue it.
                while (at_ < s_.size() && !is_space(s_[at_]) && s_[at_] != ',' && s_[at_] != ']' && s_[at_] != '}' &&
                       s_[at_] != '"' && s_[at_] != '[' && s_[at_] != '{')
                    ++at_;
                break;
            }
        }
        if (open != 0 || at_ == start) return false;
        out = s_.substr(start, at_ - start);
        return true;
    }

    bool too_deep() const { return too_deep_; }

  private:
    std::string_view s_;
    std::size_t at_ = 0;
    bool too_deep_ = false;
};

// The message object's members, in order; false when it is not one. `too_deep`: nested deeper
// than bridge::kMaxMessageDepth.
bool members_of(std::string_view text, std::vector<Member>& out, bool& too_deep) {
    Scanner scan(text);
    if (!scan.eat('{')) return false;
    if (scan.eat('}')) return scan.at_end();
    do {
        Member m;
        if (!scan.string(m.key) || !scan.eat(':') || !scan.value(1, m.value, m.values)) return false;
        out.push_back(m);
    } while (scan.eat(','));
    too_deep = scan.too_deep();
    return scan.eat('}') && scan.at_end();
}

// A binary payload, [n, n, ...] with each n a byte (0 to 255 as plain digits), as bytes.
bool read_bytes(std::string_view text, std::vector<std::uint8_t>& out) {
    std::size_t i = 1;  // after '['
    const std::size_t n = text.size();
    const auto space = [&] {
        while (i < n && is_space(text[i])) ++i;
    };
    space();
    if (i < n && text[i] == ']') return i + 1 == n;
    // Each byte takes two characters at least: the vector's room is bounded by the text.
    out.reserve(n / 2);
    while (i < n) {
        space();
        const std::size_t start = i;
        unsigned value = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9' && i - start < 4) value = value * 10 + (text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        out.push_back(static_cast<std::uint8_t>(value));
        space();
        if (i < n && text[i] == ',') {
            ++i;
            continue;
        }
        return i + 1 == n && text[i] == ']';
    }
    return false;
}

// A member's key, read as the reader reads any string.
std::optional<std::string> key_of(const Member& m) {
    auto parsed = json::parse(m.key);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return std::move(parsed->get_ref<std::string&>());
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
    // A unit for each byte that does not continue a sequence, one more for each that starts a
    // sequence of four bytes (a pair of surrogates).
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        units += static_cast<std::size_t>((b & 0xC0) != 0x80) + static_cast<std::size_t>(b >= 0xF0);
    }
    return units;
}

std::string message_too_large(std::size_t characters, bool exact) {
    return "bridge refused: message too large (" + std::string(exact ? "" : "at least ") + std::to_string(characters) +
           " characters, at most " + std::to_string(bridge::kMaxMessageLength) + ")";
}

std::string message_too_deep() {
    return "bridge refused: message too large (at least " + std::to_string(bridge::kMaxMessageDepth + 1) +
           " levels, at most " + std::to_string(bridge::kMaxMessageDepth) + ")";
}

std::string message_too_many_values(std::size_t values) {
    return "bridge refused: message too large (" + std::to_string(values) + " values, at most " +
           std::to_string(kMaxMessageValues) + ")";
}

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key) {
    // The bound first: no text of more UTF-16 units than the page may send is read at all
    // (each unit takes one to three bytes, so a text of fewer bytes needs no count).
    if (text.size() > bridge::kMaxMessageLength) {
        const std::size_t units = utf16_length(text);
        if (units > bridge::kMaxMessageLength) return err(message_too_large(units, true));
    }
    std::vector<Member> members;
    bool too_deep = false;
    if (!members_of(text, members, too_deep)) return err(std::string(kMalformedMessage));

    // The members by name; a name given twice counts as its last value, as the reader has it.
    const Member* fields[7] = {};
    const std::string_view names[7] = {bridge::kFieldKey,     bridge::kFieldStaged, bridge::kFieldCommand,
                                       bridge::kFieldArgs,    bridge::kFieldBytes,  bridge::kFieldCall,
                                       bridge::kFieldDocument};
    enum { Key, Staged, Command, Args, Bytes, Call, Document };
    std::size_t values = 0;
    for (const Member& m : members) {
        auto name = key_of(m);
        if (!name) return err(std::string(kMalformedMessage));
        int field = -1;
        for (int f = 0; f < 7; ++f) {
            if (*name == names[f]) field = f;
        }
        if (field >= 0) fields[field] = &m;
    }
    // Every member but the binary payload is read as a value: their values together are bounded.
    // (A stand-in's message has no payload: an array beside it is read as any member.)
    const bool binary = fields[Bytes] != nullptr && fields[Bytes]->value.front() == '[' && fields[Staged] == nullptr;
    for (const Member& m : members) {
        if (!(binary && &m == fields[Bytes])) values += m.values;
    }
    // Each member's value is well-formed JSON (whether the message uses it or not), as the
    // reader takes it.
    const auto read = [&](const Member* m) -> Result<Json> {
        auto parsed = json::parse(m->value);
        if (!parsed) return err(std::string(kMalformedMessage));
        return std::move(*parsed);
    };

    // The key alone is read before the bounds are checked, and only when it is a text (not
    // nested, so within them).
    Json key_value;
    if (fields[Key] != nullptr && fields[Key]->value.front() == '"') {
        auto k = read(fields[Key]);
        if (!k) return err(k.error());
        key_value = std::move(*k);
    }
    const bool known = key_value.is_string() && key_value.get_ref<const std::string&>() == key;
    if (too_deep || values > kMaxMessageValues) {
        // Nothing more is read; the sender learns of the bound only with the key.
        if (!known) return err(std::string(kUnknownSender));
        return err(too_deep ? message_too_deep() : message_too_many_values(values));
    }
    std::optional<Json> parsed[7];
    for (const Member& m : members) {
        if (binary && &m == fields[Bytes]) continue;
        auto v = read(&m);
        if (!v) return err(v.error());
        for (int f = 0; f < 7; ++f) {
            if (fields[f] == &m && f != Key) parsed[f] = std::move(*v);
        }
    }
    std::vector<std::uint8_t> raw;
    if (binary && !read_bytes(fields[Bytes]->value, raw)) return err(std::string(kMalformedMessage));
    if (!known) return err(std::string(kUnknownSender));

    // A large message's stand-in: the message itself is read from its text.
    if (parsed[Staged]) {
        const Json& staged = *parsed[Staged];
        if (!staged.is_string() || staged.get_ref<const std::string&>().empty() ||
            staged.get_ref<const std::string&>().size() > kMaxStagedTicket) {
            return err(std::string(kMalformedMessage));
        }
        BridgeMessage out;
        out.staged = staged.get_ref<const std::string&>();
        return out;
    }
    if (!parsed[Command] || !parsed[Command]->is_string()) return err(std::string(kMalformedMessage));

    BridgeMessage out;
    out.command = std::move(parsed[Command]->get_ref<std::string&>());
    if (binary) {
        out.payload = std::move(raw);
    } else if (parsed[Args]) {
        out.payload = std::move(*parsed[Args]);
    }
    // The call's number and document token matter only to the way a large answer takes; a
    // message without them (or with others) still runs its command.
    if (parsed[Call] && parsed[Call]->is_number_unsigned() && parsed[Document] && parsed[Document]->is_string()) {
        const auto n = parsed[Call]->get<std::uint64_t>();
        const auto& token = parsed[Document]->get_ref<const std::string&>();
        if (n > 0 && n <= kMaxCallNumber && !token.empty() && token.size() <= kMaxDocumentToken) {
            out.call = n;
            out.document = token;
        }
    }
    return out;
}

}  // namespace kavro::shell
