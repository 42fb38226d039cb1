#include "kavro/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "kavro/common/utf8.hpp"

namespace kavro::platform {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

Error os_error(int errnum) { return err(os_error_text(errnum)); }

// mkostemp's suffix: six letters or digits.
bool is_temp_suffix(std::string_view s) {
    if (s.size() != 6) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// True when `entry` is the name of a temporary file of a write of `name`: `temp`'s lead, the
// name, its mark and six letters or digits.
bool is_temp_of(std::string_view entry, std::string_view name, TempName temp) {
    const std::size_t head = temp.lead.size() + name.size() + temp.mark.size();
    if (entry.size() != head + 6 || !entry.starts_with(temp.lead)) return false;
    entry.remove_prefix(temp.lead.size());
    if (!entry.starts_with(name) || entry.substr(name.size(), temp.mark.size()) != temp.mark) return false;
    return is_temp_suffix(entry.substr(name.size() + temp.mark.size()));
}

// Removes the temporary file `entry` of the folder `dfd` when it is one a write left behind: a
// regular file of this user (never through a link) whose writer is gone. A writer holds its
// file's lock from creating it to renaming it (write_file_atomic), and the lock goes with its
// process, so a live writer's file, in this process or another, is left alone.
void remove_if_abandoned(int dfd, const char* entry) {
    struct stat st {};
    if (::fstatat(dfd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_uid != ::geteuid()) return;
    const UniqueFd fd(::openat(dfd, entry, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return;
    // Held: its writer lives. Another failure: whether it does cannot be told, so it stays.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    (void)::unlinkat(dfd, entry, 0);
}

// Removes what earlier writes of the files `names` in `dir` left behind when their process
// ended between creating a temporary file and renaming it. Only these writers' names for these
// files go, so a shared folder (the user's configuration folder) keeps everything else.
template <class Names>
void remove_stale_temps(const std::string& dir, const Names& names, TempName temp) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        for (std::string_view name : names) {
            if (!is_temp_of(e->d_name, name, temp)) continue;
            remove_if_abandoned(dfd, e->d_name);
            break;
        }
    }
    ::closedir(d);
}

// A new temporary file for a write of `path` named by `temp`, locked for its writer
// (remove_if_abandoned), its name in `name`. -1 with errno on failure.
int open_locked_temp(const std::filesystem::path& path, TempName temp, std::vector<char>& name) {
    const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string tmpl = dir.string() + "/";
    tmpl += temp.lead;
    tmpl += path.filename().string();
    tmpl += temp.mark;
    tmpl += "XXXXXX";
    for (int attempt = 0; attempt < 8; ++attempt) {
        name.assign(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
        if (fd < 0) return -1;
        // A file system without locks: written unlocked (a cleaner then cannot lock it either).
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);  // a cleaner took it between its creation and the lock: it removes it
            continue;
        }
        struct stat mine {};
        struct stat named {};
        if (::fstat(fd, &mine) == 0 && ::lstat(name.data(), &named) == 0 && mine.st_ino == named.st_ino &&
            mine.st_dev == named.st_dev) {
            return fd;
        }
        ::close(fd);  // removed by a cleaner before the lock was taken
    }
    errno = EBUSY;
    return -1;
}

std::mutex& writers_lock() {
    static std::mutex mu;
    return mu;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path dir = path.parent_path();
    std::lock_guard lock(writers_lock());
    const std::string name_of_file = path.filename().string();
    remove_stale_temps(dir.empty() ? std::string(".") : dir.string(),
                       std::initializer_list<std::string_view>{name_of_file}, kWriteTemp);
    std::vector<char> name;
    const int fd = open_locked_temp(path, kWriteTemp, name);
    if (fd < 0) return os_error(errno);
    auto fail = [&](int e) -> Status {
        ::unlink(name.data());
        ::close(fd);
        return os_error(e);
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (!write_all(fd, bytes)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    // Renamed while still open, so that its lock holds until it has its real name; the bytes
    // are on disk already (fsync), so closing it afterwards cannot lose them.
    if (::rename(name.data(), path.c_str()) != 0) return fail(errno);
    ::close(fd);
    // Make the rename itself durable; a failure here does not undo the write.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<LockedTemp> make_locked_temp(const std::filesystem::path& path, TempName temp) {
    std::vector<char> name;
    const int fd = open_locked_temp(path, temp, name);
    if (fd < 0) return os_error(errno);
    return LockedTemp{UniqueFd(fd), std::string(name.data())};
}

void remove_interrupted_writes(const std::filesystem::path& dir, std::span<const std::string_view> names,
                               TempName temp) {
    std::lock_guard lock(writers_lock());
    remove_stale_temps(dir.string(), names, temp);
}

bool make_dirs(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !make_dirs(parent, mode)) return false;
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    return true;
}

bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Reads the rest of `fd` and closes it; more than `limit` bytes fail with `too_large`.
Result<std::string> read_and_close(int fd, std::uint64_t limit, const std::string& too_large) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return os_error(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {  // grew while being read
            ::close(fd);
            return err(too_large);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return os_error(errno);
    }
    auto read = read_and_close(fd, std::numeric_limits<std::uint64_t>::max(), "");
    if (!read) return err(read.error());
    return std::optional<std::string>(std::move(read.value()));
}

namespace {

// "1 MiB" for whole mebibytes, "32 字节" otherwise.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " 字节";
}

std::string too_large_text(std::uint64_t limit) { return "文件过大 (超过 " + size_text(limit) + ")"; }

}  // namespace

Result<RegularFile> open_regular_file(const std::filesystem::path& path, std::uint64_t limit, bool* missing) {
    if (missing != nullptr) *missing = false;
    // Never through a link, never waiting on a pipe or device, never more than a real file of
    // the program holds: a FIFO or a link to /dev/zero at the path must not hang or exhaust it.
    RegularFile file;
    file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.fd) {
        if (errno == ELOOP) return err("它是符号链接");
        if (errno == ENOENT && missing != nullptr) *missing = true;
        return os_error(errno);
    }
    if (::fstat(file.fd.get(), &file.st) != 0) return os_error(errno);
    if (S_ISDIR(file.st.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(file.st.st_mode)) return err("它不是普通文件");
    if (static_cast<std::uint64_t>(file.st.st_size) > limit) return err(too_large_text(limit));
    return file;
}

Result<std::string> read_regular_file(RegularFile file, std::uint64_t limit) {
    return read_and_close(file.fd.release(), limit, too_large_text(limit));
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto file = open_regular_file(path, kMaxTextFileBytes);
    if (!file) return std::move(file).take_error();
    auto read = read_regular_file(std::move(*file), kMaxTextFileBytes);
    if (!read) return read;
    if (!is_valid_utf8(read.value())) return err("stream did not contain valid UTF-8");
    return read;
}

Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return {};
}

}  // namespace kavro::platform
