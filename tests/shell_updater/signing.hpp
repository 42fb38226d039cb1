// Keys and signatures made by Debian's minisign in a private folder, for the updater tests.
#pragma once

#include <elf.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "kavro/shell/updater/feed.hpp"
#include "kavro/testkit/files.hpp"

namespace kavro::testing {

using kavro::testkit::read_bytes;

inline void write_all(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// A program file for this machine (or, with another `machine`, for another one): an ELF
// header of this build's word size and byte order, then random bytes up to `size`.
inline std::string elf_program(std::size_t size, unsigned seed, std::uint16_t machine = 0,
                               std::uint16_t type = ET_DYN) {
    std::string s = random_bytes(size < sizeof(Elf64_Ehdr) ? sizeof(Elf64_Ehdr) : size, seed);
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = type;
#if defined(__x86_64__)
    h.e_machine = machine != 0 ? machine : EM_X86_64;
#elif defined(__aarch64__)
    h.e_machine = machine != 0 ? machine : EM_AARCH64;
#endif
    h.e_version = EV_CURRENT;
    std::memcpy(s.data(), &h, sizeof(h));
    return s;
}

// base64 of a text, as the build setting holds the public-key file.
inline std::string base64(const std::string& in) {
    std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kavro-updater-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A minisign key pair without a password, made in `dir` under `name`.
struct MinisignKey {
    std::filesystem::path pub, sec;

    static MinisignKey make(const std::filesystem::path& dir, const std::string& name) {
        MinisignKey k{dir / (name + ".pub"), dir / (name + ".key")};
        run("'" KAVRO_MINISIGN_PATH "' -G -f -W -p '" + k.pub.string() + "' -s '" + k.sec.string() + "'");
        return k;
    }
    std::string public_file() const { return read_bytes(pub); }
    std::string setting() const { return base64(public_file()); }

    // The signature file's text for `file`; legacy: Ed25519 over the file itself.
    // The trusted comment is the publisher's: "kavro {version} {platform}".
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted = "kavro 0.3.0 " + shell::updater::platform_key()) const {
        auto sig = file.string() + ".minisig";
        run("'" KAVRO_MINISIGN_PATH "' -S " + std::string(legacy ? "-l " : "") + "-s '" + sec.string() + "' -m '" +
            file.string() + "' -x '" + sig + "' -t '" + trusted + "'");
        return read_bytes(sig);
    }

    static void run(const std::string& cmd) {
        if (std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
            throw std::runtime_error("command failed: " + cmd);
        }
    }
};

}  // namespace kavro::testing
