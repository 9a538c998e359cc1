// Column alignment of start-up reports: names are padded to a width counted in characters, so a
// Chinese user name of four characters takes four columns of the width, not twelve bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace taloran_app {

// The number of characters of a UTF-8 text (every byte that does not continue a sequence starts one).
inline std::size_t char_length(std::string_view text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// `text` filled on the right with blanks to `width` characters; a longer text is returned whole.
inline std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    if (std::size_t n = char_length(text); n < width) out.append(width - n, ' ');
    return out;
}

}  // namespace taloran_app
