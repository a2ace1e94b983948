// tests/unit/transfer_receiving_test.cpp — the receiving side: offers, name sanitising, chunk checks and
// reassembly, and saving under Downloads/ without overwriting or following links. Runs in a temp folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "relay_test_support.h"
#include "transfer/panel_actions.h"
#include "transfer/receiving.h"
#include "transfer/registry.h"
#include "transfer/texts.h"

namespace {

using relay_test::captured;
namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string random_bytes(std::size_t size) {
    std::string data(size, '\0');
    randombytes_buf(data.data(), data.size());
    return data;
}

// The plaintext of chunk index of data, as the sender builds it (count from the data's own size).
std::string chunk_of(const std::string& name, const std::string& data, std::uint64_t index) {
    std::uint64_t count = chunk_count_for(data.size());
    std::uint64_t length = chunk_length_for(data.size(), index);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data()) + index * FILE_CHUNK_SIZE;
    return "FILE:" + name + "|" + std::to_string(index) + "|" + std::to_string(count) + "|" + to_base64(bytes, length);
}

class TransferReceiving : public ::testing::Test {
protected:
    std::string folder, previous_folder;

    void SetUp() override {
        relay_test::start_clean_client();
        transfer_registry.reset();
        char tmpl[] = "/tmp/brindle-transfer-recv-XXXXXX";
        folder = mkdtemp(tmpl);
        previous_folder = fs::current_path();
        fs::current_path(folder);
    }
    void TearDown() override {
        relay_notice_observer = nullptr;
        fs::current_path(previous_folder);
        fs::remove_all(folder);
        transfer_registry.reset();
    }

    // The peer offers the file and the user presses Accept (its answers fail quietly: no connection).
    void offer_and_accept(const std::string& sender, const std::string& name, std::uint64_t size) {
        handle_file_offer("FILE_OFFER:" + name + "|" + std::to_string(size) + "|application/octet-stream", sender);
        accept_file_offer(sender);
        {
            MutexLock lock(pending_file_mutex);
            ASSERT_TRUE(accepted_files[make_file_key(sender, name)]) << name;
        }
    }
    void send_chunks(const std::string& sender, const std::string& name, const std::string& data,
                     std::initializer_list<std::uint64_t> order) {
        for (std::uint64_t i : order) handle_incoming_file_chunk(chunk_of(name, data, i), sender);
    }
    static std::vector<std::string> downloads() {
        std::vector<std::string> names;
        if (!fs::exists("Downloads")) return names;
        for (const auto& entry : fs::directory_iterator("Downloads")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// [SECTION] Offers

TEST_F(TransferReceiving, OffersAreParsedOrRefused) {
    struct Case {
        std::string plaintext;
        std::string message;  // "" when the offer is recorded
        std::string name = "", type = "";
        std::uint64_t size = 0;
    } cases[] = {
        {"FILE_OFFER:a.txt|12|text/plain", "", "a.txt", "text/plain", 12},
        {"FILE_OFFER:a.txt|12|", "", "a.txt", "", 12},
        {"FILE_OFFER:a.txt|12|x|y", "", "a.txt", "x|y", 12},
        {"FILE_OFFER:a.txt|12abc|t", "", "a.txt", "t", 12},
        {"FILE_OFFER:a.txt| +7|t", "", "a.txt", "t", 7},
        {"FILE_OFFER:../../x.bin|5|t", "", "../../x.bin", "t", 5},
        {"FILE_OFFER:a.txt|12", texts::transfer::malformed_offer("FILE_OFFER:a.txt|12")},
        {"FILE_OFFER:", texts::transfer::malformed_offer("FILE_OFFER:")},
        {"FILE_OFFER:|12|t", texts::transfer::offer_missing_fields("\"FILE_OFFER:|12|t\"")},
        {"FILE_OFFER:a||t", texts::transfer::offer_missing_fields("\"FILE_OFFER:a||t\"")},
        {"FILE_OFFER:a|abc|t", texts::transfer::offer_bad_size("\"abc\"")},
        {"FILE_OFFER:a|-5|t", texts::transfer::offer_bad_size("\"-5\"")},
        {"FILE_OFFER:a|99999999999999999999|t",
         texts::transfer::offer_bad_size("\"99999999999999999999\"")},
        {"FILE_OFFER:a|12582913|t", texts::transfer::offer_too_large("alice", "a")},
        {"FILE_OFFER:..|1|t", texts::transfer::offer_unusable_name("alice", "\"..\"")},
        {"FILE_OFFER:dir/|1|t", texts::transfer::offer_unusable_name("alice", "\"dir/\"")},
        {"FILE_OFFER:a\nb|1|t", texts::transfer::offer_unusable_name("alice", "\"a?b\"")},
    };
    for (const Case& c : cases) {
        transfer_registry.reset();
        captured().clear();
        handle_file_offer(c.plaintext, "alice");
        std::optional<PendingOffer> offer = pending_offer_for("alice");
        if (!c.message.empty()) {
            EXPECT_TRUE(captured().has(c.message)) << c.plaintext;
            EXPECT_FALSE(offer) << c.plaintext;
            continue;
        }
        EXPECT_TRUE(captured().all().empty()) << c.plaintext;  // the dialog is the announcement
        ASSERT_TRUE(offer) << c.plaintext;
        EXPECT_EQ(offer->file_name, c.name);
        EXPECT_EQ(offer->size, c.size);
        EXPECT_EQ(offer->mime_type, c.type);
        EXPECT_TRUE(offer->show_popup);
        {
            MutexLock lock(pending_file_mutex);
            EXPECT_EQ(pending_file_offers[make_file_key("alice", c.name)], std::to_string(c.size));
        }
    }
}

// A new offer of a file that is still arriving would throw away what came and refuse every chunk after
// it: it is declined instead (the user is told) and the download goes on. Once the download has been quiet
// for DOWNLOAD_STALLED_AFTER (its sender left), a new offer replaces it and starts afresh.
TEST_F(TransferReceiving, ALaterOfferOfAFileStillArrivingIsDeclinedAndReplacesOnlyAStalledOne) {
    const std::string key = make_file_key("alice", "a.bin");
    const std::string data = random_bytes(10000);
    offer_and_accept("alice", "a.bin", 10000);
    handle_incoming_file_chunk(chunk_of("a.bin", data, 0), "alice");
    handle_file_offer("FILE_OFFER:a.bin|3|t", "alice");
    EXPECT_FALSE(pending_offer_for("alice"));
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_TRUE(accepted_files[key]);
    }
    EXPECT_TRUE(captured().has(texts::transfer::repeat_offer_declined("alice", "a.bin")));
    handle_incoming_file_chunk(chunk_of("a.bin", data, 1), "alice");
    EXPECT_EQ(downloads(), std::vector<std::string>{"a.bin"}) << "the first copy completes";

    offer_and_accept("alice", "b.bin", 10000);
    handle_incoming_file_chunk(chunk_of("b.bin", data, 0), "alice");
    {
        MutexLock lock(pending_file_mutex);
        download_activity[make_file_key("alice", "b.bin")] -= DOWNLOAD_STALLED_AFTER;  // alice went quiet
    }
    handle_file_offer("FILE_OFFER:b.bin|3|t", "alice");
    std::optional<PendingOffer> offer = pending_offer_for("alice");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->size, 3u);
    EXPECT_TRUE(offer->show_popup);
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_FALSE(accepted_files[make_file_key("alice", "b.bin")]);
    }
    EXPECT_EQ(file_buffer.count(make_file_key("alice", "b.bin")), 0u);  // the new offer starts afresh
    EXPECT_TRUE(captured().has(texts::transfer::stalled_offer_replaced("b.bin", "alice")));
}

// A peer has at most MAX_PENDING_OFFERS_PER_PEER unanswered offers: a newer one pushes the oldest out, with
// a notice naming it. Answering the shown offer brings the newest one waiting forward, and offering a
// waiting name again replaces that offer instead of taking another place.
TEST_F(TransferReceiving, OnlyTheNewestFewOffersOfAPeerWait) {
    const auto offer_from = [](const std::string& peer, const std::string& name, int size) {
        handle_file_offer("FILE_OFFER:" + name + "|" + std::to_string(size) + "|t", peer);
    };
    for (int i = 0; i < 5; ++i) offer_from("alice", "f" + std::to_string(i) + ".bin", i + 1);
    offer_from("bob", "b.bin", 7);  // another peer's offers have their own places
    EXPECT_TRUE(captured().has(texts::transfer::offer_dropped("f0.bin", "alice", 4)));
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_EQ(pending_file_offers.count(make_file_key("alice", "f0.bin")), 0u);  // nothing of it is kept
        EXPECT_EQ(pending_file_offers.size(), 5u);
    }
    ASSERT_EQ(take_offer_to_announce("alice")->file_name, "f4.bin");

    offer_from("alice", "f2.bin", 99);  // f2 again: it replaces its earlier offer, nothing else goes
    std::size_t drops = 0;
    for (const std::string& line : captured().all()) drops += line.find(" dropped: ") != std::string::npos;
    EXPECT_EQ(drops, 1u);
    std::optional<PendingOffer> shown = take_offer_to_announce("alice");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->file_name, "f2.bin");
    EXPECT_EQ(shown->size, 99u);

    struct Step {
        bool accept;
        std::string answered, shown_next;  // "" when no offer is left
    } steps[] = {{false, "f2.bin", "f4.bin"}, {true, "f4.bin", "f3.bin"}, {false, "f3.bin", "f1.bin"}, {false, "f1.bin", ""}};
    for (const Step& step : steps) {
        step.accept ? accept_file_offer("alice") : decline_file_offer("alice");
        {
            MutexLock lock(pending_file_mutex);
            EXPECT_EQ(accepted_files[make_file_key("alice", step.answered)], step.accept) << step.answered;
        }
        std::optional<PendingOffer> next = take_offer_to_announce("alice");  // its dialog opens again
        EXPECT_EQ(next ? next->file_name : "", step.shown_next) << step.answered;
    }
    EXPECT_EQ(pending_offer_for("bob")->file_name, "b.bin");
    // Declined and dropped offers leave no announced size behind; the accepted one keeps its own.
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_EQ(pending_file_offers.size(), 2u);
        EXPECT_EQ(pending_file_offers.count(make_file_key("alice", "f4.bin")), 1u);
    }
}

// A flood of offers is told about a few at a time: OFFER_DROPS_TOLD_PER_MINUTE drops are named, then one
// notice says the peer keeps offering, then nothing until the minute is over.
TEST_F(TransferReceiving, AFloodOfOffersIsToldAboutOnce) {
    for (int i = 0; i < 40; ++i) handle_file_offer("FILE_OFFER:f" + std::to_string(i) + ".bin|1|t", "mallory");
    std::size_t named = 0, flood = 0;
    for (const std::string& line : captured().all()) {
        named += line.rfind("[SYSTEM]: File offer of ", 0) == 0;
        flood += line == texts::transfer::offer_flood("mallory");
    }
    EXPECT_EQ(named, OFFER_DROPS_TOLD_PER_MINUTE);
    EXPECT_EQ(flood, 1u);
    EXPECT_EQ(pending_offer_for("mallory")->file_name, "f39.bin");
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_EQ(pending_file_offers.size(), MAX_PENDING_OFFERS_PER_PEER);
    }

    using namespace std::chrono;
    const steady_clock::time_point start{hours(1)};
    OfferDropBudget budget;
    struct Tick {
        seconds at;
        OfferDropTelling expected;
    } ticks[] = {{seconds(0), OfferDropTelling::Told},        {seconds(59), OfferDropTelling::Told},
                 {seconds(60), OfferDropTelling::Told},       {seconds(61), OfferDropTelling::Told}};
    for (const Tick& tick : ticks) EXPECT_EQ(tell_offer_drop(budget, start + tick.at), tick.expected) << tick.at.count();
    for (unsigned i = 2; i < OFFER_DROPS_TOLD_PER_MINUTE; ++i) tell_offer_drop(budget, start + seconds(62));
    EXPECT_EQ(tell_offer_drop(budget, start + seconds(62)), OfferDropTelling::FloodNotice);
    EXPECT_EQ(tell_offer_drop(budget, start + seconds(119)), OfferDropTelling::Quiet);
    EXPECT_EQ(tell_offer_drop(budget, start + seconds(120)), OfferDropTelling::Told);  // a new minute
}

// [SECTION] Names

TEST(TransferNames, BaseNamesFromPeers) {
    struct Case {
        std::string announced;
        std::optional<std::string> base;
    } cases[] = {
        {"photo.png", "photo.png"}, {"../../x.bin", "x.bin"}, {"/etc/passwd", "passwd"},
        {"a\\b\\c.txt", "c.txt"},   {"..\\..\\evil", "evil"},  {".hidden", ".hidden"},
        {"", std::nullopt},         {".", std::nullopt},       {"..", std::nullopt},
        {"dir/", std::nullopt},     {"a/..", std::nullopt},    {"x\x01y", std::nullopt},
        {"x\x7f", std::nullopt},    {std::string(256, 'a'), std::nullopt}, {std::string(255, 'a'), std::string(255, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(received_file_base_name(c.announced), c.base) << c.announced;
}

// Characters that show nothing, or reorder what follows, go from a received name; what is left must still
// be a usable name, and control characters (C1 included) still refuse the offer.
TEST(TransferNames, InvisibleAndBidiCharactersAreRemoved) {
    const std::string RLO = "\xE2\x80\xAE", LRI = "\xE2\x81\xA6", PDI = "\xE2\x81\xA9", RLM = "\xE2\x80\x8F",
                      ALM = "\xD8\x9C", ZWSP = "\xE2\x80\x8B", ZWJ = "\xE2\x80\x8D", SHY = "\xC2\xAD",
                      WJ = "\xE2\x81\xA0", BOM = "\xEF\xBB\xBF", TAG_A = "\xF3\xA0\x81\xA1",
                      VS16 = "\xEF\xB8\x8F", HANGUL_FILLER = "\xE3\x85\xA4", LSEP = "\xE2\x80\xA8";
    const std::string heart = "\xE2\x9D\xA4", e_acute = "\xC3\xA9", shin = "\xD7\xA9";
    struct Case {
        std::string announced;
        std::optional<std::string> base;
    } cases[] = {
        {RLO + "txt.exe", "txt.exe"},                    // shown as "exe.txt" with the override
        {"invoice" + RLO + "fdp.exe", "invoicefdp.exe"},
        {LRI + "a" + PDI + ".txt", "a.txt"},
        {"a" + RLM + ALM + "b.txt", "ab.txt"},
        {"zero" + ZWSP + "width" + ZWJ + ".txt", "zerowidth.txt"},
        {"soft" + SHY + "hyphen" + WJ + ".txt", "softhyphen.txt"},
        {BOM + "bom.txt", "bom.txt"},
        {"tag" + TAG_A + ".txt", "tag.txt"},
        {HANGUL_FILLER + ".txt", ".txt"},
        {"line" + LSEP + "break.txt", "linebreak.txt"},
        {heart + VS16 + ".txt", heart + VS16 + ".txt"},  // a selector after a character it styles stays
        {VS16 + "alone.txt", "alone.txt"},                // one standing alone goes
        {heart + VS16 + VS16 + ".txt", heart + VS16 + ".txt"},
        {"caf" + e_acute + ".txt", "caf" + e_acute + ".txt"},  // ordinary letters of any script are kept
        {shin + ".txt", shin + ".txt"},
        {"dir/" + RLO + "x.bin", "x.bin"},
        {"..\\" + ZWSP + "..\\y.bin", "y.bin"},
        // Nothing usable left: refused, as an empty name is.
        {RLO + ZWSP, std::nullopt},
        {"dir/" + BOM, std::nullopt},
        {"." + ZWSP + ".", std::nullopt},
        {"x\xC2\x85y", std::nullopt},  // U+0085, a C1 control
        {"x\xC2\x9By", std::nullopt},  // U+009B
    };
    for (const Case& c : cases) EXPECT_EQ(received_file_base_name(c.announced), c.base) << c.announced;
    EXPECT_EQ(display_safe("a" + RLO + "b\nc"), "ab?c");  // notices show names the same way
}

TEST(TransferNames, FileKeysPairPeerAndName) {
    EXPECT_EQ(make_file_key("bob", "a.txt"), "bob||a.txt");
    EXPECT_NE(make_file_key("bob", "a.txt"), make_file_key("alice", "a.txt"));
}

TEST(TransferNames, NumberedAlternatives) {
    EXPECT_EQ(numbered_file_name("photo.png", 0), "photo.png");
    EXPECT_EQ(numbered_file_name("photo.png", 1), "photo(1).png");
    EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar(2).gz");
    EXPECT_EQ(numbered_file_name("README", 3), "README(3)");
    EXPECT_EQ(numbered_file_name(".bashrc", 1), ".bashrc(1)");
}

// A numbered copy never passes the 255 bytes a name may have: the stem gives way, never inside a UTF-8
// sequence, and the extension stays.
TEST(TransferNames, NumberedCopiesOfLongNamesFit) {
    const std::string e_acute = "\xC3\xA9";
    std::string two_byte_stem;
    for (int i = 0; i < 125; ++i) two_byte_stem += e_acute;  // 250 bytes
    struct Case {
        std::string base;
        unsigned n;
        std::string expected;
    } cases[] = {
        {std::string(251, 'a') + ".txt", 1, std::string(248, 'a') + "(1).txt"},
        {std::string(251, 'a') + ".txt", 12, std::string(247, 'a') + "(12).txt"},
        {std::string(255, 'a'), 1, std::string(252, 'a') + "(1)"},
        {two_byte_stem + ".gz", 1, two_byte_stem.substr(0, 248) + "(1).gz"},
        {two_byte_stem + "a.gz", 1, two_byte_stem.substr(0, 248) + "(1).gz"},
        {two_byte_stem + "ab.gz", 1, two_byte_stem.substr(0, 248) + "(1).gz"},  // 249 would split a sequence
        {"a." + std::string(252, 'x'), 1, ("a." + std::string(252, 'x')).substr(0, 252) + "(1)"},
        {std::string(240, 'a') + ".txt", 1, std::string(240, 'a') + "(1).txt"},  // fits as it is
    };
    for (const Case& c : cases) {
        const std::string name = numbered_file_name(c.base, c.n);
        EXPECT_EQ(name, c.expected) << c.base.size() << " bytes, copy " << c.n;
        EXPECT_LE(name.size(), 255u);
    }
}

// The second copy of a 255-byte name is saved (the file system refuses longer names).
TEST_F(TransferReceiving, ASecondCopyOfALongNameIsSavedShortened) {
    const std::string name = std::string(251, 'L') + ".bin";  // 255 bytes
    for (int copy = 0; copy < 2; ++copy) {
        std::string data = random_bytes(100);
        offer_and_accept("alice", name, data.size());
        send_chunks("alice", name, data, {0});
    }
    EXPECT_EQ(downloads(), (std::vector<std::string>{std::string(248, 'L') + "(1).bin", name}));
}

// [SECTION] Reassembly

TEST_F(TransferReceiving, ChunksInOrderAreSavedAndEverythingOfTheTransferGoes) {
    std::string data = random_bytes(20000);
    offer_and_accept("alice", "notes.bin", data.size());
    send_chunks("alice", "notes.bin", data, {0});
    std::optional<TransferStatus> record = get_incoming_transfer_for("alice");
    ASSERT_TRUE(record);  // the offer is answered, yet the size is still known
    EXPECT_EQ(record->file_name, "notes.bin");
    EXPECT_EQ(record->total_bytes, 20000u);
    EXPECT_EQ(record->bytes_received, 8192u);

    send_chunks("alice", "notes.bin", data, {1, 2});
    EXPECT_TRUE(captured().has(texts::transfer::saved_as("Downloads/notes.bin")));
    EXPECT_EQ(read_file("Downloads/notes.bin"), data);
    EXPECT_FALSE(has_incoming_transfer_for("alice"));
    EXPECT_TRUE(file_buffer.empty());
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_TRUE(pending_file_offers.empty());
        EXPECT_TRUE(accepted_files.empty());
    }
    std::optional<FinishedTransfer> done = get_finished_transfer_for("alice");  // the panel's "Complete"
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->outgoing);
    EXPECT_EQ(done->status.bytes_received, 20000u);

    captured().clear();
    send_chunks("alice", "notes.bin", data, {2});  // the name must be accepted again
    EXPECT_TRUE(captured().has(texts::transfer::chunk_not_accepted("notes.bin")));
}

TEST_F(TransferReceiving, OutOfOrderAndDuplicateChunks) {
    std::string data = random_bytes(20000);
    offer_and_accept("alice", "a.bin", data.size());
    send_chunks("alice", "a.bin", data, {2, 0});
    handle_incoming_file_chunk(chunk_of("a.bin", random_bytes(20000), 0), "alice");  // other bytes, same index
    EXPECT_TRUE(captured().has(texts::transfer::chunk_duplicate(0, "a.bin")));
    EXPECT_TRUE(downloads().empty());  // the repeat did not complete the file early
    send_chunks("alice", "a.bin", data, {1});
    EXPECT_EQ(read_file("Downloads/a.bin"), data);  // index order; the first copy of chunk 0 kept
}

TEST_F(TransferReceiving, AMissingChunkLeavesNoFile) {
    std::string data = random_bytes(30000);
    offer_and_accept("alice", "a.bin", data.size());
    send_chunks("alice", "a.bin", data, {0, 1, 3});
    EXPECT_TRUE(downloads().empty());
    EXPECT_EQ(get_incoming_transfer_for("alice")->bytes_received, 8192u * 2 + (30000 - 3 * 8192));
    reset_file_transfer_state();  // connection lost: the progress goes, the partial file waits unsaved
    EXPECT_FALSE(has_incoming_transfer_for("alice"));
    EXPECT_TRUE(downloads().empty());
}

TEST_F(TransferReceiving, ChunksBreakingTheOfferAreRefused) {
    std::string data = random_bytes(20000);
    offer_and_accept("alice", "a.bin", data.size());
    struct Case {
        std::string plaintext, message;
    } cases[] = {
        {"FILE:a.bin|0|1", texts::transfer::malformed_chunk("FILE:a.bin|0|1")},
        {"FILE:a|b.bin|0|3|QQ==", texts::transfer::malformed_chunk("FILE:a|b.bin|0|3|QQ==")},
        {"FILE:a.bin|x|3|QQ==", texts::transfer::malformed_chunk("FILE:a.bin|x|3|QQ==")},
        {"FILE:a.bin|0||QQ==", texts::transfer::malformed_chunk("FILE:a.bin|0||QQ==")},
        {"FILE:a.bin|0|4|QQ==", texts::transfer::chunk_bad_count("a.bin")},
        {"FILE:a.bin|0|4294967295|QQ==", texts::transfer::chunk_bad_count("a.bin")},
        {"FILE:a.bin|3|3|QQ==", texts::transfer::chunk_bad_index("a.bin")},
        {"FILE:a.bin|-1|3|QQ==", texts::transfer::malformed_chunk("FILE:a.bin|-1|3|QQ==")},
        {"FILE:b.bin|0|3|QQ==", texts::transfer::chunk_not_accepted("b.bin")},
    };
    for (const Case& c : cases) {
        captured().clear();
        handle_incoming_file_chunk(c.plaintext, "alice");
        EXPECT_TRUE(captured().has(c.message)) << c.plaintext;
    }
    EXPECT_EQ(file_buffer.count(make_file_key("alice", "a.bin")), 0u);  // nothing was allocated for them
    // Accepting alice's a.bin admits no other peer's a.bin.
    handle_incoming_file_chunk(chunk_of("a.bin", data, 0), "mallory");
    EXPECT_TRUE(captured().has(texts::transfer::chunk_not_accepted("a.bin")));
    send_chunks("alice", "a.bin", data, {0, 1, 2});
    EXPECT_EQ(read_file("Downloads/a.bin"), data);  // the refusals did not disturb the real transfer
}

TEST_F(TransferReceiving, DamagedOrOversizedChunksSaveNothing) {
    std::string data = random_bytes(20000);
    offer_and_accept("alice", "a.bin", data.size());
    send_chunks("alice", "a.bin", data, {0, 1});
    handle_incoming_file_chunk("FILE:a.bin|2|3|not base64!", "alice");
    EXPECT_TRUE(captured().has(texts::transfer::chunk_undecodable("a.bin")));
    EXPECT_TRUE(captured().has(texts::transfer::arrived_damaged("a.bin", "alice")));
    EXPECT_TRUE(downloads().empty());
    EXPECT_TRUE(file_buffer.empty());
    EXPECT_FALSE(has_incoming_transfer_for("alice"));

    captured().clear();
    offer_and_accept("alice", "b.bin", data.size());
    std::string longer = data + "0123456789";  // the last chunk carries more than the offer's size leaves
    send_chunks("alice", "b.bin", data, {0, 1});
    const auto* tail = reinterpret_cast<const unsigned char*>(longer.data()) + 2 * FILE_CHUNK_SIZE;
    handle_incoming_file_chunk("FILE:b.bin|2|3|" + to_base64(tail, longer.size() - 2 * FILE_CHUNK_SIZE), "alice");
    EXPECT_TRUE(captured().has(texts::transfer::chunk_wrong_size(2, "b.bin")));
    EXPECT_TRUE(downloads().empty());

    offer_and_accept("alice", "c.bin", data.size());
    std::string huge(20000, 'A');  // far more base64 than one chunk can hold
    handle_incoming_file_chunk("FILE:c.bin|0|3|" + huge, "alice");
    EXPECT_TRUE(captured().has(texts::transfer::chunk_wrong_size(0, "c.bin")));
}

// [SECTION] Saving

TEST_F(TransferReceiving, SavedNamesNeverOverwriteOrFollowLinks) {
    fs::create_directory("Downloads");
    std::ofstream("Downloads/photo.png") << "old";
    std::ofstream("Downloads/photo(1).png") << "older";
    std::ofstream("target.txt") << "untouched";
    fs::create_symlink(folder + "/target.txt", "Downloads/x.bin");

    std::string data = random_bytes(100);
    offer_and_accept("alice", "photo.png", data.size());
    send_chunks("alice", "photo.png", data, {0});
    EXPECT_TRUE(captured().has(texts::transfer::saved_as("Downloads/photo(2).png")));
    EXPECT_EQ(read_file("Downloads/photo(2).png"), data);
    EXPECT_EQ(read_file("Downloads/photo.png"), "old");

    offer_and_accept("alice", "../../x.bin", data.size());
    send_chunks("alice", "../../x.bin", data, {0});
    EXPECT_TRUE(captured().has(texts::transfer::saved_as("Downloads/x(1).bin")));
    EXPECT_EQ(read_file("target.txt"), "untouched");
    EXPECT_EQ(read_file("Downloads/x(1).bin"), data);
    EXPECT_FALSE(fs::exists(folder + "/../x.bin"));
}

TEST_F(TransferReceiving, AFolderThatCannotBeMadeIsReportedAndNothingClaimsSuccess) {
    std::ofstream("Downloads") << "a file where the folder should be";
    std::string data = random_bytes(10);
    offer_and_accept("alice", "a.bin", data.size());
    send_chunks("alice", "a.bin", data, {0});
    bool reported = false;
    for (const std::string& line : captured().all()) {
        reported |= line.rfind(texts::transfer::not_saved("a.bin", "Downloads: "), 0) == 0;
        EXPECT_EQ(line.find("File received"), std::string::npos) << line;
    }
    EXPECT_TRUE(reported);
}

}  // namespace
