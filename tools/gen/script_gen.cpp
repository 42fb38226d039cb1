// Fills in the page bridge's constants at build time:
//     script_gen <in.js> <out.js>
// replaces the one place the script names its constants (kavro/shell/bridge_protocol.hpp's
// kScriptConstantsMark) with an object of kScriptTexts and kScriptNumbers, whose "key" is the
// key's mark, which the program fills in. The name missing or standing more than once, or the
// key's mark already in the script, fails the build.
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

// ASCII letters, digits, '_' and '$': the characters around a hit that tell whether the mark
// stands as a whole name or only as part of a longer one.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Lists all texts, then all numbers, each as "name": value followed by ", ", then "key": @mark@
// with the mark left unquoted, so one text a=b and one number n=3 give {"a": "b", "n": 3, "key":
// @M@} for a mark M.
std::string constants_object() {
    std::string out = "{";
    for (const auto& t : bridge::kScriptTexts) out += json_string(t.name) + ": " + json_string(t.value) + ", ";
    for (const auto& n : bridge::kScriptNumbers) out += json_string(n.name) + ": " + std::to_string(n.value) + ", ";
    return out + "\"key\": @" + std::string(bridge::kScriptKeyMark) + "@}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: script_gen <in.js> <out.js>\n";
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string src =
        in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) : std::string();
    // An empty script fails here the same way an unreadable one does.
    if (!in || src.empty()) {
        std::cerr << "script_gen: cannot read " << argv[1] << "\n";
        return 1;
    }
    // Checked on the source before replacing, because the inserted object itself holds one copy of
    // the key's mark.
    const std::string key_mark = "@" + std::string(bridge::kScriptKeyMark) + "@";
    if (src.find(key_mark) != std::string::npos) {
        std::cerr << "script_gen: " << argv[1] << ": the key's mark " << key_mark << " is the build's to write\n";
        return 1;
    }
    const std::string_view mark = bridge::kScriptConstantsMark;
    std::string out;
    int found = 0;
    // Copies the text between hits unchanged; with a mark X, "aX" or "X1" are copied as they are
    // and not counted, and only a free-standing X is replaced.
    for (std::size_t at = 0;;) {
        const std::size_t pos = src.find(mark, at);
        if (pos == std::string::npos) {
            out.append(src, at);
            break;
        }
        const bool whole = (pos == 0 || !is_name_char(src[pos - 1])) &&
                           (pos + mark.size() == src.size() || !is_name_char(src[pos + mark.size()]));
        out.append(src, at, pos - at);
        if (whole) {
            ++found;
            out += constants_object();
        } else {
            out.append(mark);
        }
        // Scanning resumes after the whole hit, so no part of a replaced mark is matched again.
        at = pos + mark.size();
    }
    // When there are no whole hits or more than one, nothing is written to the output file.
    if (found != 1) {
        std::cerr << "script_gen: " << argv[1] << ": " << mark << " must stand once (found " << found << ")\n";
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
