// bench/line_split.h — the load tools' line splitting: every complete line of a receive buffer is handed
// out in order and the unfinished rest stays in the buffer for the next read.
#pragma once
#include <string>
#include <string_view>

template <typename OnLine>
void take_lines(std::string& buffer, OnLine&& on_line) {
    size_t start = 0, lf;
    while ((lf = buffer.find('\n', start)) != std::string::npos) {
        on_line(std::string_view(buffer).substr(start, lf - start));
        start = lf + 1;
    }
    buffer.erase(0, start);
}
