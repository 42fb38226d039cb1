// The store of large replies the page fetches by a one-time id: each reply arrives whole and
// once; an unknown id, an id fetched already, an unfetched reply past its lifetime and any
// other path give nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kavro/common/json.hpp"
#include "kavro/shell/large_replies.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell;

// The path the page is told to fetch, read from the small envelope it gets.
std::string path_of(const std::string& small) {
    auto v = Json::parse(small);
    EXPECT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 1u);
    return v.at("large").get<std::string>();
}

std::string big_envelope(char fill) {
    return R"({"ok":true,"value":")" + std::string(3 * kLargeReplyBytes, fill) + "\"}";
}

TEST(LargeReplies, ArrivesWholeAndOnlyOnce) {
    LargeReplies store;
    const std::string envelope = big_envelope('a');
    const std::string small = store.put(envelope);
    EXPECT_LT(small.size(), 100u);
    const std::string path = path_of(small);
    ASSERT_EQ(path.substr(0, kLargeReplyPath.size()), kLargeReplyPath);
    EXPECT_EQ(store.take(path), envelope);
    EXPECT_EQ(store.take(path), std::nullopt);
    EXPECT_EQ(store.size(), 0u);
}

TEST(LargeReplies, EachReplyHasItsOwnIdAndKeepsItsOwnText) {
    LargeReplies store;
    const std::string a = store.put(big_envelope('a'));
    const std::string b = store.put(big_envelope('b'));
    EXPECT_NE(path_of(a), path_of(b));
    EXPECT_EQ(store.take(path_of(b)), big_envelope('b'));
    EXPECT_EQ(store.take(path_of(a)), big_envelope('a'));
}

TEST(LargeReplies, RefusesWhatItDidNotHandOut) {
    LargeReplies store;
    const std::string path = path_of(store.put(big_envelope('a')));
    const std::string id = path.substr(kLargeReplyPath.size());
    ASSERT_EQ(id.size(), 32u);
    for (const std::string& other : {std::string(kLargeReplyPath), std::string(kLargeReplyPath) + "0",
                                     std::string(kLargeReplyPath) + id.substr(1),
                                     std::string(kLargeReplyPath) + id + "x", "/" + id, "/assets/" + id,
                                     std::string(kLargeReplyPath) + "../" + id, id}) {
        EXPECT_EQ(store.take(other), std::nullopt) << other;
    }
    // The refusals left the reply where it was.
    EXPECT_EQ(store.take(path), big_envelope('a'));
}

TEST(LargeReplies, IdsDoNotRepeat) {
    LargeReplies store;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(path_of(store.put("{}"))).second);
}

TEST(LargeReplies, UnfetchedRepliesAreDroppedAfterTheirLifetimeOrWithThePage) {
    LargeReplies store;
    const auto t0 = LargeReplies::Clock::time_point{} + std::chrono::hours(1);
    const std::string old_path = path_of(store.put(big_envelope('a'), t0));
    const std::string young_path = path_of(store.put(big_envelope('b'), t0 + LargeReplies::kUnfetchedLifetime / 2));
    EXPECT_EQ(store.take(old_path, t0 + LargeReplies::kUnfetchedLifetime), std::nullopt);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.take(young_path, t0 + LargeReplies::kUnfetchedLifetime), big_envelope('b'));

    store.put(big_envelope('c'));
    store.put(big_envelope('d'));
    store.clear();
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
