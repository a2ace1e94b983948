// tests/unit/include_direction_test.cpp — includes point down the layers, never up or across.
//
// The client's folders are layers, bottom to top: protocol, crypto, platform, storage, store, relay, transfer,
// web, crt, games, app. A file may include its own folder and any folder below it. The server is beside the
// client, not above it: it may include protocol/ and server/ only, and no client folder may include it.
// An upward call goes through a listener that main installs, never through an include.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLayers = {"protocol", "crypto", "platform", "storage", "store", "relay",
                                          "transfer", "web",      "crt",      "games",    "app"};

// The folder a path starts with ("relay/keys.h" -> "relay"); empty for a path without one.
std::string top_folder(const std::string& path) {
    const std::size_t slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int layer_rank(const std::string& folder) {
    auto it = std::find(kLayers.begin(), kLayers.end(), folder);
    return it == kLayers.end() ? -1 : static_cast<int>(it - kLayers.begin());
}

// True when a file in folder `from` may include `target` (a quoted include path). Paths without a folder
// (generated headers such as build_config.h) and folders outside the client and server are not ruled here.
bool include_allowed(const std::string& from, const std::string& target) {
    const std::string to = top_folder(target);
    if (to.empty() || to == from) return true;
    if (from == "server") return to == "protocol";
    if (to == "server") return false;
    const int from_rank = layer_rank(from);
    const int to_rank = layer_rank(to);
    if (from_rank < 0 || to_rank < 0) return true;
    return to_rank < from_rank;
}

struct Include {
    std::string file;    // relative to the source root, e.g. "relay/connection.cpp"
    int line;            // 1-based
    std::string target;  // the quoted path
};

// Every `#include "…"` of one file, with its line number.
std::vector<Include> quoted_includes(const fs::path& root, const std::string& file) {
    std::vector<Include> out;
    std::ifstream in(root / file);
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        std::size_t i = text.find_first_not_of(" \t");
        if (i == std::string::npos || text[i] != '#') continue;
        i = text.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || text.compare(i, 7, "include") != 0) continue;
        const std::size_t open = text.find('"', i + 7);
        if (open == std::string::npos) continue;
        const std::size_t close = text.find('"', open + 1);
        if (close == std::string::npos) continue;
        out.push_back({file, number, text.substr(open + 1, close - open - 1)});
    }
    return out;
}

// The sources (.h, .cpp) directly in each ruled folder, sorted, as paths relative to the root.
std::vector<std::string> ruled_sources(const fs::path& root) {
    std::vector<std::string> folders = kLayers;
    folders.push_back("server");
    std::vector<std::string> files;
    for (const std::string& folder : folders) {
        if (!fs::is_directory(root / folder)) continue;
        for (const auto& entry : fs::directory_iterator(root / folder)) {
            const std::string name = entry.path().filename().string();
            const bool source = name.size() > 2 && (name.substr(name.size() - 2) == ".h" ||
                                                     (name.size() > 4 && name.substr(name.size() - 4) == ".cpp"));
            if (entry.is_regular_file() && source) files.push_back(folder + "/" + name);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(IncludeDirection, RuleAllowsDownAndOwnFolderOnly) {
    struct Case {
        const char* from;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"app", "relay/connection.h", true},        // down
        {"app", "app/shell.h", true},               // own folder
        {"relay", "store/sessions.h", true},        // down
        {"protocol", "platform/wake.h", false},     // the bottom includes nothing of ours
        {"store", "app/event_pump.h", false},       // up
        {"relay", "crt/audio.h", false},            // up
        {"relay", "transfer/registry.h", false},    // up by one
        {"web", "web/responses.h", true},           // own folder
        {"platform", "build_config.h", true},       // generated, no folder
        {"server", "protocol/lines.h", true},       // the server shares the protocol
        {"server", "relay/keys.h", false},          // across: the client's relay
        {"server", "storage/chat_log.h", false},    // across
        {"relay", "server/relay_lines.h", false},   // across: the server
        {"protocol", "server/relay_lines.h", false},
        {"crypto", "protocol/base64.h", true},      // the ratchet sits just above the protocol
        {"crypto", "platform/file_io.h", false},    // and below everything else
        {"relay", "crypto/ratchet.h", true},
        {"server", "crypto/ratchet.h", false},      // the server never holds session keys
    };
    for (const Case& c : cases)
        EXPECT_EQ(include_allowed(c.from, c.target), c.allowed) << c.from << " includes " << c.target;
}

TEST(IncludeDirection, ScannerFindsQuotedIncludesWithTheirLines) {
    const fs::path dir = fs::temp_directory_path() / ("include_direction_" + std::to_string(::getpid()));
    fs::create_directories(dir / "relay");
    {
        std::ofstream out(dir / "relay" / "a.cpp");
        out << "// #include \"app/not_an_include.h\" in a comment\n"
               "#include \"relay/a.h\"\n"
               "\n"
               "#include <string>\n"
               "  #  include \"crt/audio.h\"  // indented, spaced\n";
    }
    const std::vector<Include> found = quoted_includes(dir, "relay/a.cpp");
    fs::remove_all(dir);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].line, 2);
    EXPECT_EQ(found[0].target, "relay/a.h");
    EXPECT_EQ(found[1].line, 5);
    EXPECT_EQ(found[1].target, "crt/audio.h");
}

TEST(IncludeDirection, NoSourceIncludesUpOrAcross) {
    const fs::path root = BRINDLE_SOURCE_DIR;
    const std::vector<std::string> files = ruled_sources(root);
    ASSERT_FALSE(files.empty()) << "no sources under " << root;
    std::string offenders;
    for (const std::string& file : files) {
        for (const Include& inc : quoted_includes(root, file)) {
            if (include_allowed(top_folder(file), inc.target)) continue;
            offenders += inc.file + ":" + std::to_string(inc.line) + ": #include \"" + inc.target + "\"\n";
        }
    }
    EXPECT_TRUE(offenders.empty()) << "includes that point up or across the layers ("
                                   << "protocol < crypto < platform < storage < store < relay < transfer < web < crt < "
                                   << "games < app; server: protocol only):\n"
                                   << offenders;
}

}  // namespace
