// storage/conversation_export.cpp — exporting a conversation from its chat log as text or HTML (see the header).
#include "storage/conversation_export.h"
#include "storage/texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "storage/chat_log.h"

namespace {

// Cap on the bytes of the peer's part of an export file name; longer parts are cut back to a
// character boundary.
constexpr std::size_t kMaxNameBytes = 100;
// How many names are tried in a folder: the plain name, then "name (2)" up to "name (1000)".
constexpr int kMaxNameTries = 1000;

const char* extension_of(ExportFormat format) { return format == ExportFormat::Html ? ".html" : ".txt"; }

std::string heading(const std::string& peer) { return "Conversation with " + peer; }

// "name.ext" -> "name (n).ext"
std::string numbered_name(const std::string& name, int n) {
    // The last dot splits stem and extension, so "conversation-with-bob.txt" with n = 3 gives
    // "conversation-with-bob (3).txt", and a name without a dot gets the number at its end.
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    return stem + " (" + std::to_string(n) + ")" + ext;
}

}  // namespace

// Escapes the five characters that matter in HTML text and attribute values; every other byte,
// newlines and UTF-8 included, is copied unchanged.
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Keeps ASCII letters, digits, '-', '_' and every byte from 0x80 up (so UTF-8 names survive) and
// turns any other byte into '_': "al.ice/x" gives "conversation-with-al_ice_x.txt".
std::string export_file_name(const std::string& peer, ExportFormat format) {
    std::string safe;
    for (unsigned char c : peer) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c >= 0x80;
        safe += plain ? static_cast<char>(c) : '_';
    }
    if (safe.size() > kMaxNameBytes) {
        std::size_t cut = kMaxNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        safe.resize(cut);
    }
    // An empty peer, or one cut to nothing, still gives a usable name.
    if (safe.empty()) safe = "_";
    return "conversation-with-" + safe + extension_of(format);
}

// A line holding newlines continues indented by four spaces, so each logged line starts at column
// 0: "a\nb" becomes "a\n    b\n".
std::string format_export_text(const std::string& peer, const std::vector<std::string>& lines) {
    std::string out = heading(peer) + "\n\n";
    for (const std::string& line : lines) {
        for (char c : line) {
            out += c;
            if (c == '\n') out += "    ";
        }
        out += '\n';
    }
    return out;
}

// The Content-Security-Policy allows nothing but inline style, so no script runs and nothing is
// loaded from outside; pre-wrap keeps a line's newlines and spacing.
std::string format_export_html(const std::string& peer, const std::vector<std::string>& lines) {
    std::string out =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
        "<title>" + html_escape(heading(peer)) + "</title>\n"
        "<style>body{background:#001a00;color:#33ff33;font-family:monospace}"
        "p{margin:0 0 .3em;white-space:pre-wrap;overflow-wrap:anywhere}</style>\n"
        "</head>\n<body>\n<h1>" + html_escape(heading(peer)) + "</h1>\n";
    for (const std::string& line : lines) out += "<p>" + html_escape(line) + "</p>\n";
    out += "</body>\n</html>\n";
    return out;
}

std::string write_new_export_file(const std::string& folder, const std::string& name, const std::string& content,
                                  std::string& error) {
    for (int n = 1; n <= kMaxNameTries; ++n) {
        const std::string path = folder + "/" + (n == 1 ? name : numbered_name(name, n));
        // O_EXCL: a file (or a link planted under the name) is never written through or replaced.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A taken name moves on to the next number; any other open error ends the export at once.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            error = texts::storage::export_not_written(path, std::strerror(errno));
            return "";
        }
        // errno is cleared first so that a write failure which sets no errno is reported as "short
        // write".
        errno = 0;
        bool ok = write_all(fd, content);
        std::string why = ok ? "" : (errno != 0 ? std::strerror(errno) : "short write");
        // A close error counts only if the write succeeded, so the first reason is the one
        // reported.
        if (close(fd) != 0 && ok) {
            ok = false;
            why = std::strerror(errno);
        }
        if (ok) return path;
        unlink(path.c_str());  // half a conversation is not an export
        error = texts::storage::export_not_written(path, why);
        return "";
    }
    // Reached only when all kMaxNameTries names already exist.
    error = texts::storage::export_not_written(folder + "/" + name, "too many files of that name");
    return "";
}

// The folder is checked before the log is read; NotRead and WrongHeader write no file, while
// Damaged still exports what opened and adds a note.
ExportOutcome export_conversation(const std::string& peer, const std::string& folder, ExportFormat format) {
    ExportOutcome outcome;
    struct stat st {};
    if (folder.empty()) {
        outcome.message = texts::storage::EXPORT_NO_FOLDER;
        return outcome;
    }
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        outcome.message = texts::storage::export_not_a_folder(folder);
        return outcome;
    }
    std::vector<std::string> lines;
    const ChatLogReplay read = replay_chat_log(peer, [&lines](const std::string& line) { lines.push_back(line); });
    if (read == ChatLogReplay::NotRead) {
        outcome.message = texts::storage::export_no_log(peer);
        return outcome;
    }
    if (read == ChatLogReplay::WrongHeader) {
        outcome.message = texts::storage::export_log_does_not_open(peer);
        return outcome;
    }
    const std::string name = export_file_name(peer, format);
    const std::string content =
        format == ExportFormat::Html ? format_export_html(peer, lines) : format_export_text(peer, lines);
    std::string error;
    outcome.path = write_new_export_file(folder, name, content, error);
    if (outcome.path.empty()) {
        outcome.message = error;
        return outcome;
    }
    outcome.ok = true;
    outcome.message = texts::storage::exported(peer, outcome.path, lines.size());
    // The path differs from the plain name only when a numbered name had to be used.
    if (outcome.path != folder + "/" + name) outcome.message += texts::storage::export_name_taken(name);
    if (read == ChatLogReplay::Damaged) outcome.message += texts::storage::EXPORT_DAMAGED;
    return outcome;
}
