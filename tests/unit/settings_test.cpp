// tests/unit/settings_test.cpp — config.json and last_user.txt: defaults, forgiving reads, exact file
// format, partial updates and atomic writes. Each test runs in its own temporary working folder.
#include "storage/settings.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Copies the whole file byte for byte in binary mode, so tests can compare exact output, including
// the absence of a trailing newline.
std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binary mode with truncation makes the file hold exactly the given bytes, so tests can plant
// empty files, stray bytes or deep nesting with nothing added.
void write_all(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Used to check that no temporary file is left beside a target after a save.
bool exists(const char* path) { return access(path, F_OK) == 0; }

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(workdir_.enter("settings_test"));
        // The reset comes after entering the folder, so every test starts from initial globals;
        // TearDown resets again so state set here cannot leak into later tests.
        settings_state.reset();
    }
    void TearDown() override {
        ASSERT_TRUE(workdir_.leave());
        settings_state.reset();
    }
    // These globals are the switches that load_settings derives from the record; these are the
    // values expected whenever nothing usable was read.
    static void expect_switches_initial() {
        EXPECT_TRUE(typing_sounds_enabled);
        EXPECT_TRUE(message_beep_enabled);
        EXPECT_TRUE(effects_enabled);
        EXPECT_TRUE(color_palette_enabled);
        EXPECT_FALSE(skip_startup_animation);
        EXPECT_FALSE(save_logs_enabled);
    }
    static void expect_defaults(const Settings& s) {
        // Each field is compared with a default-built Settings instead of hard-coded values, so
        // changing a default does not break the test.
        const Settings d;
        EXPECT_EQ(s.skip_boot, d.skip_boot);
        EXPECT_EQ(s.typing_sounds, d.typing_sounds);
        EXPECT_EQ(s.message_beep, d.message_beep);
        EXPECT_EQ(s.screen_effects, d.screen_effects);
        EXPECT_EQ(s.color_palette_enabled, d.color_palette_enabled);
        EXPECT_EQ(s.theme, d.theme);
        EXPECT_EQ(s.music_theme, d.music_theme);
        EXPECT_EQ(s.save_chats, d.save_chats);
    }

    TempWorkdir workdir_;
};

TEST_F(SettingsTest, MissingFileKeepsDefaults) {
    load_settings();
    expect_defaults(settings);
    expect_switches_initial();
}

TEST_F(SettingsTest, UnusableFilesKeepDefaultsAndStillStart) {
    // Balanced but 100000 levels deep, so a reader that recursed once per level could run out of
    // stack; the unbalanced run of brackets follows as a separate case.
    const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
    // Each case is empty, blank, truncated, not an object at the top, has a trailing comma, or
    // starts with non-ASCII bytes; every one must leave the defaults in place.
    const std::string cases[] = {
        "", "   ", "{", "not json", "[1, 2]", "null", "2", "\"theme\"", "{\"theme\": 2,}",
        std::string("\xff\xfe{}", 4), std::string(100000, '['), deep_array,
    };
    for (const std::string& text : cases) {
        // Reset before each case, so a value kept from the previous load cannot hide a wrong
        // result.
        settings_state.reset();
        write_all("config.json", text);
        load_settings();
        expect_defaults(settings);
        expect_switches_initial();
    }
}

// A pathologically nested hand-added member is dropped; the settings beside it survive, and writing the
// file back does not recurse into the depths.
TEST_F(SettingsTest, DeeplyNestedMemberIsDroppedNotTheSettings) {
    std::string deep;
    for (int i = 0; i < 50000; ++i) deep += "{\"a\":";
    deep += "1" + std::string(50000, '}');
    // The junk member sits between two valid keys, so the test shows that dropping it loses
    // neither the key before it nor the key after it.
    write_all("config.json", "{\"theme\": 2, \"junk\": " + deep + ", \"skip_boot\": true}");
    load_settings();
    EXPECT_EQ(settings.theme, 2);
    EXPECT_TRUE(skip_startup_animation);
    // Saving rewrites the file through the loaded members, which is where deep recursion would
    // show up.
    save_music_theme(1);
    Settings loaded;
    ASSERT_TRUE(read_settings_text(read_all("config.json"), loaded));
    EXPECT_EQ(loaded.theme, 2);
    EXPECT_EQ(loaded.music_theme, 1);
    // The junk alone is about 300000 bytes (50000 openings of six bytes each), so a file under
    // 20000 bytes shows it was not written back.
    EXPECT_LT(read_all("config.json").size(), 20000u);
}

TEST_F(SettingsTest, OnlyThemeGivesThemeAndDefaults) {
    write_all("config.json", "{\"theme\": 2}");
    load_settings();
    EXPECT_EQ(settings.theme, 2);
    Settings expected;
    expected.theme = 2;
    // Comparing the whole serialized text with a record that differs only in theme proves that
    // every other field kept its default.
    EXPECT_EQ(settings_text(settings), settings_text(expected));
    expect_switches_initial();
}

TEST_F(SettingsTest, AllKeysSetRecordAndSwitches) {
    write_all("config.json",
              "{\"skip_boot\": true, \"typing_sounds\": false, \"message_beep\": false, \"screen_effects\": false,"
              " \"color_palette_enabled\": false, \"theme\": 3, \"music_theme\": 4, \"save_chats\": 5}");
    load_settings();
    EXPECT_TRUE(settings.skip_boot);
    EXPECT_FALSE(settings.typing_sounds);
    EXPECT_FALSE(settings.message_beep);
    EXPECT_FALSE(settings.screen_effects);
    EXPECT_FALSE(settings.color_palette_enabled);
    EXPECT_EQ(settings.theme, 3);
    EXPECT_EQ(settings.music_theme, 4);
    EXPECT_EQ(settings.save_chats, 5);
    EXPECT_TRUE(skip_startup_animation);
    EXPECT_FALSE(typing_sounds_enabled);
    EXPECT_FALSE(message_beep_enabled);
    EXPECT_FALSE(effects_enabled);
    // save_chats is a number, and save_logs_enabled follows whether it is non-zero; here 5 gives
    // true.
    EXPECT_TRUE(save_logs_enabled);      // any non-zero save_chats
    EXPECT_TRUE(color_palette_enabled);  // the stored value drives nothing
}

// One wrongly typed value must not cost the valid settings around it.
TEST_F(SettingsTest, WronglyTypedKeyKeepsItsDefaultOnly) {
    write_all("config.json",
              "{\"skip_boot\": true, \"typing_sounds\": \"no\", \"message_beep\": false, \"theme\": 3,"
              " \"music_theme\": [1], \"save_chats\": 1}");
    load_settings();
    EXPECT_TRUE(settings.skip_boot);
    // The string "no" is not a JSON boolean, so typing_sounds keeps its default true while the
    // neighbouring keys still apply.
    EXPECT_TRUE(settings.typing_sounds);
    EXPECT_FALSE(settings.message_beep);
    EXPECT_EQ(settings.theme, 3);
    // An array is not a number, so music_theme stays at 0.
    EXPECT_EQ(settings.music_theme, 0);
    EXPECT_TRUE(skip_startup_animation);
    EXPECT_TRUE(typing_sounds_enabled);
    EXPECT_FALSE(message_beep_enabled);
    EXPECT_TRUE(save_logs_enabled);
}

TEST_F(SettingsTest, NumberConversions) {
    struct Case {
        const char* value;
        int32_t want;
    } cases[] = {
        {"2", 2},   {"2.9", 2},         {"-2.9", -2},          {"true", 1},        {"false", 0},
        {"-7", -7}, {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        // Not a 32-bit number, or not a number: the old value (here 9) stays.
        {"2147483648", 9}, {"1e30", 9}, {"-1e300", 9}, {"18446744073709551615", 9}, {"\"2\"", 9},
        {"null", 9}, {"{}", 9},
    };
    for (const Case& c : cases) {
        Settings record;
        // A preset of 9 makes a rejected value visible, because theme stays 9 instead of dropping
        // to its default.
        record.theme = 9;
        // Each text is a valid JSON object, so the read as a whole succeeds and only the member
        // can be refused.
        ASSERT_TRUE(read_settings_text(std::string("{\"theme\": ") + c.value + "}", record)) << c.value;
        EXPECT_EQ(record.theme, c.want) << c.value;
    }
    // Booleans accept only JSON booleans.
    Settings record;
    // 1 and "false" are not JSON booleans, so both keys keep the record's defaults: skip_boot
    // false and typing_sounds true.
    ASSERT_TRUE(read_settings_text("{\"skip_boot\": 1, \"typing_sounds\": \"false\"}", record));
    EXPECT_FALSE(record.skip_boot);
    EXPECT_TRUE(record.typing_sounds);
}

TEST_F(SettingsTest, SaveSettingsWritesExactFormatAndDropsHandAddedMembers) {
    // The hand-added member my_note must be absent after the save, because save_settings writes
    // only the record's keys.
    write_all("config.json", "{\"theme\": 1, \"my_note\": \"keep?\"}");
    settings.theme = 2;
    settings.music_theme = 3;
    settings.skip_boot = true;
    save_settings();
    // Keys are in alphabetical order with a four-space indent, "true"/"false" for switches, and no
    // newline after the closing brace.
    EXPECT_EQ(read_all("config.json"),
              "{\n"
              "    \"color_palette_enabled\": true,\n"
              "    \"message_beep\": true,\n"
              "    \"message_previews\": true,\n"
              "    \"music_theme\": 3,\n"
              "    \"save_chats\": 0,\n"
              "    \"screen_effects\": true,\n"
              "    \"send_read_receipts\": true,\n"
              "    \"skip_boot\": true,\n"
              "    \"theme\": 2,\n"
              "    \"typing_sounds\": true\n"
              "}");
    // After a successful save, the temporary file used for the write must be gone.
    EXPECT_FALSE(exists("config.json.tmp"));

    // And it reads back to the same record.
    Settings loaded;
    ASSERT_TRUE(read_settings_text(read_all("config.json"), loaded));
    EXPECT_EQ(settings_text(loaded), settings_text(settings));
}

TEST_F(SettingsTest, SaveMusicThemeKeepsOtherMembers) {
    save_settings();
    std::string text = read_all("config.json");
    // Index 1 is just after the opening brace; the inserted member nests an object and an array
    // and holds a two-byte UTF-8 sequence.
    text.insert(1, "\n    \"zz_note\": {\"nested\": [1, \"\xC3\xA9\"]},");
    write_all("config.json", text);
    save_music_theme(3);
    const std::string after = read_all("config.json");
    // The trailing comma shows that music_theme is written as an inner member and not as the last
    // key.
    EXPECT_NE(after.find("\"music_theme\": 3,"), std::string::npos);
    EXPECT_NE(after.find("    \"zz_note\": {\n        \"nested\": [\n            1,\n            \"\xC3\xA9\"\n"),
              std::string::npos)
        << after;  // nested members indented four more blanks per level, UTF-8 unescaped
    Settings loaded;
    ASSERT_TRUE(read_settings_text(after, loaded));
    Settings expected;
    expected.music_theme = 3;
    // Apart from music_theme, the record read back equals the defaults, so the foreign member
    // leaves the known settings untouched.
    EXPECT_EQ(settings_text(loaded), settings_text(expected));
}

// Read receipts are on unless the file says false: files from before the setting existed keep sending them.
TEST_F(SettingsTest, ReadReceiptsAreOnUnlessTheFileSaysOff) {
    // nullptr stands for no file at all; only a JSON false turns receipts off.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, true},
        {"{\"theme\": 2, \"message_previews\": false}", true},
        {"{\"send_read_receipts\": false}", false},
        {"{\"send_read_receipts\": true}", true},
        {"{\"send_read_receipts\": 0}", true},  // only a JSON boolean counts
        {"{\"send_read_receipts\": \"false\"}", true},
    };
    for (const auto& [text, on] : cases) {
        settings_state.reset();
        // Remove the previous case's file, so a case without text really starts with none.
        std::remove("config.json");
        if (text) write_all("config.json", text);
        load_settings();
        EXPECT_EQ(settings.send_read_receipts, on) << (text ? text : "(no file)");
    }
}

// Turning read receipts off is kept at once, whatever else the file holds.
TEST_F(SettingsTest, SaveReadReceiptsChangesOnlyItsKey) {
    write_all("config.json", "{\"theme\": 3, \"zz_note\": \"mine\"}");
    // The file has no send_read_receipts key yet; the save must add it and keep zz_note and theme.
    save_read_receipts(false);
    const std::string text = read_all("config.json");
    EXPECT_NE(text.find("\"send_read_receipts\": false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"zz_note\": \"mine\""), std::string::npos) << text;
    load_settings();
    EXPECT_FALSE(settings.send_read_receipts);
    EXPECT_EQ(settings.theme, 3);
    save_read_receipts(true);
    // The reset before reloading proves that the file, and not the value still in memory, now says
    // true.
    settings_state.reset();
    load_settings();
    EXPECT_TRUE(settings.send_read_receipts);
}

TEST_F(SettingsTest, SaveColorThemeReplacesUnusableFiles) {
    const char* cases[] = {nullptr, "{ not json", "[1, 2, 3]", "7"};
    for (const char* old_text : cases) {
        std::remove("config.json");
        if (old_text) write_all("config.json", old_text);
        // Whether the old file is missing, broken or not an object, the result holds only the
        // theme key, unlike the full record that save_settings writes.
        save_color_theme(2);
        EXPECT_EQ(read_all("config.json"), "{\n    \"theme\": 2\n}") << (old_text ? old_text : "(missing)");
    }
}

TEST_F(SettingsTest, UnwritableConfigIsIgnoredAndLeavesNoTempFile) {
    // A directory in place of config.json makes every write fail.
    ASSERT_EQ(mkdir("config.json", 0755), 0);  // a folder where the file should be
    save_settings();
    save_color_theme(1);
    // Both failed saves must clean up after themselves and leave no temporary file.
    EXPECT_FALSE(exists("config.json.tmp"));
    load_settings();
    // Loading from a directory is treated as unusable and keeps the defaults.
    expect_defaults(settings);
}

TEST_F(SettingsTest, LastUserFile) {
    struct Case {
        std::string content;
        std::string want;
    } cases[] = {
        {"alice", "alice"},
        {"alice\nmore text", "alice"},
        {"", ""},
        {std::string(100, 'x'), std::string(63, 'x')},
        {std::string(63, 'y') + "\nz", std::string(63, 'y')},
    };
    for (const Case& c : cases) {
        // Clearing the buffer first means a case that reads nothing cannot pass on the previous
        // case's name.
        std::memset(username, 0, sizeof username);
        write_all("last_user.txt", c.content);
        load_username();
        EXPECT_EQ(std::string(username), c.want);
    }
    std::remove("last_user.txt");
    std::strcpy(username, "stale");
    load_username();
    EXPECT_STREQ(username, "stale");  // a missing file changes nothing

    save_username("bob");
    // The name is written with no newline after it.
    EXPECT_EQ(read_all("last_user.txt"), "bob");
    EXPECT_FALSE(exists("last_user.txt.tmp"));
}

}  // namespace
