// Small file helpers for tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavro::testkit {

// The whole file ("" when it cannot be read).
inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `bytes` as the whole content of `p`, its missing folders made first.
inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The permission bits of `p` itself (a link is not followed); 0xFFFF when it does not exist.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// Things at a file's path that are no regular file of at most 1 MiB, each with the reason the
// program's file reader gives for it.
struct NotASmallFile {
    const char* what;
    const char* reason;
};
inline const std::vector<NotASmallFile>& not_small_files() {
    static const std::vector<NotASmallFile> kinds = {
        {"fifo", "它不是普通文件"},
        {"link to /dev/zero", "它是符号链接"},
        {"large", "文件过大 (超过 1 MiB)"},
    };
    return kinds;
}

// Puts `kind` at `p` (its missing folders made first): a FIFO, a link to /dev/zero, or
// `large_bytes` (more than 1 MiB) as the file's content. False when that cannot be made.
inline bool put_not_small_file(const NotASmallFile& kind, const std::filesystem::path& p,
                               const std::string& large_bytes) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    const std::string what = kind.what;
    if (what == "fifo") return ::mkfifo(p.c_str(), 0600) == 0;
    if (what == "large") {
        write_bytes(p, large_bytes);
        return std::filesystem::file_size(p, ec) > 1024 * 1024;
    }
    std::filesystem::create_symlink("/dev/zero", p, ec);
    return !ec;
}

}  // namespace kavro::testkit
