// Secrets at rest (the Feishu access token, the AI key): values are sealed before they go
// into a local file and unsealed when read back.
//
// A sealed value is text: kSealedPrefix followed by standard Base64 of nonce + ciphertext
// (libsodium crypto_secretbox). A stored value without the prefix is a value kept in clear
// by an older file; it is read as it stands, and the next write seals it.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavro/common/result.hpp"

namespace kavro::platform {

inline constexpr std::string_view kSealedPrefix = "kvsealed:v1:";

// True when `stored` carries the sealed marker.
bool is_sealed(std::string_view stored);

// What every store offers; a keyring-backed store can implement the same interface.
class SecretStore {
  public:
    virtual ~SecretStore() = default;

    // The sealed form of `clear` (marker included). Fails with a text when no key is
    // available; the caller then stores nothing (never the clear value).
    virtual Result<std::string> seal(std::string_view clear) = 0;

    // The clear value of a stored value: a sealed one is unsealed, one without the marker is
    // returned unchanged. nullopt when a sealed value cannot be unsealed (another key,
    // damaged): a "[kavro] " line goes to standard error, the value never does.
    virtual std::optional<std::string> unseal(std::string_view stored) = 0;
};

// The default store: a random per-user master key in a key file of its own.
//  - The key file is created once (0600, in a 0700 folder), when the first value is sealed
//    or unsealed, and loaded once per store; the key is kept in memory afterwards.
//  - A key file with group or other permission bits is narrowed to 0600 (and its folder
//    to 0700), with a diagnostic line, and used.
//  - A key file or folder owned by another user, a key file that is not a regular file
//    (a symbolic link included): refused; the store has no key (seal fails, sealed values
//    read as absent) and retries on the next use.
//  - A key file of the wrong size (damaged): set aside as "<name>.bad-<unix time>" and
//    replaced by a new key; values sealed under the old one read as absent.
class KeyFileSecretStore final : public SecretStore {
  public:
    explicit KeyFileSecretStore(std::filesystem::path key_file);
    ~KeyFileSecretStore() override;

    Result<std::string> seal(std::string_view clear) override;
    std::optional<std::string> unseal(std::string_view stored) override;

    const std::filesystem::path& key_file() const { return key_file_; }

  private:
    static constexpr std::size_t kKeyBytes = 32;  // crypto_secretbox_KEYBYTES
    Status ensure_key();                          // caller holds mu_

    std::filesystem::path key_file_;
    std::mutex mu_;
    bool have_key_ = false;
    std::array<unsigned char, kKeyBytes> key_{};
};

// Where the default store keeps its key: $XDG_CONFIG_HOME (else ~/.config) joined with the
// identifier, "secret-store", "master.key". Outside the data folder on purpose. nullopt
// when no base folder can be resolved.
std::optional<std::filesystem::path> default_key_file_path();

// The process-wide store, created on first use. Without a resolvable config folder it is
// a store whose seal fails and whose unseal reads only values in clear.
SecretStore& secret_store();

}  // namespace kavro::platform
