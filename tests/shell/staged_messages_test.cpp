// The page's large messages waiting for their other half: the text from the web-process module
// and the stand-in from the bridge, in either order; a few of each wait, the oldest text going
// first, and a stand-in of a call let go no longer holds a place. A stand-in whose text went is
// refused at once, with the reason: no call waits for ever.
#include "staged_messages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

namespace {

using kavro::UniqueFd;
using kavro::shell::gtk::StagedMessages;

UniqueFd some_fd() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST(StagedMessages, EachTextMeetsTheStandInThatNamesItInEitherOrder) {
    StagedMessages staged(2);
    const auto waiting = [](std::uint64_t) { return true; };
    std::optional<StagedMessages::Ready> ready;
    std::string why;

    // The text first: kept, then handed to the call that names it.
    EXPECT_FALSE(staged.text_came("t1", some_fd(), 10).has_value());
    EXPECT_EQ(staged.claim(5, "t1", waiting, ready, why), StagedMessages::Claim::Ready);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->id, 5u);
    EXPECT_EQ(ready->size, 10u);
    EXPECT_TRUE(ready->fd);

    // The stand-in first: the call waits, and the text goes to it when it comes.
    ready.reset();
    EXPECT_EQ(staged.claim(6, "t2", waiting, ready, why), StagedMessages::Claim::Waiting);
    auto came = staged.text_came("t2", some_fd(), 20);
    ASSERT_TRUE(came.has_value());
    EXPECT_EQ(came->id, 6u);
    EXPECT_EQ(came->size, 20u);
    EXPECT_EQ(staged.texts(), 0u);
    EXPECT_EQ(staged.claims(), 0u);
}

TEST(StagedMessages, AFewWaitAtOnce) {
    StagedMessages staged(2);
    std::optional<StagedMessages::Ready> ready;
    std::string why;
    // Texts nobody names: the oldest goes when a third comes, and its stand-in, when it comes,
    // is refused at once with the reason rather than left waiting.
    for (const char* t : {"a", "b", "c"}) staged.text_came(t, some_fd(), 1);
    EXPECT_EQ(staged.texts(), 2u);
    const auto waiting = [](std::uint64_t) { return true; };
    EXPECT_EQ(staged.claim(1, "a", waiting, ready, why), StagedMessages::Claim::Refused);
    EXPECT_EQ(why, StagedMessages::kPushedOut);
    EXPECT_EQ(staged.claims(), 0u);
    EXPECT_EQ(staged.claim(2, "b", waiting, ready, why), StagedMessages::Claim::Ready);
    // The ticket of a text that went stands for no later text either.
    EXPECT_FALSE(staged.text_came("a", some_fd(), 1).has_value());
    EXPECT_EQ(staged.claim(3, "a", waiting, ready, why), StagedMessages::Claim::Refused);

    // Stand-ins whose texts do not come: a third is refused while the calls wait, and takes
    // the place of one whose call was let go.
    StagedMessages claims(2);
    EXPECT_EQ(claims.claim(1, "x", waiting, ready, why), StagedMessages::Claim::Waiting);
    EXPECT_EQ(claims.claim(2, "y", waiting, ready, why), StagedMessages::Claim::Waiting);
    EXPECT_EQ(claims.claim(3, "z", waiting, ready, why), StagedMessages::Claim::Refused);
    const std::set<std::uint64_t> gone = {1};
    EXPECT_EQ(claims.claim(
                  3, "z", [&](std::uint64_t id) { return !gone.contains(id); }, ready, why),
              StagedMessages::Claim::Waiting);
    EXPECT_EQ(claims.claims(), 2u);
    EXPECT_FALSE(claims.text_came("x", some_fd(), 1).has_value());  // its call went: kept as a text
    EXPECT_EQ(claims.text_came("z", some_fd(), 1)->id, 3u);
    EXPECT_EQ(claims.claim(4, "w", waiting, ready, why), StagedMessages::Claim::Waiting);
    EXPECT_EQ(claims.claim(5, "v", waiting, ready, why), StagedMessages::Claim::Refused);
    EXPECT_EQ(why, StagedMessages::kTooManyWaiting);
}

// A text the program will not read (over the bound): the call whose stand-in waits for it is
// given back to be refused with the reason, and a stand-in that comes later is refused at once.
TEST(StagedMessages, AStandInOfATextRefusedIsRefusedWithItsReason) {
    StagedMessages staged(4);
    const auto waiting = [](std::uint64_t) { return true; };
    std::optional<StagedMessages::Ready> ready;
    std::string why;
    EXPECT_EQ(staged.claim(7, "first", waiting, ready, why), StagedMessages::Claim::Waiting);
    auto refused = staged.text_refused("first", "too large");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->id, 7u);
    EXPECT_EQ(refused->why, "too large");
    EXPECT_EQ(staged.claims(), 0u);

    EXPECT_FALSE(staged.text_refused("later", "too large").has_value());
    EXPECT_EQ(staged.claim(8, "later", waiting, ready, why), StagedMessages::Claim::Refused);
    EXPECT_EQ(why, "too large");
    EXPECT_FALSE(ready.has_value());
}

}  // namespace
