// A text handed between the program and its web process as a sealed memory file (a large
// answer one way, a large message of the page the other): the sender writes the text and a
// closing NUL, then seals the file against growing, shrinking and writing, so the reader maps
// exactly what was sent and nothing can change it while it is read. Header only: the
// web-process module uses it without the program's libraries.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace kavro::shell::gtk {

inline constexpr int kTextSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A memory file written from its start, piece by piece, and then sealed with a closing NUL.
class SealedTextWriter {
  public:
    SealedTextWriter() : fd_(memfd_create("kavro-text", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {}
    ~SealedTextWriter() {
        if (fd_ >= 0) close(fd_);
    }
    SealedTextWriter(const SealedTextWriter&) = delete;
    SealedTextWriter& operator=(const SealedTextWriter&) = delete;

    // False once a piece could not be written (no memory files, no room); the writer then
    // writes nothing more.
    bool append(std::string_view piece) {
        std::size_t done = 0;
        while (fd_ >= 0 && done < piece.size()) {
            const ssize_t n = pwrite(fd_, piece.data() + done, piece.size() - done, static_cast<off_t>(size_ + done));
            if (n <= 0)
                fail();
            else
                done += static_cast<std::size_t>(n);
        }
        size_ += done;
        return fd_ >= 0;
    }
    // The bytes written so far (the NUL not counted).
    std::size_t size() const { return size_; }
    // The file with its NUL, sealed, the caller's from now on; -1 when it could not be made.
    int seal() {
        if (!append(std::string_view("\0", 1))) return -1;
        --size_;
        if (fcntl(fd_, F_ADD_SEALS, kTextSeals) != 0) fail();
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    void fail() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_;
    std::size_t size_ = 0;
};

// A sealed memory file holding the pieces one after the other and a NUL; -1 when one cannot
// be made (no memory files, no room, too many open files). The caller owns the descriptor.
inline int seal_text(std::initializer_list<std::string_view> pieces) {
    SealedTextWriter w;
    for (std::string_view p : pieces) {
        if (!w.append(p)) return -1;
    }
    return w.seal();
}

inline int seal_text(std::string_view text) { return seal_text({text}); }

// A read-only mapping of a sealed text of `size` bytes (its NUL not counted); empty when the
// descriptor is not a file sealed that way or not of that size. With `populate`, every page is
// read in as it is mapped.
class SealedTextView {
  public:
    SealedTextView(int fd, std::size_t size, bool populate = true) {
        struct stat st {};
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || (seals & kTextSeals) != kTextSeals || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::size_t>(st.st_size) != size + 1) {
            return;
        }
        // Every page at once: a large text is read whole, and faulting its pages in one by one
        // on one thread costs more than the read.
        void* map = mmap(nullptr, size + 1, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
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
