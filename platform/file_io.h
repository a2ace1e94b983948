// platform/file_io.h — writing to a file descriptor without losing a short write.
#pragma once
#include <string>

// Writes all bytes to `fd`, retrying after a short write or an interrupted call. False on any other
// failure (errno says why), after an unknown number of bytes went out.
bool write_all(int fd, const std::string& bytes);
