/*
 * Checks how a URL scheme handler is registered for the desktop: the quoting of a program path for
 * an Exec line, the text of the desktop entry, the edit of the default-handler key in a
 * mimeapps.list text, and the whole registration run against a temporary home. The text functions
 * are checked on fixed pairs of input and output. register_url_scheme is checked through the files
 * it leaves under the fixture's root, in its data/applications and config folders. The home lookup
 * without $HOME and the error when a folder cannot be made close the file.
 */
#include "kavro/platform/scheme_registration.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kavro/testkit/temp_home.hpp"

namespace fs = std::filesystem;
using namespace kavro::platform;
using kavro::testkit::read_bytes;

namespace {

// Each pair is a path and the text expected for Exec, written as C++ literals. Worked for the path
// /a"b: Exec quoting gives /a\"b, the key-file escape doubles its backslash to /a\\"b, and the
// whole is wrapped in quotes. The literal then shows each of those two backslashes doubled again
// by C++.
TEST(DesktopExecQuote, QuotesAndEscapesByTheDesktopEntryRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/kavro", "\"/usr/bin/kavro\""},
        {"/opt/my apps/kavro", "\"/opt/my apps/kavro\""},
        // '"', '`', '$' and '\' take a backslash inside the quotes; the key-file string
        // escape then doubles every backslash.
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a`b", "\"/a\\\\`b\""},
        {"/a$HOME", "\"/a\\\\$HOME\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        // '%' would start a field code.
        {"/100%/kavro", "\"/100%%/kavro\""},
        {"/a;b&c|d", "\"/a;b&c|d\""},
        {"/衡川/kavro", "\"/衡川/kavro\""},
        {"/a\nb", "\"/a\\nb\""},
    };
    // The input is streamed on failure, so a failing case names itself.
    for (const auto& [in, out] : cases) EXPECT_EQ(desktop_exec_quote(in), out) << in;
}

// Each key is searched for with the newlines around it, so it must stand as a whole line, while
// the order of the lines is not checked; %u is the field code that hands the opened URL to the
// program.
TEST(DesktopEntry, NamesTheProgramAndTheScheme) {
    const std::string text = desktop_entry_text("衡川凯沃", "/opt/k avro/kavro", "kavro");
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/k avro/kavro\" %u\n"), std::string::npos);
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/kavro;\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=衡川凯沃\n"), std::string::npos);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
}

// set_default_handler works on text alone: given the file's content, the MIME type and the entry's
// id, it returns the new content.
TEST(MimeappsList, EditsOnlyOurKey) {
    const std::string mime = "x-scheme-handler/kavro";
    const std::string id = "app.desktop";
    struct Case {
        std::string before;
        std::string after;
    };
    // The cases run from an empty file, through an existing group and a stale value, to other
    // groups, a missing group (appended after a blank line), a repeated key and a key that only
    // shares a prefix with this one.
    const Case cases[] = {
        {"", "[Default Applications]\nx-scheme-handler/kavro=app.desktop;\n"},
        {"[Default Applications]\ntext/html=firefox.desktop\n",
         "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/kavro=app.desktop;\n"},
        {"[Default Applications]\nx-scheme-handler/kavro=old.desktop;\ntext/html=firefox.desktop\n",
         "[Default Applications]\nx-scheme-handler/kavro=app.desktop;\ntext/html=firefox.desktop\n"},
        // Other groups, comments and blank lines stay; the key goes at the end of its group.
        {"# mine\n[Added Associations]\nx-scheme-handler/kavro=other.desktop;\n\n[Default Applications]\n"
         "text/html=firefox.desktop\n\n[Removed Associations]\nimage/png=gimp.desktop\n",
         "# mine\n[Added Associations]\nx-scheme-handler/kavro=other.desktop;\n\n[Default Applications]\n"
         "text/html=firefox.desktop\nx-scheme-handler/kavro=app.desktop;\n\n[Removed Associations]\nimage/png=gimp.desktop\n"},
        {"[Added Associations]\nimage/png=gimp.desktop\n",
         "[Added Associations]\nimage/png=gimp.desktop\n\n[Default Applications]\nx-scheme-handler/kavro=app.desktop;\n"},
        // A repeated key would shadow ours: only one stays.
        {"[Default Applications]\nx-scheme-handler/kavro = a.desktop\nx-scheme-handler/kavro=b.desktop\n",
         "[Default Applications]\nx-scheme-handler/kavro=app.desktop;\n"},
        // A similar key is another key.
        {"[Default Applications]\nx-scheme-handler/kavro-app=x.desktop\n",
         "[Default Applications]\nx-scheme-handler/kavro-app=x.desktop\nx-scheme-handler/kavro=app.desktop;\n"},
    };
    // The second pass feeds each expected result back in, so every result must be a fixed point of
    // the edit.
    for (const auto& c : cases) EXPECT_EQ(set_default_handler(c.before, mime, id), c.after) << c.before;
    // Applying it twice changes nothing more.
    for (const auto& c : cases) EXPECT_EQ(set_default_handler(c.after, mime, id), c.after) << c.after;
}

// home_ is declared before root_, and members are initialised in that order, so root_ reads the
// root of an already built home; swapping the two would read it before construction.
class SchemeRegistration : public ::testing::Test {
  protected:
    kavro::testkit::TempHome home_;
    const fs::path root_ = home_.root();
};

TEST_F(SchemeRegistration, WritesTheEntryAndKeepsTheUsersOtherHandlers) {
    fs::create_directories(root_ / "config");
    { std::ofstream(root_ / "config/mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n"; }
    // The narrow mode set here lets the check below tell a mode carried over from the old file
    // from the mode a freshly made file would get.
    chmod((root_ / "config/mimeapps.list").c_str(), 0600);
    ASSERT_TRUE(register_url_scheme("kavro", "cn.example.kavro", "衡川凯沃", "/opt/kavro/kavro").ok());
    // The desktop file is named by the id with .desktop added and sits in the data folder's
    // applications folder, which here lies under the temporary root.
    const std::string entry = read_bytes(root_ / "data/applications/cn.example.kavro.desktop");
    EXPECT_NE(entry.find("Exec=\"/opt/kavro/kavro\" %u\n"), std::string::npos);
    EXPECT_EQ(read_bytes(root_ / "config/mimeapps.list"),
              "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/kavro=cn.example.kavro.desktop;\n");
    struct stat st {};
    ASSERT_EQ(stat((root_ / "config/mimeapps.list").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's mode is kept

    // Every start rewrites the entry: a moved program is picked up.
    ASSERT_TRUE(register_url_scheme("kavro", "cn.example.kavro", "衡川凯沃", "/new place/kavro").ok());
    // The second run with a new path must replace the Exec line, not keep the first one.
    EXPECT_NE(read_bytes(root_ / "data/applications/cn.example.kavro.desktop").find("Exec=\"/new place/kavro\" %u\n"),
              std::string::npos);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(root_ / "config")) EXPECT_EQ(e.path().filename(), "mimeapps.list");
}

// A write killed between its temporary file and the rename leaves ".{name}.tmp-XXXXXX" beside
// the file; the next registration removes it and keeps the user's other files.
TEST_F(SchemeRegistration, RemovesTheLeftoversOfAKilledWrite) {
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "data/applications");
    // Both names have the .{name}.tmp- prefix with six characters after it, one beside each file
    // the registration writes; the .keep file shares the leading dot and the name but not that
    // shape, so it must survive.
    const fs::path leftovers[] = {root_ / "config/.mimeapps.list.tmp-Ab12cD",
                                  root_ / "data/applications/.cn.example.kavro.desktop.tmp-xY9z8w"};
    for (const auto& p : leftovers) std::ofstream(p) << "[Default Applications]\n";
    { std::ofstream(root_ / "config/.mimeapps.list.keep") << "mine"; }
    ASSERT_TRUE(register_url_scheme("kavro", "cn.example.kavro", "n", "/opt/kavro/kavro").ok());
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(root_ / "config/.mimeapps.list.keep"));
}

// With no $HOME (a service manager's start, say) the folders come from the password database,
// as the data folder's do.
TEST_F(SchemeRegistration, FindsTheHomeInThePasswordDatabaseWithoutHome) {
    // All three variables go, so both lookups must fall past the XDG variables and $HOME to the
    // password database.
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    auto data = user_data_home();
    auto config = user_config_home();
    // The expected folders are built from the same database entry of the real user.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    ASSERT_TRUE(data.ok()) << data.error();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(data.value(), fs::path(pw->pw_dir) / ".local/share");
    EXPECT_EQ(config.value(), fs::path(pw->pw_dir) / ".config");
}

TEST_F(SchemeRegistration, FailsWhenTheFolderCannotBeMade) {
    fs::create_directories(root_);
    { std::ofstream(root_ / "data") << "a file where the folder should be"; }
    auto s = register_url_scheme("kavro", "cn.example.kavro", "n", "/opt/kavro");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("cannot create"), std::string::npos);
}

}  // namespace
