// tests/integration/web_name_profile_test.cpp — user names that could impersonate someone are refused
// at sign-up with a clear message (invisible, formatting, mixed-script, fullwidth and look-alike names);
// Unicode case folding makes "Ölaf" and "ölaf" one name; names stored before these rules keep working,
// including two that now fold alike.
#include <gtest/gtest.h>

#include "server/accounts.h"
#include "tests/integration/server_fixture.h"

using namespace brindle::server;

using nlohmann::json;

namespace {

const std::string PASSWORD = "profile password";

TEST(NameProfile, LookAlikesAndInvisiblesAreRefusedAtSignUp) {
    TestServer server;
    ASSERT_TRUE(server.start());
    for (const char* taken : {"alice", "\xC3\x96laf", "ape"}) ASSERT_EQ(signup(server, taken, PASSWORD).status, 200) << taken;
    struct Case { const char* what; std::string name; int status; };
    const Case cases[] = {
        {"soft hyphen", "ali\xC2\xAD" "ce", 400},
        {"word joiner", "ali\xE2\x81\xA0" "ce", 400},
        {"right-to-left override", "\xE2\x80\xAE" "ecila", 400},
        {"Hangul filler", "al\xE3\x85\xA4ice", 400},
        {"variation selector", "alice\xEF\xB8\x8F", 400},
        {"tag character", "alice\xF3\xA0\x81\x81", 400},
        {"leading combining mark", "\xCC\x81" "alice", 400},
        {"repeated combining mark", "alic\xC3\xA9\xCC\x81", 400},
        {"Cyrillic a in a Latin name", "\xD0\xB0lice", 400},
        {"fullwidth letters", "\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x89\xEF\xBD\x83\xEF\xBD\x85", 400},
        {"symbol", "alice\xE2\x98\x85", 400},
        {"all-Cyrillic look-alike of ape", "\xD0\xB0\xD1\x80\xD0\xB5", 409},
        {"capital I for l", "aIice", 409},
        {"Unicode case of a taken name", "\xC3\xB6LAF", 409},
        {"plain new name", "alice2", 200},
        {"accented", "Jos\xC3\xA9", 200},
        {"Greek", "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7", 200},
        {"Japanese kanji and kana", "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xB2\xE3\x82\x89", 200},
        {"apostrophe", "o'neil", 200},
    };
    for (const auto& c : cases) {
        HttpAnswer a = signup(server, c.name, PASSWORD);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        if (c.status != 200) {
            auto j = a.json();
            EXPECT_TRUE(j.is_object() && j.value("error", "").size() > 10) << c.what << ": " << a.body;
        }
    }
    // A name typed in decomposed form is stored composed, and either form logs in.
    ASSERT_EQ(signup(server, "Rene\xCC\x81", PASSWORD).status, 200);
    EXPECT_FALSE(login(server, "Ren\xC3\xA9", PASSWORD).empty());
    EXPECT_FALSE(login(server, "REN\xC3\x89", PASSWORD).empty()) << "Unicode case folding";
    EXPECT_FALSE(login(server, "\xC3\xB6LAF", PASSWORD).empty());
}

TEST(NameProfile, NamesFromBeforeTheRulesKeepWorking) {
    TestServer server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.stop(), 0);
    // Accounts as the earlier server stored them: keys folded in A-Z only, no skeletons, schema 1.
    std::string hash = hash_password(PASSWORD);
    struct Legacy { std::string name, old_key; };
    const Legacy legacy[] = {
        {"\xC3\x96laf", "\xC3\x96laf"},   // "Ölaf" and "ölaf": two accounts then, one fold now
        {"\xC3\xB6laf", "\xC3\xB6laf"},
        {"soft\xC2\xAD" "hyphen", "soft\xC2\xAD" "hyphen"},
        {"Mixed\xD0\xB0", "mixed\xD0\xB0"},
    };
    {
        SQLite::Database db(server.data_dir + "/brindle.db", SQLite::OPEN_READWRITE);
        for (const auto& l : legacy) {
            SQLite::Statement q(db, "INSERT INTO users(name, name_key, password_hash) VALUES (?, ?, ?)");
            q.bind(1, l.name);
            q.bind(2, l.old_key);
            q.bind(3, hash);
            q.exec();
        }
        db.exec("UPDATE users SET skeleton = '', skeleton_folded = ''");
        db.exec("PRAGMA user_version=1");
    }
    ASSERT_TRUE(server.start());
    for (const auto& l : legacy) {
        auto a = https_request(server, "/private/login.php", json{{"username", l.name}, {"password", PASSWORD}}.dump());
        ASSERT_EQ(a.status, 200) << l.name << ": " << a.body;
        EXPECT_EQ(a.json()["username"], l.name) << "each spelling reaches its own account";
    }
    // New look-alikes of the old names are refused now that their skeletons are known.
    EXPECT_EQ(signup(server, "\xC3\x96LAF", PASSWORD).status, 409);
}

}  // namespace
