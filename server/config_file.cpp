// server/config_file.cpp — reads the configuration file into command-line options.
#include "server/config_file.h"

#include <fstream>
#include <sstream>

namespace brindle::server {

namespace {

constexpr size_t CONFIG_FILE_MAX = 64 * 1024;

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

bool valid_key(const std::string& key) {
    if (key.empty() || key[0] == '-') return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

bool parse_config_text(const std::string& text, const std::string& origin, std::vector<std::string>& out,
                       std::string& error) {
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::string where = origin + ":" + std::to_string(number) + ": ";
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = where + "expected key = value";
            return false;
        }
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        // A file that names another file (or asks for help) would make reading order matter: refuse it.
        if (!valid_key(key) || key == "config" || key == "help") {
            error = where + "\"" + key + "\" is not an option";
            return false;
        }
        if (value.empty()) {
            error = where + key + " needs a value";
            return false;
        }
        out.push_back("--" + key);
        out.push_back(value);
    }
    return true;
}

bool expand_config_options(const std::vector<std::string>& args, std::vector<std::string>& out, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") {
            out.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) {
            error = "--config needs a file";
            return false;
        }
        const std::string& path = args[++i];
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            error = path + ": cannot be read";
            return false;
        }
        std::string text(CONFIG_FILE_MAX + 1, '\0');
        file.read(&text[0], static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(file.gcount()));
        if (text.size() > CONFIG_FILE_MAX) {
            error = path + ": larger than 64 KiB";
            return false;
        }
        if (!parse_config_text(text, path, out, error)) return false;
    }
    return true;
}

}  // namespace brindle::server
