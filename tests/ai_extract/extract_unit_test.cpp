// The prompts, the reference block, the chat request, the fence stripping, the strict
// record reading and the normalisation.
#include <gtest/gtest.h>
#include <sodium.h>

#include "kavro/ai_extract/extract.hpp"

namespace kavro::ai_extract {
namespace {

// Hashes the bytes with libsodium's SHA-256 and spells the 32-byte digest as 64 lowercase hex
// digits, high nibble first, so a byte 0xa5 becomes "a5". This lets a test pin a prompt to a short
// digest instead of holding its whole text.
std::string sha256_hex(std::string_view s) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned char b : out) {
        h += hex[b >> 4];
        h += hex[b & 15];
    }
    return h;
}

// Pins each prompt to an exact byte length and digest, so any edit to a prompt fails here, even
// one byte or a change of line endings. The loop also requires that there is no carriage return
// anywhere and no newline as the last byte.
TEST(Prompts, AreTheExactBytes) {
    EXPECT_EQ(EXTRACT_ONE_PROMPT.size(), 2014u);
    EXPECT_EQ(sha256_hex(EXTRACT_ONE_PROMPT), "e88e604c4fbd0ba44918b7c9e9cbb16f740fcb7836deae6fef2df51a70d9a255");
    EXPECT_EQ(EXTRACT_BATCH_PROMPT.size(), 2157u);
    EXPECT_EQ(sha256_hex(EXTRACT_BATCH_PROMPT), "38fc143b7a346d0d7cda653e16f53a15dcf0b423b32ecd7fd675347555528e91");
    for (auto p : {EXTRACT_ONE_PROMPT, EXTRACT_BATCH_PROMPT}) {
        EXPECT_EQ(p.find('\r'), std::string_view::npos);
        EXPECT_NE(p.back(), '\n');
    }
}

// With both lists empty the prompt comes back unchanged, so the one-record prompt keeps its 2014
// bytes. Otherwise a blank line and a header follow, then the nickname line before the unit line,
// each only when its list is non-empty. Unit names keep their order and their repeats, while
// nickname keys come out sorted.
TEST(ReferenceInfo, LinesAppearOnlyForNonEmptyLists) {
    const std::string nick_head = "昵称映射（将对话中的昵称/显示名转换为真实姓名）：";
    const std::string unit_head = "项目单位列表（所属单位名称只能从以下单位中选择，无法确定则填空字符串）：";
    EXPECT_EQ(append_reference_info("P", {}, {}), "P");
    EXPECT_EQ(append_reference_info(EXTRACT_ONE_PROMPT, {}, {}).size(), 2014u);
    EXPECT_EQ(append_reference_info("P", {}, {"二", "一", "二"}),
              "P\n\n参考信息：\n" + unit_head + R"(["二","一","二"])");
    EXPECT_EQ(append_reference_info("P", {{"b", "B"}, {"A", "甲"}, {"a", "乙"}}, {}),
              "P\n\n参考信息：\n" + nick_head + R"({"A":"甲","a":"乙","b":"B"})");
    EXPECT_EQ(append_reference_info("P", {{"x", "1"}}, {"u"}),
              "P\n\n参考信息：\n" + nick_head + R"({"x":"1"})" + "\n" + unit_head + R"(["u"])");
}

TEST(ReferenceInfo, NicknameObjectRules) {
    // Byte order (capitals, small letters, then Chinese), the last of a repeated nickname,
    // empty texts, escapes.
    EXPECT_EQ(nickname_map_json({{"张三", "z"}, {"b", "1"}, {"B", "2"}, {"b", "3"}, {"", ""}}),
              R"({"":"","B":"2","b":"3","张三":"z"})");
    EXPECT_EQ(nickname_map_json({{"q\"t", "back\\slash"}, {"c\x1f", "tab\t"}}),
              "{\"c\\u001f\":\"tab\\t\",\"q\\\"t\":\"back\\\\slash\"}");
    EXPECT_EQ(unit_names_json({"", "a\"b", "单位"}), R"(["","a\"b","单位"])");
}

TEST(ChatRequest, UrlHeadersAndByteSortedBody) {
    // All trailing slashes of the base are trimmed before "/v1/chat/completions" is added, so a
    // base ending in "base///" gives ".../base/v1/chat/completions".
    AiConfig cfg{"https://h.example/base///", "sk-1", "deepseek-chat"};
    http::Request r = build_chat_request(cfg, "系统\n\"提示\"", "\n用户");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://h.example/base/v1/chat/completions");
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].name, "Authorization");
    EXPECT_EQ(r.headers[0].value, "Bearer sk-1");
    EXPECT_EQ(r.headers[1].name, "Content-Type");
    EXPECT_EQ(r.headers[1].value, "application/json");
    EXPECT_FALSE(r.timeout.has_value());
    ASSERT_TRUE(r.body.has_value());
    // Keys in the body are in byte order at every level: messages, model, temperature, and content
    // before role. The newlines and quotes of both prompts are escaped, and the temperature is
    // written as 0.1.
    EXPECT_EQ(*r.body,
              "{\"messages\":[{\"content\":\"系统\\n\\\"提示\\\"\",\"role\":\"system\"},"
              "{\"content\":\"\\n用户\",\"role\":\"user\"}],\"model\":\"deepseek-chat\","
              "\"temperature\":0.1}");
    // Nothing checks for a "/v1" already at the end of the base, so such a base gets a second one.
    EXPECT_EQ(build_chat_request(AiConfig{"https://h/v1", "k", "m"}, "", "").url, "https://h/v1/v1/chat/completions");
}

// A text is unwrapped only when, after white space (the ideographic space U+3000 included) is
// trimmed from both ends, it starts and ends with three backticks. A lowercase "json" right after
// the opening fence is dropped; any other tag stays, such as "JSON" or the "c" left over from
// "jsonc". Text before or after the fences leaves the input exactly as it came, and "```" or
// "```json" on its own is kept.
TEST(StripCodeFence, Table) {
    const std::string rec = R"({"a":1})";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"```json\n" + rec + "\n```", rec},
        {"  \n```\n" + rec + "\n```\u3000", rec},
        {"```JSON\n" + rec + "\n```", "JSON\n" + rec},
        {"```", "```"},
        {"```json", "```json"},
        {"``````", ""},
        {"```json```", ""},
        {"```json\n" + rec + "\n```\n以上。", "```json\n" + rec + "\n```\n以上。"},
        {"结果：```json\n" + rec + "\n```", "结果：```json\n" + rec + "\n```"},
        {"```jsonc\n" + rec + "\n```", "c\n" + rec},
        {" " + rec + " ", rec},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_code_fence(c.in), c.out) << c.in;
}

// Holds all eight fields as strings. AiExtractedRecord lists them in the same order, which is also
// the order of the eight-element array form read below.
constexpr const char* kFull =
    R"({"description":"d","handling":"h","status":"已完成","category":"网络","reporter":"r","handler":"x","unit_name":"u","submitted_at":"2026-07-30T14:00"})";

// Every one of the eight fields is required and must be a string. An absent key, a null, a number
// or a repeated key fails with the reader's error text, while an unknown key is skipped whatever
// its value.
TEST(ExtractedRecord, StrictReading) {
    auto ok = read_extracted_record(kFull);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, (AiExtractedRecord{"d", "h", "已完成", "网络", "r", "x", "u", "2026-07-30T14:00"}));

    struct Case {
        std::string in;
        std::string error_prefix;  // "" = reads
    } cases[] = {
        {R"({"description":"d","handling":"","status":"","category":"","reporter":"","handler":"","submitted_at":""})",
         "missing field `unit_name` at line 1 column "},
        {R"({"description":"d","handling":"","status":"","category":"","reporter":"","handler":"","unit_name":null,"submitted_at":""})",
         "invalid type: null, expected a string at line 1 column "},
        {R"({"description":"d","handling":"","status":"","category":"","reporter":"","handler":3,"unit_name":"","submitted_at":""})",
         "invalid type: integer `3`, expected a string at line 1 column "},
        {R"({"description":"d","description":"e","handling":"","status":"","category":"","reporter":"","handler":"","unit_name":"","submitted_at":""})",
         "duplicate field `description` at line 1 column "},
        {R"({"extra":{"x":[1]},"description":"d","handling":"","status":"","category":"","reporter":"","handler":"","unit_name":"","submitted_at":""})",
         ""},
        {R"(["1","2","3","4","5","6","7","8"])", ""},
        {R"(["1","2","3","4","5","6","7"])", "invalid length 7, expected struct AiExtractedRecord with 8 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct AiExtractedRecord"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {std::string(kFull) + " x", "trailing characters at line 1 column "},
    };
    for (const auto& c : cases) {
        auto r = read_extracted_record(c.in);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(r.ok()) << c.in << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            // rfind with position 0 only matches at index 0, so this checks that the error begins
            // with the prefix and leaves the column number free.
            EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
        }
    }
    // A list may mix object and array forms. A bare object is not a list, and an empty array with
    // white space around it gives an empty list.
    auto list = read_extracted_list(std::string("[") + kFull + R"(,["1","2","3","4","5","6","7","8"]])");
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->size(), 2u);
    EXPECT_FALSE(read_extracted_list(kFull).ok());
    EXPECT_TRUE(read_extracted_list(" [] ").ok());
}

// A status or category outside the accepted values falls back to 待回复 and 操作. The match is exact,
// so a surrounding space (" 已完成", "网络 ") or an empty text also falls back, while 搁置, 处理中, 已完成, 其它
// and 体验 are kept. The other fields stay as they were.
TEST(ExtractedRecord, Normalisation) {
    struct Case {
        std::string status, category, want_status, want_category;
    } cases[] = {
        {"已处理", "缺陷", "待回复", "操作"},  {" 已完成", "未知", "待回复", "操作"}, {"搁置", "其它", "搁置", "其它"},
        {"处理中", "网络 ", "处理中", "操作"}, {"已完成", "体验", "已完成", "体验"},  {"", "", "待回复", "操作"},
    };
    for (const auto& c : cases) {
        AiExtractedRecord r{"d", "h", c.status, c.category, "r", "x", "u", "t"};
        normalize_extracted_record(r);
        EXPECT_EQ(r.status, c.want_status);
        EXPECT_EQ(r.category, c.want_category);
        EXPECT_EQ(r.description, "d");
        EXPECT_EQ(r.submitted_at, "t");
    }
}

}  // namespace
}  // namespace kavro::ai_extract
