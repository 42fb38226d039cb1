/*
 * Checks how the saved Feishu user file is read by get_saved_user and load_saved_feishu_user,
 * written by save_feishu_user and removed by logout. Each test runs inside a TempHome, so the file
 * sits under that home's data folder. user_file builds its path and put_file plants raw bytes
 * there. The reader table runs both readers on the same content, compares the command's JSON value
 * or error with the loader's result, and checks that a read never removes the file. The write
 * tests check the pretty layout, that a KeyFileSecretStore seals the token, the file and folder
 * modes, and the failures when no key or data folder can be had.
 */
#include "kavro/feishu_auth/saved_user.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <type_traits>

#include "kavro/build_settings.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/platform/secret_store.hpp"
#include "kavro/testkit/temp_home.hpp"

namespace fs = std::filesystem;
using namespace kavro;
using feishu_auth::FeishuUserInfo;
using namespace kavro::testkit;  // TempHome and the file helpers

namespace {

// Every check of the file's presence or content goes through this path, so the tests rely on the
// readers and writers using exactly this location.
fs::path user_file(const TempHome& home) { return home.data() / settings::kIdentifier / "feishu_user.json"; }

void put_file(const TempHome& home, const std::string& bytes) {
    // Parents are made first, so planting bytes does not depend on the data folder already
    // existing.
    fs::create_directories(user_file(home).parent_path());
    write_bytes(user_file(home), bytes);
}

// Gives the five required keys. extra goes just before the closing brace, so it must begin with a
// comma, e.g. fields5(R"(,"email":null)").
std::string fields5(const std::string& extra = "") {
    return R"({"name":"张三","en_name":"San Zhang","avatar_url":"https://a/b.png","open_id":"ou_1","union_id":"on_1")" +
           extra + "}";
}

// The value expected when only the five required keys are usable: email and access_token come out
// as null, after the required keys.
const char* kUserNulls =
    R"({"name":"张三","en_name":"San Zhang","avatar_url":"https://a/b.png","open_id":"ou_1","union_id":"on_1","email":null,"access_token":null})";

// What the command gives the page: its value's text or "ERR " and the error.
template <class T>
std::string outcome(const Result<T>& r) {
    // A failed Result becomes "ERR " plus its error text, the same form the Case table uses.
    if (!r) return "ERR " + r.error();
    // Commands with no value, such as logout, show as "null".
    if constexpr (std::is_void_v<T>) {
        return "null";
    } else {
        // reply::value turns the result into Json, and dump gives compact text to compare with the
        // table's strings.
        return kavro::reply::value(*r).dump();
    }
}

}  // namespace

// The file contents the readers meet, and what feishu_get_saved_user and
// load_saved_feishu_user make of them.
TEST(SavedUser, ReaderTable) {
    TempHome home;
    // Two stores keep their keys in different folders. A token sealed by other cannot be opened by
    // store, which is what the "token sealed under another key" case relies on.
    platform::KeyFileSecretStore store(home.config() / "k" / "master.key");
    platform::KeyFileSecretStore other(home.config() / "other" / "master.key");
    // Sealed once, before the table, so every case that embeds the token uses the same text.
    const std::string sealed = *store.seal("u-token-1");
    const std::string sealed_elsewhere = *other.seal("u-token-1");
    const std::string bom = "\xEF\xBB\xBF";

    // One row per file content. get and load are compared with the readers' results, and file is
    // planted as is, byte for byte.
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nullopt: no file
        std::string get;                  // the command's value as JSON, or "ERR " + text
        std::string load;                 // load_saved_feishu_user: "OK" or "ERR " + text
    } cases[] = {
        {"no file", std::nullopt, "null", "ERR 未登录，请先登录飞书"},
        {"empty file", "", "ERR 解析用户信息失败: EOF while parsing a value at line 1 column 0",
         "ERR 解析用户信息失败: EOF while parsing a value at line 1 column 0"},
        {"optional keys missing", fields5(), kUserNulls, "OK"},
        {"email null, extra key holding an object", fields5(R"(,"email":null,"extra":{"a":[1,{"b":null}]})"),
         kUserNulls, "OK"},
        {"keys in another order, blanks around",
         " \n\t{\"union_id\":\"on_1\",\"open_id\":\"ou_1\",\"avatar_url\":\"https://a/b.png\","
         "\"en_name\":\"San Zhang\",\"name\":\"张三\"}\r\n",
         kUserNulls, "OK"},
        {"union_id missing", R"({"name":"张三","en_name":"San Zhang","avatar_url":"https://a/b.png","open_id":"ou_1"})",
         "ERR 解析用户信息失败: missing field `union_id` at line 1 column 87",
         "ERR 解析用户信息失败: missing field `union_id` at line 1 column 87"},
        {"name null", R"({"name":null})",
         "ERR 解析用户信息失败: invalid type: null, expected a string at line 1 column 12",
         "ERR 解析用户信息失败: invalid type: null, expected a string at line 1 column 12"},
        {"name twice", fields5(R"(,"name":"李四")"),
         "ERR 解析用户信息失败: duplicate field `name` at line 1 column 111",
         "ERR 解析用户信息失败: duplicate field `name` at line 1 column 111"},
        {"byte-order mark", bom + fields5(), "ERR 解析用户信息失败: expected value at line 1 column 1",
         "ERR 解析用户信息失败: expected value at line 1 column 1"},
        {"text after the object", fields5() + " x", "ERR 解析用户信息失败: trailing characters at line 1 column 107",
         "ERR 解析用户信息失败: trailing characters at line 1 column 107"},
        {"a number", "5",
         "ERR 解析用户信息失败: invalid type: integer `5`, expected struct FeishuUserInfo at line "
         "1 column 1",
         "ERR 解析用户信息失败: invalid type: integer `5`, expected struct FeishuUserInfo at line "
         "1 column 1"},
        {"not UTF-8", fields5(",\"email\":\"a\xff\""), "ERR 读取用户信息失败: stream did not contain valid UTF-8",
         "ERR 读取用户信息失败: stream did not contain valid UTF-8"},
        {"token in clear", fields5(R"(,"email":"z@x.cn","access_token":"u-plain")"),
         R"({"name":"张三","en_name":"San Zhang","avatar_url":"https://a/b.png","open_id":"ou_1","union_id":"on_1","email":"z@x.cn","access_token":"u-plain"})",
         "OK"},
        {"sealed token", fields5(R"(,"access_token":")" + sealed + "\""),
         R"({"name":"张三","en_name":"San Zhang","avatar_url":"https://a/b.png","open_id":"ou_1","union_id":"on_1","email":null,"access_token":"u-token-1"})",
         "OK"},
        {"token sealed under another key", fields5(R"(,"access_token":")" + sealed_elsewhere + "\""), kUserNulls, "OK"},
        {"array of seven", R"(["张三","San Zhang","https://a/b.png","ou_1","on_1",null,"u-plain"])",
         R"({"name":"张三","en_name":"San Zhang","avatar_url":"https://a/b.png","open_id":"ou_1","union_id":"on_1","email":null,"access_token":"u-plain"})",
         "OK"},
        {"array of six", R"(["张三","San Zhang","https://a/b.png","ou_1","on_1",null])", kUserNulls, "OK"},
        {"array of five", R"(["张三","San Zhang","https://a/b.png","ou_1","on_1"])",
         "ERR 解析用户信息失败: invalid length 5, expected struct FeishuUserInfo with 7 elements "
         "at line 1 column 54",
         "ERR 解析用户信息失败: invalid length 5, expected struct FeishuUserInfo with 7 elements "
         "at line 1 column 54"},
        {"array of eight", R"(["张三","San Zhang","https://a/b.png","ou_1","on_1",null,null,1])",
         "ERR 解析用户信息失败: trailing characters at line 1 column 65",
         "ERR 解析用户信息失败: trailing characters at line 1 column 65"},
    };
    // Each case removes the previous file first, so "no file" really means none. The error_code
    // overload keeps an absent file from throwing.
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(user_file(home), ec);
        if (c.file) put_file(home, *c.file);
        // Stderr is captured around both reads, so the diagnostic for a token that cannot be
        // opened can be checked below.
        testing::internal::CaptureStderr();
        // Both readers get the same store, so a token sealed by it can be opened to plain text.
        const std::string got = outcome(feishu_auth::get_saved_user(store));
        auto loaded = feishu_auth::load_saved_feishu_user(store);
        const std::string diag = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.get) << c.what;
        // The loader's result is reduced to "OK" or "ERR " plus its error, to match the table's
        // load column.
        EXPECT_EQ(loaded ? std::string("OK") : "ERR " + loaded.error(), c.load) << c.what;
        if (loaded) {
            // When loading succeeds, its value printed through OrderedJson must equal the
            // command's value, so both paths agree on keys, key order and content.
            EXPECT_EQ(OrderedJson(kavro::reply::value(*loaded)).dump(), c.get) << c.what;
        }
        // Only the foreign-key case expects a diagnostic; it must start with the "[kavro] "
        // prefix.
        if (std::string(c.what) == "token sealed under another key") {
            EXPECT_TRUE(diag.starts_with("[kavro] ")) << diag;
        }
        // A file that cannot be read or parsed stays where it is.
        EXPECT_EQ(fs::exists(user_file(home)), c.file.has_value()) << c.what;
    }
}

TEST(SavedUser, FolderAtThePathIsAnErrorAndIsNotRemoved) {
    TempHome home;
    // Making directories for the file path itself leaves a folder exactly where the file belongs.
    fs::create_directories(user_file(home));
    EXPECT_EQ(outcome(feishu_auth::get_saved_user()), "ERR 读取用户信息失败: Is a directory (os error 21)");
    auto loaded = feishu_auth::load_saved_feishu_user();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "读取用户信息失败: Is a directory (os error 21)");
    // logout also fails here instead of removing the folder, and reports the same OS error with
    // its own prefix.
    EXPECT_EQ(outcome(feishu_auth::logout()), "ERR 清除用户信息失败: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(user_file(home)));
}

// A FIFO, a link to /dev/zero or a huge file at the path: an error at once, never a reader
// that waits for good or reads until memory runs out; the thing stays where it is.
TEST(SavedUser, NoRegularSmallFileAtThePathIsAnError) {
    // A little over 2 MiB of padding inside an otherwise valid user object.
    const std::string large = fields5(R"(,"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"");
    for (const auto& c : not_small_files()) {
        TempHome home;
        const fs::path file = user_file(home);
        ASSERT_TRUE(put_not_small_file(c, file, large)) << c.what;
        // Both readers must report the read-failure prefix followed by the reason the case gives.
        const std::string text = std::string("读取用户信息失败: ") + c.reason;
        EXPECT_EQ(outcome(feishu_auth::get_saved_user()), "ERR " + text) << c.what;
        auto loaded = feishu_auth::load_saved_feishu_user();
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error(), text) << c.what;
        // symlink_status looks at the link itself, not its target, so a planted link also counts
        // as left in place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << c.what;
    }
}

TEST(SavedUser, LogoutRemovesWhateverTheFileHolds) {
    TempHome home;
    // Logging out with no file is a success, not an error.
    EXPECT_EQ(outcome(feishu_auth::logout()), "null");  // no file
    put_file(home, "not json at all");
    // The file is removed without being parsed, so content that is not JSON does not stop logout.
    // Afterwards get_saved_user returns null, as it does when there is no file.
    EXPECT_EQ(outcome(feishu_auth::logout()), "null");
    EXPECT_FALSE(fs::exists(user_file(home)));
    EXPECT_EQ(outcome(feishu_auth::get_saved_user()), "null");
}

TEST(SavedUser, WrittenFileIsThePrettyFormWithTheTokenSealed) {
    TempHome home;
    platform::KeyFileSecretStore store(home.config() / "k" / "master.key");
    // The name holds quotes and a newline to test escaping in the written text; the empty email is
    // expected to be written as null.
    const FeishuUserInfo user{"张\"三\"\n", "San", "", "ou_1", "on_1", std::nullopt, "u-secret-token"};
    // A zero umask makes the 0600 and 0700 modes checked below come only from the code under test;
    // the old mask is restored at once.
    const mode_t old = ::umask(0);
    auto st = feishu_auth::save_feishu_user(user, store);
    ::umask(old);
    ASSERT_TRUE(st) << st.error();

    const std::string bytes = read_bytes(user_file(home));
    // The plain token must not appear anywhere in the written bytes.
    EXPECT_EQ(bytes.find("u-secret-token"), std::string::npos);
    auto json = Json::parse(bytes);
    const std::string token = json["access_token"].get<std::string>();
    EXPECT_TRUE(platform::is_sealed(token));
    // Two-space indent, keys in struct order, and no newline after the closing brace.
    EXPECT_EQ(bytes,
              "{\n"
              "  \"name\": \"张\\\"三\\\"\\n\",\n"
              "  \"en_name\": \"San\",\n"
              "  \"avatar_url\": \"\",\n"
              "  \"open_id\": \"ou_1\",\n"
              "  \"union_id\": \"on_1\",\n"
              "  \"email\": null,\n"
              "  \"access_token\": \"" +
                  token +
                  "\"\n"
                  "}");
    EXPECT_EQ(mode_of(user_file(home)), 0600u);
    EXPECT_EQ(mode_of(user_file(home).parent_path()), 0700u);

    // Loading with the same store gives back an equal user, token opened.
    auto back = feishu_auth::load_saved_feishu_user(store);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, user);
    EXPECT_EQ(
        json::compact(kavro::reply::value(*back)),
        R"({"name":"张\"三\"\n","en_name":"San","avatar_url":"","open_id":"ou_1","union_id":"on_1","email":null,"access_token":"u-secret-token"})");
}

TEST(SavedUser, ATokenInClearIsSealedByTheNextWrite) {
    TempHome home;
    platform::KeyFileSecretStore store(home.config() / "k" / "master.key");
    // A token stored in plain text loads as it is; the save below must rewrite it sealed, and the
    // next load must still return the same plain value.
    put_file(home, fields5(R"(,"access_token":"u-plain")"));
    auto user = feishu_auth::load_saved_feishu_user(store);
    ASSERT_TRUE(user);
    ASSERT_TRUE(feishu_auth::save_feishu_user(*user, store));
    EXPECT_EQ(read_bytes(user_file(home)).find("u-plain"), std::string::npos);
    EXPECT_EQ(feishu_auth::load_saved_feishu_user(store)->access_token, "u-plain");
}

TEST(SavedUser, WriteFailures) {
    TempHome home;
    const FeishuUserInfo user{"n", "e", "a", "o", "u", "m@x", "tok"};

    // No key can be had: nothing is written, least of all the token in clear.
    const fs::path bad_key = home.config() / "k" / "master.key";
    // A folder at the key file's path leaves the store with no usable key.
    fs::create_directories(bad_key);  // a folder where the key file belongs
    platform::KeyFileSecretStore broken(bad_key);
    // Captured only to keep the store's diagnostic out of the test output.
    testing::internal::CaptureStderr();
    auto st = feishu_auth::save_feishu_user(user, broken);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    // Only the prefix is fixed; the detail inside the parentheses is not checked.
    EXPECT_TRUE(st.error().starts_with("序列化用户信息失败: 密钥文件不可用 (")) << st.error();
    // The save fails before writing anything, so no plain-text token is ever left on disk.
    EXPECT_FALSE(fs::exists(user_file(home)));

    // The data folder cannot be made (a file sits where a parent should be).
    platform::KeyFileSecretStore store(home.config() / "k2" / "master.key");
    // With XDG_DATA_HOME pointing at a regular file, making the data folder below it fails with
    // "Not a directory".
    write_bytes(home.root() / "plain-file", "x");
    ::setenv("XDG_DATA_HOME", (home.root() / "plain-file").c_str(), 1);
    st = feishu_auth::save_feishu_user(user, store);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "保存用户信息失败: Not a directory (os error 20)");

    // A user without a token needs no key at all.
    ::setenv("XDG_DATA_HOME", home.data().c_str(), 1);
    FeishuUserInfo no_token = user;
    no_token.access_token.reset();
    // The broken store is passed on purpose: with no token to seal, saving succeeds without a key.
    EXPECT_TRUE(feishu_auth::save_feishu_user(no_token, broken));
}
