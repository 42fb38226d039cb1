// The AI settings file through load_ai_config / save_ai_config, and the extraction
// commands' own reader of the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai_harness.hpp"
#include "kavro/ai_config/ai_config.hpp"
#include "kavro/ai_extract/extract.hpp"
#include "kavro/build_settings.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/platform/secret_store.hpp"

namespace kavro::aitest {
namespace {

using ai_config::AiConfig;

// Fixture that adds two ways to seal a text; FileTable uses them to fill its "@SEALED:" and
// "@OTHER:" placeholders.
class AiConfigFileTest : public AiTest {
  protected:
    // Seals under a store whose key file lies in its own folder under root_, so the readers, which
    // unseal with the process-wide store, cannot open it. FileTable expects such a key to load as
    // empty text rather than fail. If sealing fails, the expectation is recorded and an empty text
    // is returned so the loop still runs.
    std::string sealed_with_other_key(const std::string& clear) {
        platform::KeyFileSecretStore other(root_ / "other-key" / "master.key");
        auto s = other.seal(clear);
        EXPECT_TRUE(s.ok());
        return s.ok() ? *s : std::string();
    }
    // Seals with the same process-wide store that load_ai_config and require_ai_config unseal
    // with, so the round trip gives back the clear key.
    std::string sealed(const std::string& clear) {
        auto s = platform::secret_store().seal(clear);
        EXPECT_TRUE(s.ok());
        return s.ok() ? *s : std::string();
    }
};

// The two readers differ on a missing file: load_ai_config answers the defaults and creates the
// data folder but no file, while require_ai_config fails.
TEST_F(AiConfigFileTest, MissingFileGivesDefaultsAndCreatesOnlyTheFolder) {
    auto o = call("load_ai_config");
    ASSERT_TRUE(o.ok) << o;
    // The default reply is compact JSON with the keys in the order endpoint, api_key, model, and
    // the key is empty.
    EXPECT_EQ(o.value, std::string("{\"endpoint\":\"") + settings::kDefaultAiEndpoint +
                           "\",\"api_key\":\"\",\"model\":\"deepseek-chat\"}");
    EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
    EXPECT_FALSE(std::filesystem::exists(config_file()));

    // The extraction reader fails instead, and creates nothing.
    std::filesystem::remove_all(data_home_);
    // The whole data home was removed first, because the load above had created the folder; the
    // last check then shows that this reader creates nothing.
    auto r = ai_extract::require_ai_config();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "请先在设置中配置 AI 信息");
    EXPECT_FALSE(std::filesystem::exists(data_home_));
}

// One row of FileTable: the bytes put in the file, and what each of the two readers must answer
// for them.
struct FileCase {
    const char* name;
    std::string content;  // "@SEALED:x" / "@OTHER:x" placeholders are filled in by the test
    bool ok;
    std::string api_key;            // when ok
    // Only a prefix is compared for load errors, because some of them, such as the read error for
    // bytes that are not UTF-8, carry further text after it.
    std::string load_error_prefix;  // when not ok
    // Compared whole, and coarser than the load error: every parse failure gives one fixed text
    // and every read failure another.
    std::string require_error;
};

// Each row writes the file and then runs both readers on the same bytes, so their accepting or
// refusing is checked together.
TEST_F(AiConfigFileTest, FileTable) {
    const std::vector<FileCase> cases = {
        {"key in clear", R"({"endpoint":"http://e","api_key":"sk-clear","model":"m"})", true, "sk-clear", "", ""},
        {"sealed key", "@SEALED:sk-sealed", true, "sk-sealed", "", ""},
        {"sealed under another key", "@OTHER:sk-other", true, "", "", ""},
        {"three-text array", R"(["http://e","sk-arr","m"])", true, "sk-arr", "", ""},
        {"extra keys", R"({"x":1,"endpoint":"http://e","api_key":"k","model":"m","y":[true]})", true, "k", "", ""},
        {"empty file", "", false, "", "解析失败: EOF while parsing a value at line 1 column 0", "解析 AI 配置失败"},
        {"missing model", R"({"endpoint":"http://e","api_key":"k"})", false, "", "解析失败: missing field `model`",
         "解析 AI 配置失败"},
        {"duplicate key", R"({"endpoint":"a","api_key":"k","model":"m","model":"n"})", false, "",
         "解析失败: duplicate field `model`", "解析 AI 配置失败"},
        {"byte-order mark", "\xEF\xBB\xBF{\"endpoint\":\"a\",\"api_key\":\"k\",\"model\":\"m\"}", false, "",
         "解析失败: expected value at line 1 column 1", "解析 AI 配置失败"},
        {"model null", R"({"endpoint":"a","api_key":"k","model":null})", false, "", "解析失败: invalid type: null",
         "解析 AI 配置失败"},
        {"not UTF-8", "{\"endpoint\":\"\xFF\",\"api_key\":\"k\",\"model\":\"m\"}", false, "",
         "读取失败: ", "读取 AI 配置失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = c.content;
        // rfind with position 0 is a starts-with test; substr(8) drops the eight characters of
        // "@SEALED:", so "@SEALED:sk-sealed" seals "sk-sealed".
        if (content.rfind("@SEALED:", 0) == 0) {
            // The placeholder becomes a pretty-printed three-key file whose api_key holds the
            // sealed text.
            content = json::pretty(
                OrderedJson{{"endpoint", "http://e"}, {"api_key", sealed(content.substr(8))}, {"model", "m"}});
        } else if (content.rfind("@OTHER:", 0) == 0) {
            // "@OTHER:" is seven characters, hence substr(7).
            content = json::pretty(OrderedJson{
                {"endpoint", "http://e"}, {"api_key", sealed_with_other_key(content.substr(7))}, {"model", "m"}});
        }
        // Each row overwrites the file left by the row before, so the rows do not depend on each
        // other.
        write_bytes(config_file(), content);
        auto loaded = call("load_ai_config");
        auto required = ai_extract::require_ai_config();
        if (c.ok) {
            ASSERT_TRUE(loaded.ok) << loaded;
            // The reply is parsed rather than compared as text, so that only the three field
            // values are checked.
            Json v = Json::parse(loaded.value);
            EXPECT_EQ(v["api_key"], c.api_key);
            EXPECT_EQ(v["endpoint"], "http://e");
            EXPECT_EQ(v["model"], "m");
            ASSERT_TRUE(required.ok()) << required.error();
            EXPECT_EQ(required->api_key, c.api_key);
        } else {
            ASSERT_FALSE(loaded.ok) << loaded;
            // Starts-with check: the load error must begin with the row's prefix.
            EXPECT_EQ(loaded.error.rfind(c.load_error_prefix, 0), 0u) << loaded.error;
            ASSERT_FALSE(required.ok());
            EXPECT_EQ(required.error(), c.require_error);
        }
    }
}

// A directory at the file's path gives load_ai_config the operating system's error text, and
// require_ai_config gives its fixed read error.
TEST_F(AiConfigFileTest, FolderAtThePathIsAReadError) {
    std::filesystem::create_directories(config_file());
    auto o = call("load_ai_config");
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error, "读取失败: Is a directory (os error 21)");
    EXPECT_EQ(ai_extract::require_ai_config().error(), "读取 AI 配置失败");
}

// A FIFO, a link to /dev/zero or a huge file at the path: a read error at once, for the
// settings command and for the extraction's own reader alike.
TEST_F(AiConfigFileTest, NoRegularSmallFileAtThePathIsAReadError) {
    // A model text of 2 MiB makes the file too big to count as small; put_not_small_file uses it
    // for the oversized case.
    const std::string large =
        R"({"endpoint":"http://e","api_key":"","model":")" + std::string(2 * 1024 * 1024, 'm') + "\"}";
    for (const auto& c : testkit::not_small_files()) {
        // The object from the previous case is removed first, so each case starts with nothing at
        // the path.
        std::filesystem::remove_all(config_file());
        ASSERT_TRUE(testkit::put_not_small_file(c, config_file(), large)) << c.what;
        auto o = call("load_ai_config");
        ASSERT_FALSE(o.ok) << c.what;
        // The load error is the read prefix followed by the case's own reason text.
        EXPECT_EQ(o.error, std::string("读取失败: ") + c.reason) << c.what;
        EXPECT_EQ(ai_extract::require_ai_config().error(), "读取 AI 配置失败") << c.what;
    }
}

TEST_F(AiConfigFileTest, SaveWritesTheLayoutWithTheKeySealed) {
    // The command takes the key as apiKey, but the file stores it as api_key; on success the reply
    // is JSON null.
    auto o =
        call("save_ai_config", {{"endpoint", "https://api.例子.cn/"}, {"apiKey", "sk-\"secret\""}, {"model", "模型"}});
    ASSERT_TRUE(o.ok) << o;
    EXPECT_EQ(o.value, "null");
    const std::string bytes = read_bytes(config_file());
    // Only the owner may read or write the file.
    EXPECT_EQ(mode_of(config_file()), 0600u);
    // The clear key appears nowhere in the bytes, not even its word "secret", because it is stored
    // sealed.
    EXPECT_EQ(bytes.find("secret"), std::string::npos) << bytes;
    // Layout: the three keys in order, two-blank indent, no line break at the end.
    Json parsed = Json::parse(bytes);
    // The sealed text is taken back from the file to build the exact expected bytes, since its
    // form cannot be known in advance.
    const std::string stored_key = parsed["api_key"].get<std::string>();
    EXPECT_TRUE(platform::is_sealed(stored_key));
    // Non-ASCII text is written as raw UTF-8 rather than escaped.
    EXPECT_EQ(bytes, "{\n  \"endpoint\": \"https://api.例子.cn/\",\n  \"api_key\": \"" + stored_key +
                         "\",\n  \"model\": \"模型\"\n}");
    // No temporary file is left beside it.
    int files = 0;
    // Exactly one regular file in the data folder means the save left nothing else behind.
    for (const auto& e : std::filesystem::directory_iterator(data_dir())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);

    auto back = call("load_ai_config");
    ASSERT_TRUE(back.ok) << back;
    // Loading unseals the key back to its clear form, with its quotes escaped in the JSON reply.
    EXPECT_EQ(back.value, R"({"endpoint":"https://api.例子.cn/","api_key":"sk-\"secret\"","model":"模型"})");
}

// A hand-written file with the key in clear and an extra key loads fine. Saving its values back
// rewrites the file with the key sealed and the extra key dropped.
TEST_F(AiConfigFileTest, ClearKeyAndExtraKeysAreGoneAfterTheNextSave) {
    write_bytes(config_file(), R"({"endpoint":"http://e","api_key":"sk-in-clear","model":"m","extra":1})");
    auto loaded = call("load_ai_config");
    ASSERT_TRUE(loaded.ok) << loaded;
    Json v = Json::parse(loaded.value);
    ASSERT_TRUE(
        call("save_ai_config", {{"endpoint", v["endpoint"]}, {"apiKey", v["api_key"]}, {"model", v["model"]}}).ok);
    const std::string bytes = read_bytes(config_file());
    EXPECT_EQ(bytes.find("sk-in-clear"), std::string::npos);
    EXPECT_EQ(bytes.find("extra"), std::string::npos);
    // The resealed key still loads as the original clear text.
    EXPECT_EQ(Json::parse(call("load_ai_config").value)["api_key"], "sk-in-clear");
}

// Empty texts stay empty on the way back; the default endpoint and model are not put in their
// place.
TEST_F(AiConfigFileTest, EmptyTextsAreSavedAndLoadedNotDefaulted) {
    ASSERT_TRUE(call("save_ai_config", {{"endpoint", ""}, {"apiKey", ""}, {"model", ""}}).ok);
    auto o = call("load_ai_config");
    ASSERT_TRUE(o.ok) << o;
    EXPECT_EQ(o.value, R"({"endpoint":"","api_key":"","model":""})");
    // The extraction reader reads it, and its key is empty.
    auto r = ai_extract::require_ai_config();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (AiConfig{"", "", ""}));
}

// A file where the data folder belongs fails the save for every user, root included.
TEST_F(AiConfigFileTest, SaveWhereTheFolderIsAFileFails) {
    // Only the parent is created, so that a regular file can take the data folder's path.
    std::filesystem::create_directories(data_dir().parent_path());
    write_bytes(data_dir(), "not a folder");
    auto o = call("save_ai_config", {{"endpoint", "e"}, {"apiKey", "k"}, {"model", "m"}});
    ASSERT_FALSE(o.ok);
    // The operating system's error follows the "保存失败: " prefix; only the start is compared.
    EXPECT_EQ(o.error.rfind("保存失败: Not a directory", 0), 0u) << o.error;
    // The failed save leaves the file in the folder's place untouched.
    EXPECT_EQ(read_bytes(data_dir()), "not a folder");
}

TEST_F(AiConfigFileTest, SaveIntoAnUnwritableFolderFails) {
    // Skipped when running as root, because root's writes ignore the folder mode.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    std::filesystem::create_directories(data_dir());
    ::chmod(data_dir().c_str(), 0500);
    // The folder allows reading and entering but not writing during this call, and its mode is
    // restored before any assertion can end the test.
    auto o = call("save_ai_config", {{"endpoint", "e"}, {"apiKey", "k"}, {"model", "m"}});
    ::chmod(data_dir().c_str(), 0700);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error.rfind("保存失败: Permission denied", 0), 0u) << o.error;
}

// Only trailing slashes are removed, any number of them: a trailing blank stops the removal, and a
// text made only of slashes becomes empty.
TEST(ProviderBaseUrl, TrailingSlashesOnly) {
    EXPECT_EQ(ai_config::provider_base_url("https://h"), "https://h");
    EXPECT_EQ(ai_config::provider_base_url("https://h///"), "https://h");
    EXPECT_EQ(ai_config::provider_base_url("https://h/v1/"), "https://h/v1");
    EXPECT_EQ(ai_config::provider_base_url("https://h/ "), "https://h/ ");
    EXPECT_EQ(ai_config::provider_base_url("///"), "");
}

TEST(CollectModelIds, KeepsTextIdsInOrder) {
    // Elements without an id, with a non-text id, or that are not objects are skipped; repeated
    // ids are kept in their order.
    Json data = Json::parse(R"([{"id":"a"},{},{"id":7},"x",{"id":"b"},{"id":"a"}])");
    EXPECT_EQ(ai_config::collect_model_ids(data), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace kavro::aitest

namespace kavro::aitest {
namespace {

// Each AI command must be found in the registry after bind_ai_commands has run in SetUp.
TEST_F(AiTest, EveryAiCommandIsBound) {
    for (const char* name :
         {"load_ai_config", "save_ai_config", "test_ai_connection", "fetch_ai_models", "ai_extract_op_record",
          "ai_batch_extract", "fetch_manuals", "upload_manual", "ask_question"}) {
        EXPECT_TRUE(registry_.is_bound(name)) << name;
    }
    // Arguments are taken by the table: a missing one fails before the body runs.
    EXPECT_EQ(call("save_ai_config", {{"endpoint", "e"}, {"apiKey", "k"}})
                  .error.rfind("invalid args `model` for command `save_ai_config`", 0),
              0u);
    // The missing argument refused the call before any save, so no file was written.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

}  // namespace
}  // namespace kavro::aitest
