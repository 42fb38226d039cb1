// The upload's base64 decoder against libsodium's strict decoder (standard alphabet, "="
// padding, zero trailing bits): both accept the same ASCII texts and give the same bytes;
// the decoder's own error texts stay as documented.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kavro/rag/rag.hpp"

namespace {

bool known_error(const std::string& e) {
    return e == "Encoded text cannot have a 6-bit remainder." || e == "Invalid padding" ||
           e.rfind("Invalid byte ", 0) == 0 || e.rfind("Invalid last symbol ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ours = kavro::rag::decode_base64(text);

    std::vector<unsigned char> bin(size / 4 * 3 + 3);
    std::size_t bin_len = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &bin_len, &end,
                                     sodium_base64_VARIANT_ORIGINAL);
    // libsodium stops at the first byte it cannot take; the whole text must have been used.
    const bool sodium_ok = rc == 0 && end == text.data() + text.size();

    // libsodium 1.0.18 takes some bytes above 0x7F for base64 characters: there it is no
    // oracle, and the text is no base64 at all.
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
        FUZZ_CHECK(!ours.ok() && known_error(ours.error()));
        return 0;
    }
    FUZZ_CHECK(ours.ok() == sodium_ok);
    if (ours.ok()) {
        FUZZ_CHECK(ours->size() == bin_len);
        FUZZ_CHECK(ours->compare(0, bin_len, reinterpret_cast<const char*>(bin.data()), bin_len) == 0);
    } else {
        FUZZ_CHECK(known_error(ours.error()));
    }
    return 0;
}
