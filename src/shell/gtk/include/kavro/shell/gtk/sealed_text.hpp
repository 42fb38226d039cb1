// A text handed from the program to its web process as a sealed memory file: the sender writes
// the text and a closing NUL, then seals the file against growing, shrinking and writing, so
// the reader maps exactly what was sent and nothing can change it while it is read. Header
// only: the web-process module uses it without the program's libraries.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace kavro::shell::gtk {

inline constexpr int kTextSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A sealed memory file holding `text` and a NUL; -1 when one cannot be made (no memory files,
// no room, too many open files). The caller owns the descriptor.
inline int seal_text(std::string_view text) {
    const int fd = memfd_create("kavro-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const auto fail = [fd] {
        close(fd);
        return -1;
    };
    if (ftruncate(fd, static_cast<off_t>(text.size() + 1)) != 0) return fail();
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0) return fail();
        done += static_cast<std::size_t>(n);
    }
    if (fcntl(fd, F_ADD_SEALS, kTextSeals) != 0) return fail();
    return fd;
}

// A read-only mapping of a sealed text of `size` bytes (its NUL not counted); empty when the
// descriptor is not a file sealed that way or not of that size.
class SealedTextView {
public:
    SealedTextView(int fd, std::size_t size) {
        struct stat st {};
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || (seals & kTextSeals) != kTextSeals || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::size_t>(st.st_size) != size + 1) {
            return;
        }
        void* map = mmap(nullptr, size + 1, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return;
        const char* text = static_cast<const char*>(map);
        if (text[size] != '\0') {
            munmap(map, size + 1);
            return;
        }
        data_ = text;
        size_ = size;
    }
    ~SealedTextView() {
        if (data_ != nullptr) munmap(const_cast<char*>(data_), size_ + 1);
    }
    SealedTextView(const SealedTextView&) = delete;
    SealedTextView& operator=(const SealedTextView&) = delete;

    bool valid() const { return data_ != nullptr; }
    // The text, followed by a NUL in memory.
    const char* c_str() const { return data_; }
    std::string_view text() const { return {data_, size_}; }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kavro::shell::gtk
