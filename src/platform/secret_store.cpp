/*
 * Seals secret values with a random key kept in a per-user key file, and unseals them again, using
 * libsodium's secretbox. secret_store() picks once per process between a KeyFileSecretStore at the
 * key file path and a NoKeyStore when no folder resolves. KeyFileSecretStore loads its key lazily
 * through ensure_key under its mutex: it prepares the folder, reads the file, creates the file
 * when missing and sets a wrong-sized one aside. Sealed values carry kSealedPrefix. Stored text
 * without the prefix passes through as it is, and a value that cannot be unsealed reads as absent.
 */
#include "kavro/platform/secret_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "kavro/common/unique_fd.hpp"
#include "kavro/platform/app_data_dir.hpp"
#include "kavro/platform/files.hpp"
#include "kavro/platform/saved_files.hpp"

namespace kavro::platform {

// Stops the build if libsodium's secretbox key length differs from the 32 bytes the code relies
// on.
static_assert(crypto_secretbox_KEYBYTES == 32);

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

namespace {

void diag(const std::string& line) { std::fprintf(stderr, "[kavro] %s\n", line.c_str()); }

// The mask drops the file-type bits: a regular file with st_mode 0100644 gives "0644".
std::string mode_text(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// A store that has no key at all (no resolvable config folder).
class NoKeyStore final : public SecretStore {
  public:
    // With no key location, nothing can be sealed, so every seal fails.
    Result<std::string> seal(std::string_view) override { return err("无法保护密钥: 找不到用户配置目录"); }
    std::optional<std::string> unseal(std::string_view stored) override {
        if (!is_sealed(stored)) return std::string(stored);
        diag("secret store: no key file location; a sealed value is treated as absent");
        return std::nullopt;
    }
};

}  // namespace

KeyFileSecretStore::KeyFileSecretStore(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

// Wipes the key so that it does not stay in freed memory.
KeyFileSecretStore::~KeyFileSecretStore() { sodium_memzero(key_.data(), key_.size()); }

namespace {

// How a key file is refused: the diagnostic line names the reason in English, the error text
// in Chinese; a system error's own text stands in both.
class KeyFileRefusal {
  public:
    explicit KeyFileRefusal(std::string where) : where_(std::move(where)) {}

    const std::string& where() const { return where_; }

    // why goes to stderr in English, and shown goes into the returned error.
    Error because(const std::string& why, const std::string& shown) const {
        diag("secret store: key file " + where_ + " refused: " + why);
        return err("密钥文件不可用 (" + where_ + "): " + shown);
    }
    Error os(int errnum) const {
        const std::string text = os_error_text(errnum);
        return because(text, text);
    }

  private:
    std::string where_;
};

// The key file's folder: made when missing (0700), refused unless it is a folder of this
// user, narrowed to 0700 when wider.
Status prepare_key_folder(const std::filesystem::path& dir, const KeyFileRefusal& refuse) {
    if (!make_private_dirs(dir)) return refuse.os(errno);
    struct stat st {};
    // lstat does not follow links, so a link in the folder's place fails the directory check.
    if (::lstat(dir.c_str(), &st) != 0) return refuse.os(errno);
    if (!S_ISDIR(st.st_mode)) return refuse.because("its folder is not a directory", "所在位置不是文件夹");
    if (st.st_uid != ::getuid()) return refuse.because("its folder belongs to another user", "所在文件夹属于其他用户");
    // A folder at 0755 is narrowed with chmod to 0700, and the diagnostic reports "0755".
    if ((st.st_mode & 077) != 0) {
        if (::chmod(dir.c_str(), 0700) != 0) return refuse.os(errno);
        diag("secret store: folder " + dir.string() + " had mode " + mode_text(st.st_mode) + ", narrowed to 0700");
    }
    return {};
}

// A new random key, written to a temporary file that is then linked into place, so two
// processes racing here agree on one key: success also when another one's key won.
Status create_key_file(const std::filesystem::path& key_file, std::size_t key_bytes, const KeyFileRefusal& refuse) {
    std::vector<unsigned char> fresh(key_bytes);
    crypto_secretbox_keygen(fresh.data());
    // Locked until it is gone again, so that the start's cleaner leaves it alone meanwhile and
    // removes it once a kill left it behind (remove_interrupted_saves).
    auto temp = make_locked_temp(key_file, kMasterKeyFile.temp);
    if (!temp) {
        sodium_memzero(fresh.data(), fresh.size());
        return refuse.because(temp.error(), temp.error());
    }
    const int fd = temp->fd.get();
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    // The file is narrowed to 0600 and synced before it gets its name, so the key file only ever
    // appears complete and private.
    const bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    // errno is saved before sodium_memzero and unlink can change it.
    const int e = errno;
    sodium_memzero(fresh.data(), fresh.size());
    if (!ok) {
        ::unlink(temp->path.c_str());
        return refuse.os(e);
    }
    // link never replaces an existing name. EEXIST means another process's key is already in
    // place, which counts as success, and the caller then reads that key back.
    const int rc = ::link(temp->path.c_str(), key_file.c_str());
    const int link_errno = errno;
    ::unlink(temp->path.c_str());
    if (rc != 0 && link_errno != EEXIST) return refuse.os(link_errno);
    return {};
}

// The key file's bytes, read the way the program's other small files are (not through a link,
// without waiting, a regular file of at most a key's length), after its own checks: a file of
// this user, narrowed to 0600 when wider. Sets `missing` when there is no file.
Result<std::string> read_key_file(const std::filesystem::path& path, std::size_t key_bytes,
                                  const KeyFileRefusal& refuse, bool& missing) {
    auto file = open_regular_file(path, key_bytes, &missing);
    // A missing file returns its error without a refusal diagnostic, so ensure_key can create the
    // file instead.
    if (!file && missing) return std::move(file).take_error();
    if (!file) return refuse.because(file.error(), file.error());
    const struct stat& st = file->st;
    if (st.st_uid != ::getuid()) return refuse.because("it belongs to another user", "它属于其他用户");
    // Ownership and mode are checked on the opened descriptor, and fchmod acts on that descriptor,
    // so the file checked is the file read.
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(file->fd.get(), 0600) != 0) return refuse.os(errno);
        diag("secret store: key file " + refuse.where() + " had mode " + mode_text(st.st_mode) + ", narrowed to 0600");
    }
    auto bytes = read_regular_file(std::move(*file), key_bytes);
    if (!bytes) return refuse.because(bytes.error(), bytes.error());
    return bytes;
}

}  // namespace

Status KeyFileSecretStore::ensure_key() {
    // Once loaded, the key is reused for every later seal and unseal.
    if (have_key_) return {};
    if (sodium_init() < 0) return err("无法保护密钥: 加密库初始化失败");
    const KeyFileRefusal refuse(key_file_.string());
    if (auto s = prepare_key_folder(key_file_.parent_path(), refuse); !s) return s;

    bool set_aside = false;
    // A damaged key file takes three attempts: attempt 0 reads the wrong size and sets the file
    // aside, attempt 1 finds it missing and creates it, and attempt 2 reads the new key.
    for (int attempt = 0; attempt < 4; ++attempt) {
        bool missing = false;
        auto bytes = read_key_file(key_file_, kKeyBytes, refuse, missing);
        if (!bytes && missing) {
            if (auto s = create_key_file(key_file_, kKeyBytes, refuse); !s) return s;
            continue;  // read back whichever key won
        }
        if (!bytes) return std::move(bytes).take_error();
        if (bytes->size() != kKeyBytes) {
            sodium_memzero(bytes->data(), bytes->size());
            // Only one file is set aside per call. A second wrong size is refused rather than
            // looping.
            if (set_aside) return refuse.because("it has the wrong size", "文件长度不对");
            // The suffix is the current time in seconds, so earlier set-aside files are not
            // overwritten.
            std::string bad = key_file_.string() + ".bad-" + std::to_string(std::time(nullptr));
            if (::rename(key_file_.c_str(), bad.c_str()) != 0) return refuse.os(errno);
            diag("secret store: key file " + refuse.where() + " is damaged; set aside as " + bad +
                 " and replaced by a new key (values sealed under it read as absent)");
            set_aside = true;
            continue;
        }
        std::copy(bytes->begin(), bytes->end(), key_.begin());
        // The key now lives only in key_, so the read copy is wiped.
        sodium_memzero(bytes->data(), bytes->size());
        have_key_ = true;
        return {};
    }
    // Reached when four attempts end without a key of the right size.
    return refuse.because("it could not be created", "无法创建");
}

Result<std::string> KeyFileSecretStore::seal(std::string_view clear) {
    // The lock also serialises ensure_key, so concurrent callers load the key once.
    std::lock_guard lock(mu_);
    if (auto st = ensure_key(); !st) return std::move(st).take_error();
    // The box holds the nonce followed by the MAC and ciphertext. A 10-byte value gives 24 + 16 +
    // 10 = 50 bytes, which is 68 base64 characters.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce, key_.data());
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string b64(sodium_base64_ENCODED_LEN(box.size(), variant), '\0');
    sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), variant);
    // ENCODED_LEN counts the terminating NUL, so the string is cut back to the characters actually
    // written.
    b64.resize(std::char_traits<char>::length(b64.c_str()));
    return std::string(kSealedPrefix) + b64;
}

std::optional<std::string> KeyFileSecretStore::unseal(std::string_view stored) {
    if (!is_sealed(stored)) return std::string(stored);
    std::string_view b64 = stored.substr(kSealedPrefix.size());
    // An upper bound on the decoded size: 68 characters allow 51 + 3 bytes.
    std::vector<unsigned char> box(b64.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // sodium_init is called here because decoding can run before any ensure_key. Trailing
    // characters that are not base64, or a box too short for a nonce and MAC, mean damage.
    if (sodium_init() < 0 ||
        sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.data() + b64.size() || len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        diag("secret store: a sealed value is damaged; treated as absent");
        return std::nullopt;
    }
    // The lock is taken only after decoding, since a damaged value needs no key.
    std::lock_guard lock(mu_);
    if (auto st = ensure_key(); !st) {
        diag("secret store: no usable key; a sealed value is treated as absent");
        return std::nullopt;
    }
    // For a 50-byte box the clear text is 50 - 24 - 16 = 10 bytes.
    std::string clear(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // Opening fails when authentication fails, which covers both a different key and altered
    // bytes.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                   box.data() + crypto_secretbox_NONCEBYTES, len - crypto_secretbox_NONCEBYTES,
                                   box.data(), key_.data()) != 0) {
        diag(
            "secret store: a sealed value could not be unsealed (sealed under another key, "
            "or damaged); treated as absent");
        return std::nullopt;
    }
    return clear;
}

std::optional<std::filesystem::path> default_key_file_path() {
    auto dir = saved_folder(kMasterKeyFile.folder);
    if (!dir) return std::nullopt;
    return *dir / kMasterKeyFile.name;
}

SecretStore& secret_store() {
    // The store is built once, on first use, and its kind is fixed for the rest of the process.
    static const std::unique_ptr<SecretStore> store = []() -> std::unique_ptr<SecretStore> {
        if (auto path = default_key_file_path()) return std::make_unique<KeyFileSecretStore>(*path);
        return std::make_unique<NoKeyStore>();
    }();
    return *store;
}

}  // namespace kavro::platform
