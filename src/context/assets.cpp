// The embedded interface files: lookup and brotli decompression.
#include <brotli/decode.h>

#include <memory>

#include "kavro/context/context.hpp"

namespace kavro::context {

// Maps each key to its position; with duplicate keys emplace keeps the first, so find returns the
// earliest entry. The index's views point at the same data as the entries' keys, not into the
// vector.
EmbeddedAssetTable::EmbeddedAssetTable(std::vector<EmbeddedAsset> entries) : entries_(std::move(entries)) {
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view key) const {
    auto it = index_.find(key);
    // The pointer is into entries_ and stays valid while the table lives unchanged.
    return it == index_.end() ? nullptr : &entries_[it->second];
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
    const EmbeddedAsset* entry = find(key);
    if (!entry) return std::nullopt;
    return brotli_decompress(entry->compressed);
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    // The output starts at the stored size and grows as needed.
    std::string out(std::max<std::size_t>(compressed.size(), 64), '\0');
    std::size_t written = 0;
    const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    for (;;) {
        // A full buffer doubles: 100 compressed bytes start with a 100-byte buffer, then 200, 400
        // and so on.
        if (written == out.size()) out.resize(out.size() * 2);
        auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
        std::size_t avail_out = out.size() - written;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder advances next_out and shrinks avail_out, so the bytes written so far follow
        // from what remains.
        written = out.size() - avail_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
                out.resize(written);
                return out;
            // Output is full: the loop grows the buffer and resumes with the remaining input.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream is cut short
            case BROTLI_DECODER_RESULT_ERROR:
            default: return std::nullopt;
        }
    }
}

}  // namespace kavro::context
