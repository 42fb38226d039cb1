/*
 * Stages, checks and installs a downloaded program file beside the program. A process-wide set,
 * guarded by g_staged_mu, records each staged path from its creation until it is installed or
 * removed. remove_leftovers uses that set to skip this process's own files, and
 * discard_all_staged_files unlinks whatever is still in it at exit. StagedFile::create makes and
 * locks the file, write appends to it, map exposes the bytes for checking, and install renames it
 * over the target; the destructor or discard unlinks a file that was never installed.
 */
#include "kavro/shell/updater/install.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include "kavro/shell/updater/feed.hpp"

namespace kavro::shell::updater {

namespace {

// Shared by the mkostemp template in create and by is_staged_name, so the scan recognizes exactly
// the names that create makes.
constexpr std::string_view kStagedPrefix = ".kavro-update-";

// The staged files of this process that are not installed or removed yet.
std::mutex g_staged_mu;
// Entries are full paths built as folder_of(target) + "/" + name, the same form that
// remove_leftovers looks up; callers must hold g_staged_mu.
std::set<std::string>& staged_paths() {
    static auto* paths = new std::set<std::string>();  // used by exit hooks: never destroyed
    return *paths;
}

void forget_staged(const std::string& path) {
    std::lock_guard lock(g_staged_mu);
    staged_paths().erase(path);
}

// ".kavro-update-" and the six letters or digits of mkostemp.
bool is_staged_name(std::string_view name) {
    // The prefix has 14 characters, so a name must have exactly 20: ".kavro-update-a1B2c3" passes,
    // while ".kavro-update-a1B2c3.tmp" fails on its length.
    if (name.size() != kStagedPrefix.size() + 6 || name.substr(0, kStagedPrefix.size()) != kStagedPrefix) {
        return false;
    }
    for (char c : name.substr(kStagedPrefix.size())) {
        // Only ASCII letters and digits pass; a locale-dependent character class is not used.
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

// Formats an errno value as its message followed by its number, for example "... (os error 13)"
// for EACCES.
std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// "/usr/bin/app" gives "/usr/bin", "/app" gives "/", and a bare "app" gives ".", so a bare name is
// resolved against the working directory.
std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// An empty target or a folder that cannot be opened yields an empty list. Any check that fails on
// one entry skips only that entry.
std::vector<std::string> remove_leftovers(const std::string& target) {
    std::vector<std::string> removed;
    if (target.empty()) return removed;
    const std::string folder = folder_of(target);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return removed;
    const int dfd = ::dirfd(dir);
    std::lock_guard lock(g_staged_mu);  // no file of this process is being created meanwhile
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // This process's own staged files are skipped by their path, before any lock is tried.
        if (!is_staged_name(name) || staged_paths().count(folder + "/" + name) != 0) continue;
        struct stat st {};
        // The AT_SYMLINK_NOFOLLOW stat judges a symlink as itself, so it fails S_ISREG and is left
        // alone.
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        // O_NOFOLLOW refuses a symlink that has replaced the name since the stat, and O_NONBLOCK
        // keeps the open from waiting on a FIFO that has replaced it.
        const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        // After the lock is taken, the opened file's inode and device are compared with the
        // earlier fstatat, so the name is unlinked only while it still names the file that was
        // checked and locked.
        struct stat opened {};
        // A download that still runs holds the file's lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino &&
            opened.st_dev == st.st_dev && ::unlinkat(dfd, name.c_str(), 0) == 0) {
            // Only names that were actually unlinked are reported; the descriptor is closed either
            // way, which releases the lock.
            removed.push_back(name);
        }
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

// Run from the exit hook: it unlinks every recorded path, ignoring failures, then empties the set.
void discard_all_staged_files() {
    std::lock_guard lock(g_staged_mu);
    for (const auto& path : staged_paths()) ::unlink(path.c_str());
    staged_paths().clear();
}

// Compares the ELF identification and header against values fixed when this build was compiled. On
// an architecture not listed here, machine is EM_NONE, so only a file whose e_machine is EM_NONE
// would pass.
Status check_program_file(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
    constexpr unsigned machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned machine = EM_AARCH64;
#elif defined(__i386__)
    constexpr unsigned machine = EM_386;
#elif defined(__arm__)
    constexpr unsigned machine = EM_ARM;
#else
    constexpr unsigned machine = EM_NONE;
#endif
    // Word size and byte order come from the build itself, so a 32-bit build accepts only
    // ELFCLASS32 files.
    constexpr unsigned char word = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    constexpr unsigned char order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    const std::string refused = "更新包不是可在本机（" + platform_key() + "）运行的程序: ";
    using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
    // This size check keeps every fixed-offset read below in range, including bytes[EI_VERSION]
    // and the copy of the whole header.
    if (bytes.size() < sizeof(Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        return err(refused + "它不是 ELF 可执行文件");
    }
    if (bytes[EI_CLASS] != word || bytes[EI_DATA] != order || bytes[EI_VERSION] != EV_CURRENT) {
        return err(refused + "它是另一种字长或字节序的 ELF 文件");
    }
    Ehdr h;
    // Copied rather than cast, because the span carries no alignment guarantee for Ehdr.
    std::memcpy(&h, bytes.data(), sizeof(h));
    // ET_DYN is accepted so that position-independent executables pass.
    if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return err(refused + "它不是可执行的 ELF 文件");
    if (h.e_machine != machine) {
        return err(refused + "它是为另一种处理器架构（ELF 机器号 " + std::to_string(h.e_machine) + "）编译的");
    }
    return {};
}

// mkostemp replaces the X's and creates the file exclusively with mode 0600. Holding g_staged_mu
// from creation until the path is recorded means a concurrent remove_leftovers can never take the
// new file in between.
Result<StagedFile> StagedFile::create(const std::string& target) {
    if (target.empty()) return err("程序文件的路径未知");
    std::string tmpl = folder_of(target) + "/" + std::string(kStagedPrefix) + "XXXXXX";
    // mkostemp rewrites the template in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    std::lock_guard lock(g_staged_mu);
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first, because building the message may overwrite it.
        const int e = errno;
        return err("无法在程序所在的文件夹 " + folder_of(target) + " 中写入: " + os_text(e));
    }
    ::flock(fd, LOCK_EX | LOCK_NB);  // a new file: nobody else holds its lock
    staged_paths().insert(buf.data());
    return StagedFile(target, std::string(buf.data()), fd);
}

// The moved-from object is left with no descriptor, no mapping and installed_ set, so its
// destructor neither unlinks the file nor closes the descriptor that the new object now owns.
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

// Unmaps, then unlinks an uninstalled file and drops it from the set, then closes the descriptor,
// which also releases the flock. After install nothing is unlinked, but the descriptor is still
// closed here.
StagedFile::~StagedFile() {
    unmap();
    if (!installed_ && !path_.empty()) {
        ::unlink(path_.c_str());
        forget_staged(path_);
    }
    if (fd_ >= 0) ::close(fd_);
}

// Unlike the destructor, it leaves the descriptor open until destruction; setting installed_ makes
// a second discard, or the destructor, skip the unlink.
void StagedFile::discard() {
    unmap();
    if (!installed_ && !path_.empty()) {
        ::unlink(path_.c_str());
        forget_staged(path_);
    }
    installed_ = true;  // nothing left to remove
}

void StagedFile::unmap() {
    if (map_ != nullptr) ::munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
}

// Loops until every byte is written, retrying on EINTR and carrying on after short writes. size_
// counts only the bytes the kernel accepted, so after an error it gives the length of the partial
// file.
Status StagedFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            return err("无法写入更新包: " + os_text(e));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Any earlier mapping is dropped first, which invalidates a span from a previous call. An empty
// file returns an empty span, because mmap cannot map length zero.
Result<std::span<const std::uint8_t>> StagedFile::map() {
    unmap();
    if (size_ == 0) return std::span<const std::uint8_t>();
    // The mapped length is size_ as counted by write; the file's length is not read again.
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        return err("无法读取下载的更新包: " + os_text(e));
    }
    map_ = p;
    map_size_ = static_cast<std::size_t>(size_);
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), map_size_);
}

// The mode and the data are made durable with fchmod and fsync before the rename, so the target is
// only ever replaced by a complete file with the right mode. A failure before the rename leaves
// the target untouched and the staged file still owned by this object for removal.
Status StagedFile::install() {
    unmap();
    mode_t mode = 0755;
    struct stat st {};
    // Only the permission bits are copied; when stat fails, for example because the target is
    // gone, 0755 is used.
    if (::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
        const int e = errno;
        return err("无法安装更新: " + os_text(e));
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        return err("无法替换程序文件 " + target_ + ": " + os_text(e));
    }
    // Set as soon as the rename succeeds, so neither discard nor the destructor unlinks path_. A
    // failure of the folder sync below is ignored, and success is still reported.
    installed_ = true;
    forget_staged(path_);
    int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace kavro::shell::updater
