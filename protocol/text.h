// protocol/text.h — small tests on text that lines, names and stored records share.
#pragma once
#include <string>
#include <string_view>

// True when `text` begins with `prefix` (an empty prefix begins everything).
inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// True when `text` holds an ASCII control byte (below 0x20, or DEL): such a byte would break the line or
// the record it is written into.
inline bool has_control_byte(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}
