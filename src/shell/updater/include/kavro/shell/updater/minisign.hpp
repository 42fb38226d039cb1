// minisign public keys and signatures, checked with libsodium.
//
// Public key file: "untrusted comment: ...\n" then base64 of 42 bytes: "Ed", the 8-byte key
// id, the 32-byte Ed25519 key.
// Signature file, four lines: "untrusted comment: ...", base64 of 74 bytes (the algorithm
// "Ed" = Ed25519 over the file or "ED" = Ed25519 over the file's BLAKE2b-512 hash, the key
// id, the 64-byte signature), "trusted comment: <text>", base64 of the 64-byte global
// signature over the signature bytes followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kavro/common/result.hpp"

namespace kavro::shell::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file (its comment line may be missing: the key line alone).
Result<PublicKey> parse_public_key(std::string_view file_text);
// The build setting: base64 of the whole public-key file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text);
// The text of a signature file.
Result<Signature> parse_signature(std::string_view file_text);

// Key id as minisign prints it (16 upper-case hex digits, last byte first).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks the signature's key id against the key and the global signature over the trusted
// comment (which needs no file): after it the trusted comment can be believed.
Status verify_trusted_comment(const Signature& sig, const PublicKey& key);
// Checks `data` against the signature and the key: the key ids match, the signature over
// the file (or its hash) holds, and the global signature over the trusted comment holds.
Status verify(std::span<const std::uint8_t> data, const Signature& sig, const PublicKey& key);

}  // namespace kavro::shell::updater
