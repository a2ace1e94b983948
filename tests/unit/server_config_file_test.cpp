// tests/unit/server_config_file_test.cpp — the configuration file becomes the command line's options.
#include <gtest/gtest.h>

#include "server/config_file.h"

using namespace brindle::server;

namespace {

TEST(ServerConfigFile, LinesBecomeOptionsOrNameTheirFault) {
    using Args = std::vector<std::string>;
    struct Case {
        std::string text;
        Args options;       // when accepted
        // An empty error marks a case as accepted. Only then are its options compared.
        std::string error;  // when refused ("" = accepted)
    } cases[] = {
        {"", {}, ""},
        {"# only a comment\n\n   \n", {}, ""},
        {"data = /var/lib/brindlewhisper\n", {"--data", "/var/lib/brindlewhisper"}, ""},
        {"  https-port=443  \r\nbind =127.0.0.1", {"--https-port", "443", "--bind", "127.0.0.1"}, ""},
        {"tls-cert = /etc/ssl/a b.pem\n", {"--tls-cert", "/etc/ssl/a b.pem"}, ""},  // blanks inside a value stay
        {"data = /x = y\n", {"--data", "/x = y"}, ""},                                // the first '=' splits
        {"data /var/lib\n", {}, "t.conf:1: expected key = value"},
        {"# ok\nrelay-port =\n", {}, "t.conf:2: relay-port needs a value"},
        {"= 5\n", {}, "t.conf:1: \"\" is not an option"},
        {"--data = /x\n", {}, "t.conf:1: \"--data\" is not an option"},
        {"Data = /x\n", {}, "t.conf:1: \"Data\" is not an option"},
        {"config = other.conf\n", {}, "t.conf:1: \"config\" is not an option"},
        {"help = yes\n", {}, "t.conf:1: \"help\" is not an option"},
    };
    for (const Case& c : cases) {
        Args out;
        std::string error;
        bool ok = parse_config_text(c.text, "t.conf", out, error);
        // The error is compared even on success, so an accepted text must leave it empty.
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // Options are compared only on success, so a refused case need not list what came before
        // its fault.
        if (ok) EXPECT_EQ(out, c.options) << c.text;
    }
}

// The file's options take the place of the "--config path" pair, and everything before and after
// keeps its order. The file's relay-port 6000 and the typed 7000 therefore both appear, with the
// typed one last.
TEST(ServerConfigFile, CommandLineAfterTheFileWins) {
    std::string path = testing::TempDir() + "/brindle-config-test.conf";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("data = /from/file\nrelay-port = 6000\n", f);
    std::fclose(f);
    std::vector<std::string> out;
    std::string error;
    ASSERT_TRUE(expand_config_options({"--bind", "::1", "--config", path, "--relay-port", "7000"}, out, error)) << error;
    EXPECT_EQ(out, (std::vector<std::string>{"--bind", "::1", "--data", "/from/file", "--relay-port", "6000",
                                             "--relay-port", "7000"}));
    // Emptied so that the failing calls below start from an empty vector.
    out.clear();
    // A trailing --config with nothing after it is refused with its own message.
    EXPECT_FALSE(expand_config_options({"--config"}, out, error));
    EXPECT_EQ(error, "--config needs a file");
    // A path that cannot be read is named in full at the front of the error.
    EXPECT_FALSE(expand_config_options({"--config", path + ".missing"}, out, error));
    EXPECT_EQ(error, path + ".missing: cannot be read");
    std::remove(path.c_str());
}

}  // namespace
