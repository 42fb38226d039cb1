// The install of a verified program file: the new bytes are written to a private file beside
// the program (same folder, named ".kavro-update-XXXXXX"), checked, given the program's mode,
// synced and renamed over it. Until that rename nothing touches the program; a staged file
// that is not installed is removed. While a staged file is open it holds an flock of its own,
// so that the removal of leftovers (files of a process that ended mid-way) never takes the
// file of a running download.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/result.hpp"

namespace kavro::shell::updater {

// Removes the staged files beside `target` that nobody writes any more: regular files of this
// user named ".kavro-update-" and six letters or digits, whose lock can be taken. Returns the
// names removed.
std::vector<std::string> remove_leftovers(const std::string& target);

// Removes every staged file of this process that is not installed (the process is ending).
void discard_all_staged_files();

// A program file this machine can run: an ELF executable (or position-independent executable)
// of this build's word size, byte order and processor architecture.
Status check_program_file(std::span<const std::uint8_t> bytes);

class StagedFile {
  public:
    // Creates the private file (0600, close-on-exec) in the folder of `target`.
    static Result<StagedFile> create(const std::string& target);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();  // removes the file unless it was installed

    // Appends bytes (any thread, one writer at a time).
    Status write(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    const std::string& path() const { return path_; }

    // The written bytes, mapped read-only from the open file (empty span for an empty file).
    // Valid until the file is installed or dropped.
    Result<std::span<const std::uint8_t>> map();

    // Gives the file the mode of the target (a target that is gone: 0755), syncs it and
    // renames it over the target, then syncs the folder.
    Status install();

    // Removes the file now (a no-op once installed), whoever still holds this object.
    void discard();

  private:
    StagedFile(std::string target, std::string path, int fd)
        : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
    void unmap();

    std::string target_;
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    bool installed_ = false;
};

}  // namespace kavro::shell::updater
