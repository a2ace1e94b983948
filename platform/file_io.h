// platform/file_io.h — writing to a file descriptor without losing a short write.
#pragma once
#include <string>

// Writes all bytes to `fd`, retrying after a short write or an interrupted call. False on any other
// failure (errno says why), after an unknown number of bytes went out.
bool write_all(int fd, const std::string& bytes);

// Replaces the file at `path` with `bytes` so that a crash at any moment leaves either the old file or the
// new one, owner-only (0600): writes a fresh temporary file beside it (O_EXCL, O_NOFOLLOW), fsyncs it,
// renames it over `path` and fsyncs the folder. False with `error` ("what: why") when any step fails; the
// temporary file is removed then and `path` keeps its old contents.
bool write_file_atomically(const std::string& path, const std::string& bytes, std::string& error);
