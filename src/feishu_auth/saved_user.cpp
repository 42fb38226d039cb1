/*
 * Keeps the signed-in user as a pretty-printed JSON file in the app data directory, with its
 * access token sealed by a SecretStore on save and unsealed on load. read_saved is the shared
 * reader: a file whose metadata cannot be read means no saved user, while a failed read or parse
 * becomes an error text. load_saved_feishu_user turns "no user" into a not-logged-in error,
 * get_saved_user keeps it as an empty optional, and logout deletes the file.
 */
#include "kavro/feishu_auth/saved_user.hpp"

#include <exception>

#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/platform/app_data_dir.hpp"
#include "kavro/platform/files.hpp"
#include "kavro/platform/saved_files.hpp"

namespace kavro::feishu_auth {

namespace {

// Reads the file at `path`; `missing` is the outcome when its metadata cannot be read.
Result<std::optional<FeishuUserInfo>> read_saved(const std::filesystem::path& path, platform::SecretStore& store) {
    // A missing file is not an error: it yields an empty optional, which callers read as "not
    // logged in".
    if (!platform::metadata_readable(path)) return std::optional<FeishuUserInfo>{};
    auto text = platform::read_text_file(path);
    if (!text) return err("读取用户信息失败: " + text.error());
    auto user = parse_feishu_user(*text);
    if (!user) return err("解析用户信息失败: " + user.error());
    if (user->access_token) {
        // A token in clear comes back unchanged; one that cannot be unsealed is absent.
        user->access_token = store.unseal(*user->access_token);
    }
    return std::optional<FeishuUserInfo>(std::move(*user));
}

const json::RecordSpec<FeishuUserInfo>& user_spec() {
    // Built on first use and then shared by every parse.
    static const json::RecordSpec<FeishuUserInfo> spec = reply::reader_spec<FeishuUserInfo>();
    return spec;
}

}  // namespace

Result<FeishuUserInfo> parse_feishu_user(std::string_view text) { return json::read_record(text, user_spec()); }

std::string pretty_text(const FeishuUserInfo& user) { return json::pretty(reply::value(user)); }

std::filesystem::path feishu_user_path() { return platform::ensure_app_data_dir() / platform::kSavedUserFile.name; }

Result<FeishuUserInfo> load_saved_feishu_user(platform::SecretStore& store) {
    auto saved = read_saved(feishu_user_path(), store);
    // Read and parse errors pass through unchanged, so only a missing file gets the not-logged-in
    // text.
    if (!saved) return std::move(saved).take_error();
    if (!*saved) return err("未登录，请先登录飞书");
    return std::move(**saved);
}

Result<std::optional<FeishuUserInfo>> get_saved_user(platform::SecretStore& store) {
    return read_saved(feishu_user_path(), store);
}

Status logout() {
    auto path = feishu_user_path();
    // An absent file already counts as logged out, so logout succeeds without touching the disk.
    if (!platform::metadata_readable(path)) return {};
    if (auto st = platform::remove_file(path); !st) return err("清除用户信息失败: " + st.error());
    return {};
}

Status save_feishu_user(const FeishuUserInfo& user, platform::SecretStore& store) {
    auto path = feishu_user_path();
    // Works on a copy so the caller's token stays in clear while the stored one is sealed.
    FeishuUserInfo stored = user;
    if (user.access_token) {
        auto sealed = store.seal(*user.access_token);
        if (!sealed) return err("序列化用户信息失败: " + sealed.error());
        stored.access_token = std::move(*sealed);
    }
    std::string bytes;
    // Serializing can throw; the exception becomes an error text instead of escaping the Status.
    try {
        bytes = pretty_text(stored);
    } catch (const std::exception& e) {
        return err(std::string("序列化用户信息失败: ") + e.what());
    }
    // Written atomically with mode 0600, so on POSIX only the owner can read or write the file.
    if (auto st = platform::write_file_atomic(path, bytes, 0600); !st) {
        return err("保存用户信息失败: " + st.error());
    }
    return {};
}

}  // namespace kavro::feishu_auth
