// transfer/receiving.h — the receiving side: recording offers, checking and collecting chunks, and saving
// a completed file under Downloads/ (handle_file_offer and handle_incoming_file_chunk are declared in
// transfer/registry.h; both run on the relay receive thread).
//
// Everything in a received offer or chunk comes from the peer: names are reduced to a safe base name,
// counts and indexes are checked against the size the user accepted before anything is allocated, and a
// file is written only when all of it arrived intact, never over an existing file or through a link.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "transfer/registry.h"

constexpr const char* DOWNLOAD_FOLDER = "Downloads";  // relative to the working directory

// Where an accepted download of a file key stands: not accepted (or done), arriving, or accepted but quiet
// for DOWNLOAD_STALLED_AFTER (its sender left mid-upload). A new offer of an arriving file is declined.
enum class DownloadState { None, Arriving, Stalled };
DownloadState download_state(const std::string& file_key, std::chrono::steady_clock::time_point now)
    EXCLUDES(pending_file_mutex);

// The name a file announced by a peer is saved under: the last path element ("/" and "\" both count as
// separators) of the announced name without its invisible characters (without_invisible_characters:
// a right-to-left override would otherwise show "\u202Etxt.exe" as "exe.txt"). nullopt when nothing safe
// is left: empty, ".", "..", longer than 255 bytes, or a control character anywhere in the announced name.
std::optional<std::string> received_file_base_name(const std::string& announced);

// The n-th name tried for a base name: n 0 is the name itself, then stem + "(" + n + ")" + extension,
// so photo.png gives photo(1).png, photo(2).png, ... A copy that would pass 255 bytes has its stem cut
// (never inside a UTF-8 sequence) so the extension stays; an extension that leaves no room is cut as well.
std::string numbered_file_name(const std::string& base_name, unsigned n);

// An accepted offer of 0 bytes has no chunk to wait for (a chunk cannot carry empty data, so no sender
// sends one): the empty file is saved at once, as the last chunk of a longer file would save it, and the
// sender hears that it was saved when its client understands the report.
void receive_empty_file(const std::string& sender, const std::string& file_name);

// Writes parts, in order, into a new file in folder (created if missing) under the first free numbered
// name of base_name. The file is created exclusively and never through a symbolic link; a failed write
// leaves no file behind. On success returns true and sets saved_path to folder + "/" + the name used;
// otherwise sets error to why.
bool save_received_file(const std::string& folder, const std::string& base_name, const std::vector<std::string>& parts,
                        std::string& saved_path, std::string& error);
