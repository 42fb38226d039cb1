/*
 * Writes the given module bytes into a new private folder under a parent folder and keeps that
 * folder alive as an owning object. Before making its own folder, create removes folders left by
 * earlier programs whose process no longer exists, using the process number carried in each folder
 * name. The folder object holds only its path: moving it hands the path over and empties the
 * source, and destroying or reassigning it deletes the module file and then the folder.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "kavro/shell/gtk/large_reply_protocol.hpp"
#include "kavro/shell/gtk/reply_module.hpp"

namespace kavro::shell::gtk {

extern const unsigned char kReplyModule[];
extern const std::size_t kReplyModuleSize;

std::string_view embedded_reply_module() { return {reinterpret_cast<const char*>(kReplyModule), kReplyModuleSize}; }

namespace {

constexpr std::string_view kFolderPrefix = "kavro-module-";

// Reads errno at the moment it is called, so it must run before anything else that can change
// errno.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folders that programs which ended without removing theirs (killed, crashed) left under
// `parent`: each name carries its program's process number; a folder of a process that is
// gone loses its module file and then itself. A folder of a running program stays.
void sweep_folders_of_ended_programs(const std::string& parent) {
    DIR* dir = opendir(parent.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir)) {
        const std::string_view name(e->d_name);
        if (!name.starts_with(kFolderPrefix)) continue;
        const std::string_view rest = name.substr(kFolderPrefix.size());
        const auto dash = rest.find('-');
        // A dash at position 0 means no process number precedes it.
        if (dash == 0 || dash == std::string_view::npos) continue;
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
        // The number must fill everything up to the dash, and this program's own folders are
        // skipped.
        if (ec != std::errc() || end != rest.data() + dash || pid <= 0 || pid == getpid()) continue;
        // Only ESRCH proves the process is gone; EPERM means it exists under another user, so its
        // folder is kept.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(dir), (std::string(name) + "/" + kReplyModuleFile).c_str(), 0);
        unlinkat(dirfd(dir), std::string(name).c_str(), AT_REMOVEDIR);
    }
    closedir(dir);
}

}  // namespace

Result<ReplyModuleFolder> ReplyModuleFolder::create(const std::string& parent, std::string_view bytes) {
    if (parent.empty()) return err("no runtime folder for the web-process module");
    sweep_folders_of_ended_programs(parent);
    // For parent "/tmp" and process 4321 this gives "/tmp/kavro-module-4321-XXXXXX", and mkdtemp
    // replaces the six X's.
    std::string templ = parent + "/" + std::string(kFolderPrefix) + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return err(failure("cannot make a folder in " + parent));
    // Every early return below destroys folder, which deletes whatever was made so far.
    ReplyModuleFolder folder{std::string(name.data())};  // removed again on any failure below
    const std::string file = folder.path_ + "/" + kReplyModuleFile;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(failure("cannot write " + file));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also counts as failure, so the loop cannot spin forever.
        if (n <= 0) {
            // The message is built before close, which may overwrite errno.
            const std::string why = failure("cannot write " + file);
            close(fd);
            return err(why);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fchmod(fd, 0500) != 0 || close(fd) != 0) return err(failure("cannot write " + file));
    return folder;
}

ReplyModuleFolder::ReplyModuleFolder(ReplyModuleFolder&& other) noexcept : path_(std::move(other.path_)) {
    // With an empty path, the moved-from object's destructor removes nothing.
    other.path_.clear();
}

ReplyModuleFolder& ReplyModuleFolder::operator=(ReplyModuleFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

ReplyModuleFolder::~ReplyModuleFolder() { remove(); }

void ReplyModuleFolder::remove() {
    if (path_.empty()) return;
    // Only what this folder was made with; the web processes keep their mapping of the file.
    unlink((path_ + "/" + kReplyModuleFile).c_str());
    rmdir(path_.c_str());
    path_.clear();
}

}  // namespace kavro::shell::gtk
