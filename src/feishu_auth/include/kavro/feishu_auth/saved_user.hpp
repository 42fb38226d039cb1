// The signed-in Feishu user and its file, feishu_user.json in the application data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"
#include "kavro/common/reply_fields.hpp"
#include "kavro/common/result.hpp"
#include "kavro/platform/secret_store.hpp"

namespace kavro::feishu_auth {

// The fields in the order of both JSON forms.
struct FeishuUserInfo {
    std::string name;
    std::string en_name;
    std::string avatar_url;
    std::string open_id;
    std::string union_id;
    std::optional<std::string> email;
    std::optional<std::string> access_token;

    bool operator==(const FeishuUserInfo&) const = default;
};

}  // namespace kavro::feishu_auth

// Both JSON forms (the replies and the file) in this order; in the array form the first six
// values must be there, the token may be left off.
template <>
struct kavro::reply::Shape<kavro::feishu_auth::FeishuUserInfo> {
    using R = feishu_auth::FeishuUserInfo;
    static constexpr std::string_view name = "FeishuUserInfo";
    static constexpr std::tuple fields{
        reply::field("name", &R::name),
        reply::field("en_name", &R::en_name),
        reply::field("avatar_url", &R::avatar_url),
        reply::field("open_id", &R::open_id),
        reply::field("union_id", &R::union_id),
        reply::field("email", &R::email),
        reply::field("access_token", &R::access_token, json::Missing::Default),
    };
};

namespace kavro::feishu_auth {

// All seven keys in field order; an absent optional value is null.

// The pretty form (the file: two-blank indent, no line break after the closing brace), by
// json::pretty: ill-formed UTF-8 in a text is written as U+FFFD.
std::string pretty_text(const FeishuUserInfo& user);

// Reads a user from JSON text: an object (keys in any order, unknown keys skipped,
// duplicates refused) or an array in field order. Error: the JSON reader's text, ending in
// " at line L column C". No unsealing: the token is taken as it stands.
Result<FeishuUserInfo> parse_feishu_user(std::string_view text);

// app_data_dir() (created with its parents, failures ignored) joined with
// "feishu_user.json"; "./feishu_user.json" when the data folder cannot be resolved.
std::filesystem::path feishu_user_path();

// The saved user, its token unsealed (a token in clear is taken as it stands; one that
// cannot be unsealed is absent). Errors: "未登录，请先登录飞书" when there is no file,
// "读取用户信息失败: {}", "解析用户信息失败: {}".
Result<FeishuUserInfo> load_saved_feishu_user(platform::SecretStore& store = platform::secret_store());

// feishu_get_saved_user: the saved user in the compact form, or null when there is no file.
Result<std::optional<FeishuUserInfo>> get_saved_user(platform::SecretStore& store = platform::secret_store());

// feishu_logout: removes the file (a folder at the path is an error, not removed).
// Errors: "清除用户信息失败: {}".
Status logout();

// Writes the file with the token sealed. Errors: "序列化用户信息失败: {}" (including a
// token that cannot be sealed), "保存用户信息失败: {}".
Status save_feishu_user(const FeishuUserInfo& user, platform::SecretStore& store = platform::secret_store());

}  // namespace kavro::feishu_auth
