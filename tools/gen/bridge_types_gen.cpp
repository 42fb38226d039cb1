// Writes the page's record and argument types:
//     bridge_types_gen <out.ts>
// (the build writes the committed ui/src/bridge/nativeTypes.ts). A file that holds the text
// already is left untouched, so the interface's build is not run again for nothing.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "bridge_types.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bridge_types_gen <out.ts>\n";
        return 1;
    }
    std::string text;
    try {
        text = kavro::gen::bridge_types_text();
    } catch (const std::exception& e) {
        std::cerr << "bridge_types_gen: " << e.what() << "\n";
        return 1;
    }
    {
        std::ifstream in(argv[1], std::ios::binary);
        const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in && old == text) return 0;
    }
    // Written beside it and renamed over it: a build of another folder reading the file meanwhile
    // sees the old text or the new one, never a part.
    const std::filesystem::path path(argv[1]);
    const std::filesystem::path part = path.string() + ".part-" + std::to_string(::getpid());
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    std::error_code ec;
    if (out) std::filesystem::rename(part, path, ec);
    if (!out || ec) {
        std::filesystem::remove(part, ec);
        std::cerr << "bridge_types_gen: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
