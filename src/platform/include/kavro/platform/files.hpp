// Whole-file reads and writes of the program's small local files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/common/unique_fd.hpp"

namespace kavro::platform {

// The operating system's text for an errno value: "Permission denied (os error 13)".
std::string os_error_text(int errnum);

// Writes all of `bytes` to `fd`, a short write continued where it stopped. False on failure,
// errno then the failing write's.
bool write_all(int fd, std::string_view bytes);

// How the temporary files of a file are named in its folder: `lead`, the file's name, `mark`,
// then mkostemp's six letters or digits (".ai_config.json.tmp-a1B2c3").
struct TempName {
    std::string_view lead;
    std::string_view mark;
};

// The temporary files of write_file_atomic.
inline constexpr TempName kWriteTemp{".", ".tmp-"};

// A new temporary file for a write of `path` (in its folder, named by `temp`), created with
// mode 0600 and locked (flock) by this process until it is closed, so that a cleaner
// (remove_interrupted_writes) tells a live write from one that a kill cut short. Error: the
// operating system's text (os_error_text).
struct LockedTemp {
    UniqueFd fd;
    std::string path;
};
Result<LockedTemp> make_locked_temp(const std::filesystem::path& path, TempName temp = kWriteTemp);

// Writes `bytes` as the whole new content of `path`: a temporary file in the same folder
// (make_locked_temp, then given `mode`), written, synced, then renamed over `path`, so a reader
// never meets a half-written file and a crash leaves the old content. The folder is synced
// after the rename. The temporary file stays locked until it has its real name. Temporary files
// of `path` left by a write that was killed before its rename are removed first
// (remove_interrupted_writes). Writes within the process are serialised. Error: the operating
// system's text (os_error_text).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Removes from `dir` the temporary files (named by `temp`) that writes of the files `names`
// (file names in `dir`) left when their process ended before they were done: regular files of
// this user, not through a link, that no live writer holds (make_locked_temp's lock). Nothing
// else is touched; failures are ignored.
void remove_interrupted_writes(const std::filesystem::path& dir, std::span<const std::string_view> names,
                               TempName temp = kWriteTemp);

// True when the metadata of `path` can be read (stat, following symbolic links).
bool metadata_readable(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each new folder with `mode` (less the umask).
// Returns false on failure (errno set). An existing folder is left as it is.
bool make_dirs(const std::filesystem::path& dir, mode_t mode);

// The whole file as bytes; nullopt when it does not exist. Error: the operating system's text.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// The largest file read_text_file reads.
inline constexpr std::uint64_t kMaxTextFileBytes = 1024 * 1024;

// A file opened by open_regular_file, with its metadata at opening.
struct RegularFile {
    UniqueFd fd;
    struct stat st {};
};

// The hardened open of a small local file: not through a symbolic link, without waiting (a
// FIFO or device is refused, not read), a regular file only, at most `limit` bytes by its size.
// Errors: the operating system's text (a folder gives "Is a directory (os error 21)"; no file
// gives ENOENT's, and sets `*missing` when given), "它是符号链接", "它不是普通文件", or
// "文件过大 (超过 {limit})" (the limit as "1 MiB", or in bytes as "32 字节").
Result<RegularFile> open_regular_file(const std::filesystem::path& path, std::uint64_t limit, bool* missing = nullptr);

// The whole content of a file open_regular_file opened; a file that grew past `limit` since
// fails with "文件过大 (超过 {limit})".
Result<std::string> read_regular_file(RegularFile file, std::uint64_t limit);

// Reads the whole file as UTF-8 text: a regular file, not through a symbolic link, opened
// without waiting (a FIFO or device is refused, not read), at most kMaxTextFileBytes.
// Errors: the operating system's text (a folder gives "Is a directory (os error 21)"),
// "它是符号链接", "它不是普通文件", "文件过大 (超过 1 MiB)", or
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// Removes the file at `path` (never a folder: a folder fails with the OS's text).
Status remove_file(const std::filesystem::path& path);

}  // namespace kavro::platform
