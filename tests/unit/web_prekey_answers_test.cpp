// tests/unit/web_prekey_answers_test.cpp — reading a bundle answer (web/prekey_api.h): a caller gets every device
// or none, never half a bundle, and whatever the bytes the reader does not throw.
#include "web/prekey_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

const std::string KEY = std::string(43, 'A') + "=";   // 32 zero bytes
const std::string SIGNATURE = std::string(86, 'A') + "==";  // 64 zero bytes

json device(std::uint32_t id) {
    return json{{"device", id},
                {"identity_key", KEY},
                {"signed_prekey", {{"id", 5}, {"key", KEY}, {"signature", SIGNATURE}}},
                {"one_time", {{"id", 9}, {"key", KEY}}}};
}

json answer(json devices) { return json{{"success", true}, {"username", "Bob"}, {"devices", std::move(devices)}}; }

TEST(PrekeyApiAnswers, ABundleIsReadWholeOrNotAtAll) {
    json no_one_time = device(2);
    no_one_time.erase("one_time");
    json short_key = device(3);
    short_key["identity_key"] = std::string(40, 'A') + "==";
    json big_device = device(4);
    big_device["device"] = 4294967296ull;
    json text_id = device(5);
    text_id["signed_prekey"]["id"] = "5";
    json many = json::array();
    for (int i = 0; i < 65; ++i) many.push_back(device(static_cast<std::uint32_t>(i + 1)));
    struct Case { const char* what; std::string body; PrekeyOutcome outcome; size_t devices; };
    const Case cases[] = {
        {"two devices", answer({device(1), device(2)}).dump(), PrekeyOutcome::Ok, 2},
        {"no one-time slot", answer({no_one_time}).dump(), PrekeyOutcome::Ok, 1},
        {"one bad device of two", answer({device(1), short_key}).dump(), PrekeyOutcome::Failed, 0},
        {"device past 32 bits", answer({big_device}).dump(), PrekeyOutcome::Failed, 0},
        {"id as text", answer({text_id}).dump(), PrekeyOutcome::Failed, 0},
        {"no devices", answer(json::array()).dump(), PrekeyOutcome::Failed, 0},
        {"more devices than any user has", answer(many).dump(), PrekeyOutcome::Failed, 0},
        {"success false", json{{"success", false}, {"username", "Bob"}, {"devices", {device(1)}}}.dump(), PrekeyOutcome::Failed, 0},
        {"success as text", json{{"success", "true"}, {"username", "Bob"}, {"devices", {device(1)}}}.dump(), PrekeyOutcome::Failed, 0},
        {"no name", json{{"success", true}, {"devices", {device(1)}}}.dump(), PrekeyOutcome::Failed, 0},
        {"not JSON", "<html>502</html>", PrekeyOutcome::Failed, 0},
        {"empty", "", PrekeyOutcome::Failed, 0},
    };
    for (const Case& c : cases) {
        const BundleAnswer read = read_bundle_answer(c.body);
        EXPECT_EQ(read.outcome, c.outcome) << c.what;
        EXPECT_EQ(read.devices.size(), c.devices) << c.what;
        if (read.outcome != PrekeyOutcome::Ok) EXPECT_FALSE(read.error.empty()) << c.what;
    }
    const BundleAnswer two = read_bundle_answer(cases[0].body);
    EXPECT_EQ(two.username, "Bob");
    EXPECT_TRUE(two.devices[0].has_one_time_prekey);
    EXPECT_EQ(two.devices[1].device_id, 2u);
    EXPECT_EQ(two.devices[1].one_time_prekey_id, 9u);
    EXPECT_FALSE(read_bundle_answer(cases[1].body).devices[0].has_one_time_prekey);
}

}  // namespace
