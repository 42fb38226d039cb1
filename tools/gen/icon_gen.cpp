// Turns the 32x32 RGBA window icon (a PAM image, TUPLTYPE RGB_ALPHA, MAXVAL 255) into constant
// data of the program:
//     icon_gen <in.pam> <out.cpp>
// Anything but a 32x32 RGBA image with 4,096 bytes of pixels fails the build.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "icon_gen: " << text << "\n";
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: icon_gen <in.pam> <out.cpp>");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) fail(std::string("cannot read ") + argv[1]);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const std::string end_marker = "ENDHDR\n";
    auto end = data.find(end_marker);
    if (data.rfind("P7\n", 0) != 0 || end == std::string::npos) fail("not a PAM image (P7 ... ENDHDR)");
    std::map<std::string, std::string> header;
    std::istringstream lines(data.substr(3, end - 3));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto sp = line.find(' ');
        if (sp == std::string::npos) fail("bad header line: " + line);
        header[line.substr(0, sp)] = line.substr(sp + 1);
    }
    if (header["WIDTH"] != "32" || header["HEIGHT"] != "32") fail("the window icon must be 32x32");
    if (header["DEPTH"] != "4" || header["MAXVAL"] != "255" || header["TUPLTYPE"] != "RGB_ALPHA")
        fail("the window icon must be RGB_ALPHA with 8 bits per channel");
    std::string pixels = data.substr(end + end_marker.size());
    if (pixels.size() != 4096) fail("expected 4096 bytes of pixels, found " + std::to_string(pixels.size()));

    std::ostringstream out;
    out << "// Generated from " << argv[1] << " by icon_gen; do not edit.\n"
        << "#include \"kavro/context/context.hpp\"\n\n"
        << "namespace kavro::context {\nnamespace {\n\n"
        << "alignas(4) constexpr std::uint8_t kMainWindowIcon[4096] = {";
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (i % 16 == 0) out << "\n   ";
        char buf[8];
        std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(pixels[i]));
        out << buf;
    }
    out << "\n};\n\n}  // namespace\n\n"
        << "const WindowIcon& main_window_icon() {\n"
        << "    static const WindowIcon icon{std::span<const std::uint8_t>(kMainWindowIcon), 32, "
           "32};\n"
        << "    return icon;\n}\n\n}  // namespace kavro::context\n";

    std::ofstream o(argv[2], std::ios::binary);
    o << out.str();
    if (!o) fail(std::string("cannot write ") + argv[2]);
    return 0;
}
