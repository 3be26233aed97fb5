/*
 * Builds the banner as one string by folding a 20-row pixel table into ten text lines, so that
 * each character cell shows two pixels stacked. Each letter is looked up in the palette and
 * written as a 24-bit colour escape before a half-block glyph. Nothing is printed here and no
 * terminal check is made; the caller receives the escapes in any case.
 */
#include "frontend/StartBanner.hpp"

#include <array>

namespace fennock::frontend {
namespace {

struct Rgb {
    int r, g, b;
};

// Drawn by frontend/tools/make-banner.py: 'a'..'z' index the palette, '.' is transparent.
constexpr std::array<Rgb, 26> kPalette{{
    {196, 120, 52},  {176, 98, 40},   {156, 80, 32},   {134, 64, 26},  {250, 200, 180},
    {238, 178, 160}, {222, 156, 140}, {204, 134, 122}, {240, 176, 96}, {232, 160, 80},
    {222, 146, 68},  {210, 132, 58},  {196, 118, 50},  {180, 104, 44}, {255, 248, 236},
    {246, 236, 220}, {236, 222, 204}, {224, 208, 188}, {34, 26, 22},   {52, 40, 32},
    {74, 56, 42},    {255, 255, 255}, {210, 220, 230}, {20, 16, 14},   {48, 36, 30},
    {70, 54, 44},
}};

// clang-format off
constexpr std::array<const char*, 20> kPixels{
    "................................",
    "..dd.......................dd...",
    "..ddc.....................cdd...",
    "..deccc.................ccced...",
    "...fffcb...............bcfff....",
    "...ffffbbb...........bbbffff....",
    "...dgggggbammmmmmmmmabgggggd....",
    "...dggggggamlllllllmaggggggd....",
    "...dhhhhbmmlllkkklllmmbhhhhd....",
    "...dhccmmlllkkkkkkklllmmcchd....",
    "...dcnnmmlsvkjjjjjkwslmmnncd....",
    ".....nnmmlttjjiiijjttlmmnn......",
    ".....nnmmluujjiiijjuulmmnn......",
    ".......nmmlkoooooooklmmn........",
    "........nmmlooooooolmmn.........",
    ".........nmpppppppppmn..........",
    "..........nqqqqqqqqqn...........",
    "............qqxxxqq.............",
    ".............ryyyr..............",
    "...............z................",
};
// clang-format on

void appendColour(std::string& out, const char* layer, const Rgb& c) {
    // The layer is "38" for the glyph's own colour or "48" for the cell behind it.
    out += "\x1b[";
    out += layer;
    out +=
        ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) + "m";
}

// Null means transparent. Neither indexes nor letters are checked: 'd' gives index 3, {134, 64,
// 26}.
const Rgb* pixel(int row, int column) {
    char p = kPixels[static_cast<std::size_t>(row)][column];
    return p == '.' ? nullptr : &kPalette[static_cast<std::size_t>(p - 'a')];
}

}  // namespace

std::string startBanner() {
    constexpr const char* kLowerHalf = "\u2584";
    constexpr const char* kUpperHalf = "\u2580";
    std::string out(32, ' ');
    out += '\n';
    // Stepping by two needs an even row count; the last pass reads rows 18 and 19.
    for (int row = 0; row < 20; row += 2) {
        std::string line;
        for (int column = 0; column < 32; ++column) {
            const Rgb* top = pixel(row, column);
            const Rgb* bottom = pixel(row + 1, column);
            if (top == nullptr && bottom == nullptr) {
                line += ' ';
                continue;
            }
            // One glyph carries two colours: the background fills the upper half, the foreground
            // draws the lower. With one pixel missing, only a foreground is set, so the other half
            // keeps the terminal's background.
            if (top != nullptr && bottom != nullptr) {
                appendColour(line, "48", *top);
                appendColour(line, "38", *bottom);
                line += kLowerHalf;
            } else if (bottom != nullptr) {
                appendColour(line, "38", *bottom);
                line += kLowerHalf;
            } else {
                appendColour(line, "38", *top);
                line += kUpperHalf;
            }
            // Without this reset, a background colour would run on into the blanks that follow.
            line += "\x1b[0m";
        }
        out += line + '\n';
    }
    out += std::string(12, ' ') + '\n';
    return out;
}

}  // namespace fennock::frontend
