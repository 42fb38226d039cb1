// Fills in the page bridge's constants at build time:
//     script_gen <in.js> <out.js>
// replaces every mark @NAME@ of kavro/shell/bridge_protocol.hpp's kScriptConstants with its
// value as a JSON string, and leaves the key's mark, which the program fills in. A mark it
// does not know, or a key mark missing or repeated, fails the build.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "kavro/shell/bridge_protocol.hpp"

namespace {

namespace bridge = kavro::shell::bridge;

std::string json_string(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b >= 0x7f) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool is_mark_char(char c) {
    return (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: script_gen <in.js> <out.js>\n";
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string src =
        in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
           : std::string();
    if (!in || src.empty()) {
        std::cerr << "script_gen: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string out;
    int keys = 0;
    for (std::size_t i = 0; i < src.size();) {
        std::size_t end = i + 1;
        while (src[i] == '@' && end < src.size() && is_mark_char(src[end])) ++end;
        if (src[i] != '@' || end == i + 1 || end >= src.size() || src[end] != '@') {
            out += src[i++];
            continue;
        }
        const std::string_view name(src.data() + i + 1, end - i - 1);
        if (name == bridge::kScriptKeyMark) {
            ++keys;
            out.append(src, i, end + 1 - i);
        } else {
            bool known = false;
            for (const auto& c : bridge::kScriptConstants) {
                if (c.mark == name) {
                    out += json_string(c.value);
                    known = true;
                }
            }
            if (!known) {
                std::cerr << "script_gen: " << argv[1] << ": unknown mark @" << name << "@\n";
                return 1;
            }
        }
        i = end + 1;
    }
    if (keys != 1) {
        std::cerr << "script_gen: " << argv[1] << ": the key's mark must stand once (found " << keys
                  << ")\n";
        return 1;
    }
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o << out;
    if (!o) {
        std::cerr << "script_gen: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
