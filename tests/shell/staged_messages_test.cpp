// The page's large messages waiting for their other half: the text from the web-process module
// and the stand-in from the bridge, in either order; a few of each wait, the oldest text going
// first, and a stand-in of a call let go no longer holds a place.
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

    // The text first: kept, then handed to the call that names it.
    EXPECT_FALSE(staged.text_came("t1", some_fd(), 10).has_value());
    EXPECT_EQ(staged.claim(5, "t1", waiting, ready), StagedMessages::Claim::Ready);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->id, 5u);
    EXPECT_EQ(ready->size, 10u);
    EXPECT_TRUE(ready->fd);

    // The stand-in first: the call waits, and the text goes to it when it comes.
    ready.reset();
    EXPECT_EQ(staged.claim(6, "t2", waiting, ready), StagedMessages::Claim::Waiting);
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
    // Texts nobody names: the oldest goes when a third comes.
    for (const char* t : {"a", "b", "c"}) staged.text_came(t, some_fd(), 1);
    EXPECT_EQ(staged.texts(), 2u);
    const auto waiting = [](std::uint64_t) { return true; };
    EXPECT_EQ(staged.claim(1, "a", waiting, ready), StagedMessages::Claim::Waiting);
    EXPECT_EQ(staged.claim(2, "b", waiting, ready), StagedMessages::Claim::Ready);

    // Stand-ins whose texts do not come: a third is refused while the calls wait, and takes
    // the place of one whose call was let go.
    StagedMessages claims(2);
    EXPECT_EQ(claims.claim(1, "x", waiting, ready), StagedMessages::Claim::Waiting);
    EXPECT_EQ(claims.claim(2, "y", waiting, ready), StagedMessages::Claim::Waiting);
    EXPECT_EQ(claims.claim(3, "z", waiting, ready), StagedMessages::Claim::Refused);
    const std::set<std::uint64_t> gone = {1};
    EXPECT_EQ(claims.claim(
                  3, "z", [&](std::uint64_t id) { return !gone.contains(id); }, ready),
              StagedMessages::Claim::Waiting);
    EXPECT_EQ(claims.claims(), 2u);
    EXPECT_FALSE(claims.text_came("x", some_fd(), 1).has_value());  // its call went: kept as a text
    EXPECT_EQ(claims.text_came("z", some_fd(), 1)->id, 3u);
}

}  // namespace
