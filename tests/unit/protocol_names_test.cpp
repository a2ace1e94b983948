// tests/unit/protocol_names_test.cpp — the shared folding of user names: which spellings are one account,
// and that the client folds every name exactly as the server keys its accounts.
#include <gtest/gtest.h>

#include "protocol/names.h"
#include "server/storage.h"
#include "store/sessions.h"

namespace {

struct Case {
    const char* a;
    const char* b;
    bool same;
};
const Case cases[] = {
    {"Bob", "BOB", true},
    {"bob", "bob", true},
    {"\xC3\x89lodie", "\xC3\xA9LODIE", true},                 // Élodie / éLODIE
    {"E\xCC\x81lodie", "\xC3\xA9lodie", true},                // decomposed É / composed é
    {"\xD0\x9E\xD0\xBB\xD1\x8F", "\xD0\xBE\xD0\x9B\xD0\xAF", true},  // Оля / оЛЯ
    {"\xCE\xA3\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82", "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",
     true},                                                    // Σίσυφος / ΣΊΣΥΦΟΣ (final sigma)
    {"Stra\xC3\x9F" "e", "STRASSE", true},                    // Straße: full folding, not one letter for one
    {"bob", "bobb", false},
    {"bob", "b\xD0\xBE" "b", false},                          // a Cyrillic о is another letter
    {"I", "\xC4\xB1", false},                                 // dotless ı: not the default folding of I
    {"ab\xFF", "AB\xFF", false},                              // not UTF-8: only itself
};

TEST(UserNames, SpellingsOfOneAccountFoldAlike) {
    for (const Case& c : cases) {
        EXPECT_EQ(fold_user_name(c.a) == fold_user_name(c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(same_user_name(c.a, c.b), c.same) << c.a << " / " << c.b;
    }
    EXPECT_EQ(fold_user_name("ab\xFF"), "ab\xFF");
}

// The relay and the web service key accounts by their own folding: a client that folded otherwise would
// join conversations, pins or blocks the server keeps apart (or keep apart what it joins).
TEST(UserNames, TheClientFoldsAsTheServerKeysAccounts) {
    for (const Case& c : cases)
        for (const char* name : {c.a, c.b}) EXPECT_EQ(fold_user_name(name), brindle::server::fold_name(name)) << name;
}

}  // namespace
