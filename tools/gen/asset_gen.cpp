// Embeds the built interface: every file under <dist> becomes a brotli-compressed entry of the
// EmbeddedAssetTable (keys "/" + path with "/" separators, sorted byte-wise), and every script
// file (".js", ".mjs") gets its script hash "'sha256-<base64 of its SHA-256>'".
//     asset_gen <dist> <out.cpp> <manifest.txt>
// The manifest lists "key<TAB>plain size<TAB>sha256 hex" per entry, for the tests.
// The build fails when <dist> holds no "index.html".
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "asset_gen: " << text << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("cannot read " + p.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        fail("brotli compression failed");
    out.resize(size);
    return out;
}

// A C string literal that holds exactly `s` (octal escapes for everything but plain ASCII).
std::string c_literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: asset_gen <dist> <out.cpp> <manifest.txt>");
    if (sodium_init() < 0) fail("libsodium failed to start");
    const fs::path dist = argv[1];
    if (!fs::is_regular_file(dist / "index.html")) fail("no index.html in " + dist.string());

    struct Entry {
        std::string key, plain, compressed;
    };
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        std::string key = "/" + fs::relative(item.path(), dist).generic_string();
        std::string plain = read_file(item.path());
        entries.push_back({key, plain, compress(plain)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::ostringstream out;
    std::ostringstream manifest;
    out << "// Generated from the interface build by asset_gen; do not edit.\n"
        << "#include \"kavro/context/context.hpp\"\n\n"
        << "namespace kavro::context {\nnamespace {\n\n";
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out << "// " << e.key << ": " << e.plain.size() << " bytes, " << e.compressed.size() << " stored\n"
            << "constexpr unsigned char kAsset" << i << "[] = {";
        for (std::size_t j = 0; j < e.compressed.size(); ++j) {
            if (j % 20 == 0) out << "\n   ";
            out << ' ' << unsigned(static_cast<unsigned char>(e.compressed[j])) << ',';
        }
        out << "\n};\n\n";

        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(e.plain.data()), e.plain.size());
        char hexbuf[crypto_hash_sha256_BYTES * 2 + 1];
        sodium_bin2hex(hexbuf, sizeof hexbuf, digest, sizeof digest);
        manifest << e.key << '\t' << e.plain.size() << '\t' << hexbuf << '\n';

        bool script = e.key.ends_with(".js") || e.key.ends_with(".mjs");
        if (script) {
            char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
            sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
            hashes.push_back(std::string("'sha256-") + b64 + "'");
        }
    }
    out << "}  // namespace\n\n"
        << "const EmbeddedAssetTable& embedded_assets() {\n"
        << "    static const EmbeddedAssetTable table(std::vector<EmbeddedAsset>{\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "        {" << c_literal(entries[i].key) << ", std::string_view(reinterpret_cast<const char*>(kAsset"
            << i << "), sizeof kAsset" << i << ")},\n";
    }
    out << "    });\n    return table;\n}\n\n"
        << "const std::vector<std::string>& script_hashes() {\n"
        << "    static const std::vector<std::string> hashes{";
    for (const auto& h : hashes) out << c_literal(h) << ", ";
    out << "};\n    return hashes;\n}\n\n"
        << "}  // namespace kavro::context\n";

    // Written only when changed, so an unchanged interface build recompiles nothing.
    auto write_if_changed = [](const fs::path& p, const std::string& text) {
        if (fs::exists(p) && read_file(p) == text) return;
        std::ofstream o(p, std::ios::binary);
        o << text;
        if (!o) fail("cannot write " + p.string());
    };
    write_if_changed(argv[2], out.str());
    write_if_changed(argv[3], manifest.str());
    return 0;
}
