// storage/conversation_export.h — "Export conversation": a peer's whole conversation, read from its chat log
// through the same replay that shows history (replay_chat_log), written as plain text or HTML to a folder the
// user chose. The peer's words are outside input: HTML escapes every byte that could make markup, the file
// name built from the peer's name holds no path separator or "..", and an existing file is never replaced.
//
// Main thread (the log is read and the file written before the call returns). No GUI calls.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

enum class ExportFormat { PlainText, Html };

// Text safe inside HTML elements and quoted attributes: & < > " ' become entities.
std::string html_escape(const std::string& text);
// "conversation-with-" + the peer's name with every byte other than ASCII letters, digits, '-', '_' and
// UTF-8 beyond ASCII made '_' (at most 100 bytes of it, cut between characters) + ".txt" or ".html".
std::string export_file_name(const std::string& peer, ExportFormat format);

// The plain-text layout: a heading, a blank line, then one display line per line; a line break inside a
// message continues on an indented line, so nothing a peer wrote can start a line that looks like another
// message.
std::string format_export_text(const std::string& peer, const std::vector<std::string>& lines);
// A whole HTML page with every line escaped, one element per line; its Content-Security-Policy allows no
// script, frame, image or fetch, whatever the page holds.
std::string format_export_html(const std::string& peer, const std::vector<std::string>& lines);

// Creates `name` in `folder` (owner-only, never following a link, never replacing a file): when the name is
// taken, "name (2).ext", "name (3).ext" ... Returns the path written, or "" with `error` set.
std::string write_new_export_file(const std::string& folder, const std::string& name, const std::string& content,
                                  std::string& error);

struct ExportOutcome {
    bool ok = false;
    std::string path;     // the file written
    std::string message;  // what to tell the user (without "[SYSTEM]: ")
};
// Reads the peer's whole log under the current key and writes it to `folder`. Needs the log key (the caller
// asks for the log password first).
ExportOutcome export_conversation(const std::string& peer, const std::string& folder, ExportFormat format);
