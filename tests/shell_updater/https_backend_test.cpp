// The updater over https against the local backend: the feed without the loopback allowance
// of test builds, and the package behind a redirect, which is followed to https only.
#include <gtest/gtest.h>

#include "kavro/http/client.hpp"
#include "kavro/shell/updater/updater.hpp"
#include "kavro/testkit/backend.hpp"
#include "signing.hpp"
#include "test_server.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell::updater;
using kavro::testkit::Backend;

// The public path of the kavro-updates bucket, where both the feed and the package are stored.
constexpr const char* kBucketPath = "/storage/v1/object/public/kavro-updates/";

}  // namespace

TEST(UpdaterOverHttps, FeedAndRedirectedPackage) {
    Backend& b = Backend::get();
    b.reset();
    // The client trusts the backend's CA file; the override installs it as the shared client for
    // this test's scope.
    auto client =
        std::make_shared<http::Client>(http::TrustStore{false, kavro::testing::read_bytes(b.ca_file()), false});
    http::SharedClientOverride use(client, client);

    kavro::testing::TempDir dir;
    auto key = kavro::testing::MinisignKey::make(dir.path(), "k");
    const std::string package = kavro::testing::elf_program(300000, 5);
    kavro::testing::write_all(dir.path() / "pkg", package);
    b.put_storage_object("kavro-updates", "kavro-0.3.0", package, "application/octet-stream");
    const std::string target = b.https_url() + kBucketPath + "kavro-0.3.0";

    struct Case {
        const char* name;
        std::string location;  // where /moved/kavro sends the package download
        bool installs;
    };
    const Case cases[] = {
        {"https to https", target, true},
        {"https to plain http", b.http_url() + kBucketPath + "kavro-0.3.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.clear_faults();
        b.clear_log();
        // Makes /moved/kavro answer 302 toward the case's location, and the manifest points the
        // package there.
        b.add_fault(Json{{"path", "/moved/kavro"}, {"status", 302}, {"headers", {{"Location", c.location}}}});
        OrderedJson manifest = {{"version", "0.3.0"}, {"platforms", OrderedJson::object()}};
        manifest["platforms"][platform_key()] = {{"url", b.https_url() + "/moved/kavro"},
                                                 {"signature", key.sign(dir.path() / "pkg")}};
        b.put_storage_object("kavro-updates", "latest.json", manifest.dump());

        // No loopback allowance: the feed is fetched over https only.
        UpdaterSettings s{b.https_url() + kBucketPath + "latest.json", key.setting(), "0.2.13", false, {}};
        auto offer = kavro::testing::run(check_feed(s));
        ASSERT_TRUE(offer) << offer.error();
        ASSERT_TRUE(offer->has_value());

        const auto program = dir.path() / "kavro";
        // Rewritten each case, so the refused redirect can be checked against "old".
        kavro::testing::write_all(program, "old");
        std::uint64_t received = 0;
        Status done = kavro::testing::run(download_and_install(s, **offer, program.string(), [&](const OrderedJson& m) {
            if (m["event"] == "Progress") {
                received += m["data"]["chunkLength"].get<std::uint64_t>();
            }
        }));
        if (c.installs) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(received, package.size());
            EXPECT_EQ(kavro::testing::read_bytes(program), package);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), "更新包的重定向地址必须使用 https，已拒绝重定向到 " + c.location) << done.error();
            EXPECT_EQ(kavro::testing::read_bytes(program), "old");
            // The plain-http target was never requested, so the redirect was refused before it was
            // followed. The log is cleared per case, so the https case's request does not count.
            EXPECT_TRUE(b.request_log("/storage/v1/object/public/kavro-updates/kavro-0.3.0").empty());
        }
    }
}
