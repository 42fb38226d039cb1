// Draws the 32x32 window icon and writes it as a PAM image (RGB_ALPHA, 8 bits per channel):
//     draw_icon <out.pam>
// The committed icons/32x32.pam was made with it; the build reads that file, so the icon can
// also be retouched in any editor that writes PAM.
//
// Motif: a rounded square in #0f6e56 with transparent corners, a page in #e1f5ee with a darker
// left edge in #085041 and three light green text lines, and over the page's lower right
// corner a circular badge in #d85a30 with a pale check mark. Edges are anti-aliased by 8x8
// supersampling.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct Rgb {
    double r, g, b;
};

constexpr Rgb hex(std::uint32_t v) { return {double((v >> 16) & 0xff), double((v >> 8) & 0xff), double(v & 0xff)}; }

constexpr Rgb kSquare = hex(0x0f6e56);
constexpr Rgb kPage = hex(0xe1f5ee);
constexpr Rgb kPageEdge = hex(0x085041);
constexpr Rgb kLines = hex(0x9fe1cb);
constexpr Rgb kBadge = hex(0xd85a30);
constexpr Rgb kCheck = hex(0xfdf3ec);

bool in_rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    double cx = std::clamp(x, x0 + r, x1 - r);
    double cy = std::clamp(y, y0 + r, y1 - r);
    double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

double dist_to_segment(double px, double py, double ax, double ay, double bx, double by) {
    double vx = bx - ax, vy = by - ay;
    double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
    return std::sqrt(dx * dx + dy * dy);
}

// The colour at a sample point, or nothing where the icon is transparent.
std::optional<Rgb> sample(double x, double y) {
    if (!in_rounded_rect(x, y, 0.5, 0.5, 31.5, 31.5, 7.0)) return std::nullopt;
    Rgb c = kSquare;
    // the page
    if (in_rounded_rect(x, y, 7.5, 5.5, 22.5, 26.0, 1.2)) {
        c = x < 10.0 ? kPageEdge : kPage;
        for (double ly : {10.0, 14.0, 18.0}) {
            double right = ly == 18.0 ? 16.5 : 20.0;
            if (x >= 12.0 && x <= right && y >= ly && y <= ly + 1.6) c = kLines;
        }
    }
    // the badge with its ring in the square's colour, so it stands off the page
    double bx = 22.5, by = 22.5;
    double d = std::hypot(x - bx, y - by);
    if (d <= 7.6) c = kSquare;
    if (d <= 6.4) {
        c = kBadge;
        double t =
            std::min(dist_to_segment(x, y, 19.3, 22.6, 21.6, 25.0), dist_to_segment(x, y, 21.6, 25.0, 25.8, 20.2));
        if (t <= 0.95) c = kCheck;
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: draw_icon <out.pam>\n";
        return 2;
    }
    constexpr int kSize = 32, kSub = 8;
    std::string pixels;
    for (int py = 0; py < kSize; ++py) {
        for (int px = 0; px < kSize; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSub; ++sy) {
                for (int sx = 0; sx < kSub; ++sx) {
                    auto c = sample(px + (sx + 0.5) / kSub, py + (sy + 0.5) / kSub);
                    if (!c) continue;
                    r += c->r;
                    g += c->g;
                    b += c->b;
                    a += 1;
                }
            }
            auto ch = [](double v) { return char(std::clamp(int(std::lround(v)), 0, 255)); };
            if (a == 0) {
                pixels.append(4, '\0');
            } else {
                pixels += ch(r / a);
                pixels += ch(g / a);
                pixels += ch(b / a);
                pixels += ch(255.0 * a / (kSub * kSub));
            }
        }
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << "P7\nWIDTH 32\nHEIGHT 32\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" << pixels;
    if (!out) {
        std::cerr << "draw_icon: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
