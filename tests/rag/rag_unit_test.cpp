// Base64 decoding, manual rows and question sources.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavro/common/json_writer.hpp"
#include "kavro/http/client.hpp"
#include "kavro/rag/rag.hpp"
#include "test_server.hpp"

namespace kavro::rag {
namespace {

// Each case is run through both decoders, the one returning new bytes and the one writing over its
// input, so the two must agree on the output and on every error text. Offsets count bytes from the
// start of the input. For "QQ==QUJD", the first '=' at offset 2 is reported.
TEST(Base64, Table) {
    // One row per input. ok says whether decoding succeeds, and out is compared to the decoded
    // bytes or to the error text to match.
    struct Case {
        std::string in;
        bool ok;
        std::string out;  // bytes, or the error text
    } cases[] = {
        {"", true, ""},
        {"QUJD", true, "ABC"},
        {"QQ==", true, "A"},
        {"QUI=", true, "AB"},
        {"/w==", true, "\xff"},
        {"AAECAwQFBgcICQ==", true, std::string("\0\1\2\3\4\5\6\7\x08\x09", 10)},
        {"5rWL6K+V5paH5Lu2", true, "测试文件"},
        {"QQ", false, "Invalid padding"},
        {"QQ=", false, "Invalid padding"},
        {"QUJDQQ", false, "Invalid padding"},
        {"A", false, "Encoded text cannot have a 6-bit remainder."},
        {"QUJDQ", false, "Encoded text cannot have a 6-bit remainder."},
        {"QUJD=", false, "Encoded text cannot have a 6-bit remainder."},
        {"QUJD\n", false, "Invalid byte 10, offset 4."},
        {"QR==", false, "Invalid last symbol 82, offset 1."},
        {"QUJ=", false, "Invalid last symbol 74, offset 2."},
        {"Q Q=", false, "Invalid byte 32, offset 1."},
        {"Q=QQ", false, "Invalid byte 61, offset 1."},
        {"QQ=Q", false, "Invalid byte 61, offset 2."},
        {"QQ==QUJD", false, "Invalid byte 61, offset 2."},
        {"data:x;base64,QQ==", false, "Invalid byte 58, offset 4."},
        {"QUJD\nQUJDQUJ", false, "Invalid byte 10, offset 4."},
        {"QUJD-_==", false, "Invalid byte 45, offset 4."},
        {"QUJDQUJD\xe6\xb5\x8bQ==", false, "Invalid byte 230, offset 8."},
    };
    for (const auto& c : cases) {
        auto r = decode_base64(c.in);
        EXPECT_EQ(r.ok(), c.ok) << c.in;
        // One field serves both outcomes: a wrong success is caught by the ok check and a wrong
        // message by this one.
        EXPECT_EQ(r.ok() ? *r : r.error(), c.out) << c.in;
        // Written over the text itself: the same bytes, the same error texts.
        std::string text = c.in;
        // The in-place call reuses text as its buffer. On failure only the returned status is
        // compared, not what is left in text.
        Status in_place = decode_base64_in_place(text);
        EXPECT_EQ(in_place.ok(), c.ok) << c.in;
        EXPECT_EQ(in_place.ok() ? text : in_place.error(), c.out) << c.in;
    }
}

// Encodes 43 prefixes of a 300-byte pattern with a plain standard-alphabet encoder and checks that
// both decoders give the prefix back.
TEST(Base64, RoundTripsEveryByteAndLength) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    // 37 is odd, so i*37+11 modulo 256 reaches each byte value exactly once in the first 256
    // entries; the rest repeat the cycle.
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    // Lengths step by 7, which is 1 modulo 3, so len % 3 runs 0, 1, 2, 0, and every tail size
    // (none, one or two leftover bytes) gets encoded. The last length is 294.
    for (std::size_t len = 0; len <= bytes.size(); len += 7) {
        const std::string src = bytes.substr(0, len);
        std::string enc;
        for (std::size_t i = 0; i < src.size(); i += 3) {
            // Packs up to three bytes big-endian into 24 bits, and a missing byte stays zero. For
            // a lone 0xFF, v is 0xFF0000, whose top two 6-bit groups are 63 and 48, giving "/w"
            // and then two '=', as in the table.
            unsigned v = static_cast<unsigned char>(src[i]) << 16;
            if (i + 1 < src.size()) v |= static_cast<unsigned char>(src[i + 1]) << 8;
            if (i + 2 < src.size()) v |= static_cast<unsigned char>(src[i + 2]);
            enc += alphabet[(v >> 18) & 63];
            enc += alphabet[(v >> 12) & 63];
            // With one byte left, both of the last two symbols are '='; with two bytes left, only
            // the fourth is.
            enc += i + 1 < src.size() ? alphabet[(v >> 6) & 63] : '=';
            enc += i + 2 < src.size() ? alphabet[v & 63] : '=';
        }
        auto r = decode_base64(enc);
        // Asserted so that *r is never read from a failed result.
        ASSERT_TRUE(r.ok()) << enc << ": " << r.error();
        EXPECT_EQ(*r, src) << len;
        std::string text = enc;
        ASSERT_TRUE(decode_base64_in_place(text).ok()) << enc;
        EXPECT_EQ(text, src) << len;
    }
}

// Rows that are not objects, or that lack a required text field or hold null there, are skipped.
// Optional fields of the wrong type become empty while the row is kept.
TEST(ManualRows, ReadingRules) {
    const Json rows = Json::parse(R"([
        {"id":"1","project_id":"p","title":"t","file_path":"f","status":"done","chunk_count":12,"error_message":null,"uploaded_at":"2026-01-01T00:00:00+00:00","x":1},
        {"id":"2","project_id":"p","title":null,"file_path":"f","status":"s","uploaded_at":"u"},
        {"id":"3","project_id":"p","title":"t","file_path":"f","status":"s","chunk_count":12.0,"error_message":5,"uploaded_at":"u"},
        {"id":"4","project_id":"p","title":"t","file_path":"f","status":"s"},
        {"id":"5","project_id":"p","title":"t","file_path":"f","status":"s","chunk_count":"12","uploaded_at":"u"},
        "row",
        {"id":"6","project_id":"p","title":"","file_path":"","status":"","chunk_count":4294967297,"error_message":"切分失败","uploaded_at":""},
        {"id":"7","project_id":"p","title":"t","file_path":"f","status":"s","chunk_count":-2147483648,"uploaded_at":"u"},
        {"id":"8","project_id":"p","title":"t","file_path":"f","status":"s","chunk_count":2147483648,"uploaded_at":"u"},
        {"id":"9","project_id":"p","title":"t","file_path":"f","status":"s","chunk_count":18446744073709551615,"uploaded_at":"u"},
        {"id":"10","project_id":"p","title":"t","file_path":"f","status":"s","chunk_count":-9223372036854775808,"uploaded_at":"u"}
    ])");
    auto list = collect_manual_rows(rows);
    std::vector<std::string> ids;
    for (const auto& r : list) ids.push_back(r.id);
    // Id 2 (null title), id 4 (no uploaded_at) and the bare string are dropped, and the rest keep
    // their input order.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "5", "6", "7", "8", "9", "10"}));
    // Writing back uses a fixed key order and leaves out the unknown field "x"; a JSON null
    // error_message stays null.
    EXPECT_EQ(
        json::compact(kavro::reply::value(list[0])),
        R"({"id":"1","project_id":"p","title":"t","file_path":"f","status":"done","chunk_count":12,"error_message":null,"uploaded_at":"2026-01-01T00:00:00+00:00"})");
    // Indices shift past dropped rows: list[1] is id 3, list[2] is id 5, and so on up to list[7],
    // which is id 10.
    EXPECT_EQ(list[1].chunk_count, std::nullopt);    // 12.0
    EXPECT_EQ(list[1].error_message, std::nullopt);  // a number
    EXPECT_EQ(list[2].chunk_count, std::nullopt);    // a text
    // Outside the signed 32-bit range there is no count (never its low 32 bits).
    EXPECT_EQ(list[3].chunk_count, std::nullopt);
    EXPECT_EQ(list[3].error_message, "切分失败");
    // -2147483648 is the smallest signed 32-bit value and is kept, while 2147483648 in the next
    // row is one past the largest and is not.
    EXPECT_EQ(list[4].chunk_count, -2147483648);
    EXPECT_EQ(list[5].chunk_count, std::nullopt);
    // The largest unsigned 64-bit value and the smallest signed 64-bit value are refused the same
    // way.
    EXPECT_EQ(list[6].chunk_count, std::nullopt);
    EXPECT_EQ(list[7].chunk_count, std::nullopt);
    // An empty list writes as an empty JSON array.
    EXPECT_EQ(json::compact(kavro::reply::value(std::vector<ManualRecord>{})), "[]");
}

// Either an object with both fields, extra keys allowed, or a two-element array holding the URL
// and then the path.
TEST(UploadUrlResponse, Shapes) {
    EXPECT_TRUE(read_upload_url_response(R"({"uploadUrl":"u","blobPath":"b","extra":[1]})").ok());
    auto arr = read_upload_url_response(R"( ["u","b"] )");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->uploadUrl, "u");
    EXPECT_EQ(arr->blobPath, "b");
    // Refused: a missing or null blobPath, a repeated key, a one-element array, text after the
    // JSON value, and an empty body.
    for (const char* bad : {R"({"uploadUrl":"u"})", R"({"uploadUrl":"u","blobPath":null})",
                            R"({"uploadUrl":"u","uploadUrl":"v","blobPath":"b"})", R"(["u"])",
                            R"({"uploadUrl":"u","blobPath":"b"} x)", ""}) {
        EXPECT_FALSE(read_upload_url_response(bad).ok()) << bad;
    }
}

// Entries that are not objects, or that lack a text source_type or content, are dropped. A
// similarity that is not a number becomes 0.0, and absent metadata becomes null.
TEST(QaSources, ReadingAndShortestFloat) {
    // OrderedJson keeps metadata keys in input order, which is why "b" stays ahead of "a" in the
    // output.
    const OrderedJson sources = OrderedJson::parse(R"([
        {"source_type":"manual","content":"第一段","metadata":{"title":"手册","b":1,"a":2},"similarity":0.85},
        {"source_type":"manual","content":5},
        "text",
        {"content":"c"},
        {"source_type":"record","content":"c","similarity":1},
        {"source_type":"conversation_raw","content":"c","metadata":[1],"similarity":"0.9"},
        {"source_type":"x","content":"","similarity":0.1}
    ])");
    QaAnswer a;
    a.answer = "答";
    a.sources = collect_qa_sources(sources);
    // similarity is a float written in its shortest decimal form, so 0.85 stays 0.85 rather than
    // the longer double it widens to, and a whole value prints as 1.0.
    EXPECT_EQ(
        json::compact(kavro::reply::value(a)),
        R"({"answer":"答","sources":[)"
        R"({"source_type":"manual","content":"第一段","metadata":{"title":"手册","b":1,"a":2},"similarity":0.85},)"
        R"({"source_type":"record","content":"c","metadata":null,"similarity":1.0},)"
        R"({"source_type":"conversation_raw","content":"c","metadata":[1],"similarity":0.0},)"
        R"({"source_type":"x","content":"","metadata":null,"similarity":0.1}]})");
    // Past the largest float: an infinity (written as null), not undefined behaviour.
    auto huge = read_qa_source(OrderedJson::parse(R"({"source_type":"a","content":"b","similarity":-1e300})"));
    ASSERT_TRUE(huge.has_value());
    EXPECT_TRUE(std::isinf(huge->similarity) && huge->similarity < 0);
    // 3.4028234663852886e38 is the largest float written as a double, so it narrows to exactly
    // that value rather than overflowing.
    auto top =
        read_qa_source(OrderedJson::parse(R"({"source_type":"a","content":"b","similarity":3.4028234663852886e38})"));
    EXPECT_EQ(top->similarity, std::numeric_limits<float>::max());
}

// The upload-URL loop makes its three tries and no more, also when its first try goes out
// on a pooled connection that the function host closes without answering.
TEST(UploadUrlLoop, ThreeTriesWhenEveryConnectionIsClosedWithoutAnswer) {
    using kavro::testing::RawRequest;
    // The server keeps the connection open after /warm and drops every other request unanswered,
    // so each upload try fails at the transport level.
    kavro::testing::TestServer server([](const RawRequest& r) {
        if (r.target() == "/warm") return kavro::testing::keep_alive_reply(200, "[]");
        return kavro::testing::drop_reply();
    });
    auto client = http::make_plain_client();
    http::SharedClientOverride use(client, http::make_plain_client());
    http::Request warm;
    warm.url = server.url("/warm");
    // The warm-up leaves an idle pooled connection that the first upload try can reuse.
    ASSERT_TRUE(kavro::testing::run(client->send(warm)).ok());

    http::Request r;
    r.method = "POST";
    r.url = server.url("/api/getUploadUrl?code=k");
    r.body = R"({"fileName":"f.pdf"})";
    auto sent = kavro::testing::run(send_with_retry(r));
    ASSERT_FALSE(sent.ok());
    // rfind at position 0 is a prefix check. The expected URL has no query, so the code parameter
    // does not appear in the error text.
    EXPECT_EQ(sent.error().rfind(
                  "获取上传地址失败: error sending request for url (" + server.url("/api/getUploadUrl") + ")", 0),
              0u)
        << sent.error();
    int tries = 0;
    // Only upload requests are counted, so the warm-up does not add to the three expected tries.
    for (const auto& q : server.requests()) tries += q.target() != "/warm";
    EXPECT_EQ(tries, 3);
}

}  // namespace
}  // namespace kavro::rag
