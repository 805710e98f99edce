// Frame, Rect and text width.
#include "term/frame.hpp"

#include <algorithm>

#include "term/utf8.hpp"

namespace tessmoor::tui::term {

namespace utf8 {

// Decodes one code point at pos, which must be below text.size(). Every path moves pos forward by
// at least one byte, so loops that decode until the end always finish. A bad sequence costs one
// byte and yields kReplacement, and decoding resumes at the very next byte. For example, E2 82 AC
// starts with cp = 2 and becomes 0x82, then 0x20AC.
char32_t decode(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // Checked before the continuation bytes are read, so byte() stays inside the text. A lone E2
    // 82 at the end gives two replacements, one per byte.
    if (pos + static_cast<std::size_t>(len) > text.size()) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + static_cast<std::size_t>(i));
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 has the right bit pattern but decodes to 0, below the 0x80
    // a two-byte sequence must reach. Surrogates and values past 0x10FFFF are not characters
    // either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += static_cast<std::size_t>(len);
    return cp;
}

// The reverse of decode: 0x20AC is written as E2 82 AC. Code points that UTF-8 cannot carry are
// replaced first, so the output stays valid.
void append(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace utf8

namespace {

// A cell holds a base character and a few combining marks; more marks than this on one
// character are dropped rather than letting one cell grow without bound.
constexpr std::size_t kMaxSymbolBytes = 32;

const Cell kBlank{};

}  // namespace

// Columns 2 to 6 and 4 to 13 give l = 4 and r = 7, hence width 3. Areas that merely touch have r
// == l and come back with zero size, so loops over the result do not run.
Rect Rect::intersection(const Rect& other) const {
    const int l = std::max(x, other.x);
    const int t = std::max(y, other.y);
    const int r = std::min(right(), other.right());
    const int b = std::min(bottom(), other.bottom());
    if (r <= l || b <= t) return Rect{l, t, 0, 0};
    return Rect{l, t, r - l, b - t};
}

int text_width(std::string_view text) {
    int width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) width += char_width(utf8::decode(text, pos));
    return width;
}

// The cell count uses the clamped members, not the parameters, which relies on width_ and height_
// being declared before cells_.
Frame::Frame(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

// Cells are stored row by row. All outside positions share the one scratch cell, so a later
// outside call resets what an earlier reference points to.
Cell& Frame::at(int x, int y) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        scratch_ = Cell{};
        return scratch_;
    }
    return cells_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

const Cell& Frame::cell(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return kBlank;
    return cells_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

int Frame::set_string(int x, int y, std::string_view text, Style style, int max_width) {
    return put(x, y, text, style, max_width, false);
}

int Frame::set_string_patched(int x, int y, std::string_view text, Style style, int max_width) {
    return put(x, y, text, style, max_width, true);
}

// Shared body of both set_string forms; patch only decides how the style is combined. Columns left
// of the frame use up max_width but are not counted in the result.
int Frame::put(int x, int y, std::string_view text, Style style, int max_width, bool patch) {
    if (y < 0 || y >= height_ || max_width <= 0) return 0;
    // Computed in long long because x plus the default INT_MAX would overflow an int. With x = -2
    // and max_width 5 the limit is column 3.
    const long long limit = std::min<long long>(width_, static_cast<long long>(x) + max_width);
    long long col = x;
    Cell* last = nullptr;  // the cell the previous character went to, for combining marks
    int written = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = utf8::decode(text, pos);
        // Must come before the width is taken, so that the width belongs to the character actually
        // drawn.
        if (utf8::is_control(cp)) cp = utf8::kReplacement;
        const int w = char_width(cp);
        if (w == 0) {
            // 4 is the longest UTF-8 encoding of one code point, so the symbol cannot pass
            // kMaxSymbolBytes.
            if (last != nullptr && last->symbol.size() + 4 <= kMaxSymbolBytes) utf8::append(last->symbol, cp);
            continue;
        }
        // Ends the whole write, so a narrow character after a wide one that did not fit is not
        // pulled forward into the gap.
        if (col + w > limit) break;
        // A wide character at column -1 is skipped whole: column 0 keeps its content and writing
        // goes on at column 1. Clearing last also drops the marks of the skipped character.
        if (col < 0) {  // starts left of the frame: skip it
            col += w;
            last = nullptr;
            continue;
        }
        const int c = static_cast<int>(col);
        Cell& target = at(c, y);
        // Overwriting either half of a wide character leaves the other half as a blank.
        if (target.is_continuation() && c > 0) at(c - 1, y).symbol = " ";
        // A continuation just past the new character has lost its first half: a narrow character
        // written over the first half at column 3 blanks column 4.
        if (c + w < width_ && at(c + w, y).is_continuation()) at(c + w, y).symbol = " ";
        target.symbol.clear();
        utf8::append(target.symbol, cp);
        target.style = patch ? target.style.patched(style) : style;
        if (w == 2) {
            Cell& second = at(c + 1, y);
            // The empty symbol is what marks a continuation. The limit check above guarantees that
            // c + 1 is inside the frame.
            second.symbol.clear();
            second.style = patch ? second.style.patched(style) : style;
        }
        last = &target;
        col += w;
        written += w;
    }
    return written;
}

void Frame::patch_style(const Rect& area, Style style) {
    const Rect r = area.intersection(this->area());
    for (int y = r.top(); y < r.bottom(); ++y)
        for (int x = r.left(); x < r.right(); ++x) {
            Cell& c = at(x, y);
            c.style = c.style.patched(style);
        }
}

void Frame::clear(const Rect& area) {
    const Rect r = area.intersection(this->area());
    for (int y = r.top(); y < r.bottom(); ++y) {
        // A wide character whose second half is cleared keeps no orphan half on the left.
        if (r.left() > 0 && at(r.left(), y).is_continuation()) at(r.left() - 1, y).symbol = " ";
        if (r.right() < width_ && at(r.right(), y).is_continuation()) at(r.right(), y).symbol = " ";
        // Runs after both edge checks, because resetting the left column would erase the empty
        // symbol the first check looks for.
        for (int x = r.left(); x < r.right(); ++x) at(x, y) = Cell{};
    }
}

std::string Frame::row_text(int y) const {
    std::string out;
    if (y < 0 || y >= height_) return out;
    for (int x = 0; x < width_; ++x) out += cell(x, y).symbol;
    return out;
}

std::string Frame::text() const {
    std::string out;
    for (int y = 0; y < height_; ++y) {
        if (y > 0) out += '\n';
        out += row_text(y);
    }
    return out;
}

// scratch_ is left out, so stray writes outside the frame do not make two frames differ.
bool operator==(const Frame& a, const Frame& b) {
    return a.width_ == b.width_ && a.height_ == b.height_ && a.cells_ == b.cells_;
}

Frame without_colours(const Frame& frame) {
    Frame out = frame;
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            // The background is tested before it is reset below. Reverse is toggled rather than
            // set, so a cell already reversed on a coloured background ends up unreversed.
            Style& style = out.at(x, y).style;
            // Black is the background of the popups' fields as much as no background at all.
            if (style.bg != Color::Reset && style.bg != Color::Black) style.reverse = !style.reverse;
            style.fg = Color::Reset;
            style.bg = Color::Reset;
        }
    }
    return out;
}

}  // namespace tessmoor::tui::term
