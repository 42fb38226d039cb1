#include "kavro/shell/updater/install.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kavro::shell::updater {

namespace {

std::string os_text(int e) {
    return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<StagedFile> StagedFile::create(const std::string& target) {
    if (target.empty()) return err("the program's path is unknown");
    std::string tmpl = folder_of(target) + "/.kavro-update-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return err("cannot write beside the program in " + folder_of(target) + ": " + os_text(e));
    }
    return StagedFile(target, std::string(buf.data()), fd);
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : target_(std::move(o.target_)),
      path_(std::move(o.path_)),
      fd_(o.fd_),
      size_(o.size_),
      map_(o.map_),
      map_size_(o.map_size_),
      installed_(o.installed_) {
    o.fd_ = -1;
    o.map_ = nullptr;
    o.installed_ = true;  // nothing left to remove
}

StagedFile::~StagedFile() {
    unmap();
    if (fd_ >= 0) ::close(fd_);
    if (!installed_ && !path_.empty()) ::unlink(path_.c_str());
}

void StagedFile::discard() {
    unmap();
    if (!installed_ && !path_.empty()) ::unlink(path_.c_str());
    installed_ = true;  // nothing left to remove
}

void StagedFile::unmap() {
    if (map_ != nullptr) ::munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
}

Status StagedFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            return err("cannot write the update: " + os_text(e));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<std::span<const std::uint8_t>> StagedFile::map() {
    unmap();
    if (size_ == 0) return std::span<const std::uint8_t>();
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        return err("cannot read the downloaded update: " + os_text(e));
    }
    map_ = p;
    map_size_ = static_cast<std::size_t>(size_);
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), map_size_);
}

Status StagedFile::install() {
    unmap();
    mode_t mode = 0755;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
        const int e = errno;
        return err("cannot install the update: " + os_text(e));
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        return err("cannot replace the program file " + target_ + ": " + os_text(e));
    }
    installed_ = true;
    int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace kavro::shell::updater
