/*
 * Validates and repairs UTF-8 by stepping through the text one sequence at a time with
 * utf8_sequence_at; repair copies accepted sequences and writes U+FFFD for each rejected one.
 */
#include "kavro/common/utf8.hpp"

namespace kavro {

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Sequence q = utf8_sequence_at(s, i);
        if (!q.valid) return false;
        i += q.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Sequence q = utf8_sequence_at(s, i);
        if (q.valid) {
            out.append(s.substr(i, q.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += q.length;
    }
    return out;
}

}  // namespace kavro
