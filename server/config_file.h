// server/config_file.h — the server's configuration file: the command line's options, one per line.
//
//   # comment
//   data = /var/lib/brindlewhisper
//   https-port = 443
//
// A key is a long option without its dashes; its value runs to the end of the line (blanks around it
// trimmed). `--config FILE` on the command line reads such a file; options given on the command line
// after it win, because the file's lines are put where --config stood and the parser keeps the last
// value. So the file and the command line cannot drift apart: there is one option parser.
#pragma once
#include <string>
#include <vector>

namespace brindle::server {

// The arguments with every "--config FILE" replaced by the file's options ("--key", "value" pairs).
// False with `error` naming file and line for an unreadable file or a malformed line.
bool expand_config_options(const std::vector<std::string>& args, std::vector<std::string>& out, std::string& error);

// The options of one file's text; `origin` names it in errors ("server.conf:3: ...").
bool parse_config_text(const std::string& text, const std::string& origin, std::vector<std::string>& out,
                       std::string& error);

}  // namespace brindle::server
