/*
 * Resolves the per-user data directory: XDG_DATA_HOME if absolute, else HOME or the password
 * entry's home plus ".local/share", with the identifier appended and "." as the last fallback.
 * ensure_app_data_dir creates it with mode 0700 and tightens an existing directory the user owns.
 */
#include "kavro/platform/app_data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavro/build_settings.hpp"
#include "kavro/platform/files.hpp"
#include "xdg_paths.hpp"

namespace kavro::platform {

namespace detail {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // Empty or relative values are ignored, as the XDG base directory rules require.
    if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = absolute_env("HOME")) return h;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf can give -1 when there is no limit, so 16384 bytes is used instead.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
    if (auto base = absolute_env("XDG_DATA_HOME")) return base;
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> config_home() {
    if (auto base = absolute_env("XDG_CONFIG_HOME")) return base;
    if (auto home = home_dir()) return *home / ".config";
    return std::nullopt;
}

}  // namespace detail

std::optional<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
    // An empty identifier would otherwise name the shared base directory itself.
    if (identifier.empty()) return std::nullopt;
    if (auto base = detail::data_home()) return *base / std::string(identifier);
    return std::nullopt;
}

std::filesystem::path app_data_dir() {
    if (auto dir = resolve_app_data_dir(settings::kIdentifier)) return *dir;
    return std::filesystem::path(".");
}

bool make_private_dirs(const std::filesystem::path& dir) { return make_dirs(dir, 0700); }

std::filesystem::path ensure_app_data_dir() {
    auto dir = app_data_dir();
    // The "." fallback is never created or chmodded.
    if (dir == std::filesystem::path(".")) return dir;
    if (make_private_dirs(dir)) {
        struct stat st {};
        // Only an existing directory owned by the current user with any group or other bits is
        // tightened; for example 0755 becomes 0700.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
            (st.st_mode & 077) != 0) {
            (void)::chmod(dir.c_str(), 0700);
        }
    }
    return dir;
}

}  // namespace kavro::platform
