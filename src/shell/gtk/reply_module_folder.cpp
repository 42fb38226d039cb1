#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kavro/shell/gtk/large_reply_protocol.hpp"
#include "kavro/shell/gtk/reply_module.hpp"

namespace kavro::shell::gtk {

extern const unsigned char kReplyModule[];
extern const std::size_t kReplyModuleSize;

std::string_view embedded_reply_module() {
    return {reinterpret_cast<const char*>(kReplyModule), kReplyModuleSize};
}

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<ReplyModuleFolder> ReplyModuleFolder::create(const std::string& parent, std::string_view bytes) {
    if (parent.empty()) return err("no runtime folder for the web-process module");
    std::string templ = parent + "/kavro-module-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return err(failure("cannot make a folder in " + parent));
    ReplyModuleFolder folder{std::string(name.data())};  // removed again on any failure below
    const std::string file = folder.path_ + "/" + kReplyModuleFile;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(failure("cannot write " + file));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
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
