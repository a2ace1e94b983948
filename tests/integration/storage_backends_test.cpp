// tests/integration/storage_backends_test.cpp — the storage rules, one table of cases, run against both back
// ends: the embedded SQLite file and a real PostgreSQL (a throw-away one from scripts/cluster, as the
// cluster runs it). Each case gets a fresh, empty database made by the store itself.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/prekeys.h"
#include "server/queue.h"
#include "server/storage.h"

using namespace brindle::server;

namespace {

namespace fs = std::filesystem;

// [SECTION] The throw-away PostgreSQL
struct Postgres {
    std::string dir, url, skip_reason;

    static bool installed() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
            if (fs::exists(e.path() / "bin/initdb")) return true;
        return false;
    }

    void start() {
        if (!installed()) {
            skip_reason = "PostgreSQL is not installed here (scripts/install-deps installs it); the PostgreSQL "
                          "half of the storage suite did not run";
            return;
        }
        char tmpl[] = "/tmp/brindle-storage-pg-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        chmod(dir.c_str(), 0711);  // the unprivileged database user reaches its folder through it
        std::string command = std::string(BRINDLE_SOURCE_DIR) + "/scripts/cluster postgres " + dir + "/pg";
        FILE* out = popen(command.c_str(), "r");
        if (!out) return;
        char line[512] = {};
        while (fgets(line, sizeof line, out))
            if (std::string(line).rfind("postgresql://", 0) == 0) url = line;
        pclose(out);
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
        setenv("PGPASSFILE", (dir + "/pg/pgpass").c_str(), 1);
    }

    void stop() {
        if (dir.empty()) return;
        std::string command = std::string(BRINDLE_SOURCE_DIR) + "/scripts/cluster stop " + dir + "/pg >/dev/null";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "storage test: stopping PostgreSQL failed\n");
        fs::remove_all(dir);
    }

    // Drops everything the store made, so the next store starts from an empty database.
    void empty() {
        pqxx::connection c(url);
        pqxx::work tx(c);
        tx.exec0("DROP TABLE IF EXISTS contacts, room_messages, name_blocks, prekey_one_time, prekey_devices, queue_entries, users, "
                 "schema_info CASCADE");
        tx.commit();
    }
};

Postgres& postgres() {
    static Postgres pg;
    return pg;
}

class StorageEnvironment : public ::testing::Environment {
public:
    void SetUp() override { postgres().start(); }
    void TearDown() override { postgres().stop(); }
};
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new StorageEnvironment);

// [SECTION] The cases
struct StorageCase {
    const char* name;
    std::function<void(Store&, const std::function<std::unique_ptr<Store>()>& reopen)> run;
};

std::string err;

int64_t make_user(Store& db, const std::string& name) {
    EXPECT_EQ(db.create_user(name, "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", err), DbResult::ok) << name << err;
    auto u = db.find_user(name, err);
    return u ? u->id : 0;
}

// A device's upload; the store keeps keys as given (the web service checks them), so the texts only need
// to tell the keys apart.
PrekeyUploadRecord prekey_upload(uint32_t device, const std::string& identity, uint32_t first_id, size_t one_time) {
    PrekeyUploadRecord u;
    u.device = {device, identity, 5, "spk-" + identity, "sig-" + identity, {1, "last-resort-" + identity}};
    for (size_t i = 0; i < one_time; ++i) {
        const uint32_t id = first_id + static_cast<uint32_t>(i);
        u.one_time.push_back({id, "otk-" + identity + "-" + std::to_string(id)});
    }
    return u;
}

// The one-time slot's id of the user's bundle for `device` (one fetch), or 0 when the user has no bundle.
uint32_t take_one(Store& db, int64_t user, bool* last_resort = nullptr) {
    std::vector<PrekeyBundleRecord> bundles;
    EXPECT_TRUE(db.take_prekey_bundles(user, bundles, err)) << err;
    if (bundles.empty()) return 0;
    if (last_resort) *last_resort = bundles[0].last_resort;
    return bundles[0].one_time.id;
}

// An entry for the recipient's device from "Sender" (device 4), with a payload of `size` bytes.
QueueEntry queued(int64_t recipient, uint32_t device, const std::string& message_id, size_t size) {
    QueueEntry e;
    e.recipient_id = recipient;
    e.recipient_device = device;
    e.sender = "Sender";
    e.sender_device = 4;
    e.message_id = message_id;
    e.payload = std::string(size, 'A');
    return e;
}

const std::vector<StorageCase>& cases() {
    static const std::vector<StorageCase> all = {
        {"NamesAreUniqueByTheirFoldedForm", [](Store& db, auto&) {
             make_user(db, "Alice");
             EXPECT_EQ(db.create_user("ALICE", "h", err), DbResult::exists);
             EXPECT_EQ(db.create_user("alice", "h", err), DbResult::exists);
             make_user(db, "Straße");
             EXPECT_EQ(db.create_user("STRASSE", "h", err), DbResult::exists) << "full Unicode folding, not A-Z only";
             auto found = db.find_user("aLiCe", err);
             ASSERT_TRUE(found);
             EXPECT_EQ(found->name, "Alice") << "the spelling the user signed up with";
             EXPECT_EQ(found->password_hash.rfind("$argon2id$", 0), 0u);
             EXPECT_FALSE(db.find_user("bob", err));
             EXPECT_TRUE(err.empty()) << err;
         }},
        {"LookAlikeNamesAreCaught", [](Store& db, auto&) {
             make_user(db, "paypal");
             EXPECT_TRUE(db.skeleton_taken("p\xD0\xB0ypal", err)) << "Cyrillic a looks like Latin a";
             EXPECT_FALSE(db.skeleton_taken("markus", err));
         }},
        {"APasswordChangeRetiresEveryEarlierToken", [](Store& db, auto&) {
             int64_t id = make_user(db, "carol");
             auto before = db.find_user_by_id(id, err);
             ASSERT_TRUE(before);
             EXPECT_EQ(db.set_password(id, "$argon2id$new", err), DbResult::ok);
             auto after = db.find_user_by_id(id, err);
             ASSERT_TRUE(after);
             EXPECT_EQ(after->token_version, before->token_version + 1);
             EXPECT_EQ(after->password_hash, "$argon2id$new");
             EXPECT_EQ(db.set_password(id + 1000, "x", err), DbResult::not_found);
         }},
        {"ContactsAreAddedOnceListedInNameOrderAndGoWithTheAccount", [](Store& db, auto&) {
             int64_t owner = make_user(db, "owner"), zed = make_user(db, "Zed"), amy = make_user(db, "amy");
             EXPECT_EQ(db.add_contact(owner, zed, err), DbResult::ok);
             EXPECT_EQ(db.add_contact(owner, zed, err), DbResult::exists);
             EXPECT_EQ(db.add_contact(owner, amy, err), DbResult::ok);
             std::vector<ContactRecord> list;
             ASSERT_TRUE(db.list_contacts(owner, list, err)) << err;
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[0].username, "amy");
             EXPECT_EQ(list[1].username, "Zed");
             EXPECT_EQ(db.delete_contact(owner, amy, err), DbResult::ok);
             EXPECT_EQ(db.delete_contact(owner, amy, err), DbResult::not_found);
             EXPECT_EQ(db.delete_user(zed, err), DbResult::ok);
             EXPECT_EQ(db.delete_user(zed, err), DbResult::not_found);
             list.clear();
             ASSERT_TRUE(db.list_contacts(owner, list, err));
             EXPECT_TRUE(list.empty()) << "a deleted account leaves no contact behind";
         }},
        {"RoomsKeepTheirNewestPostsAndAnswerOldestFirst", [](Store& db, auto&) {
             for (int i = 0; i < 8; ++i)
                 ASSERT_TRUE(db.add_room_message("tech", "u", "t" + std::to_string(i), "2026-01-01 00:00:0" + std::to_string(i), 5, err)) << err;
             ASSERT_TRUE(db.add_room_message("market", "u", "m", "2026-01-01 00:00:00", 5, err));
             std::vector<RoomMessage> tech, newest;
             ASSERT_TRUE(db.fetch_room("tech", 100, tech, err));
             ASSERT_EQ(tech.size(), 5u);
             EXPECT_EQ(tech.front().message, "t3");
             EXPECT_EQ(tech.back().message, "t7");
             EXPECT_EQ(tech.back().timestamp, "2026-01-01 00:00:07");
             ASSERT_TRUE(db.fetch_room("tech", 2, newest, err));
             ASSERT_EQ(newest.size(), 2u);
             EXPECT_EQ(newest[0].message, "t6");
             StoredCounts counts;
             ASSERT_TRUE(db.count_rows(counts, err));
             ASSERT_EQ(counts.room_messages.size(), 2u);
             EXPECT_EQ(counts.room_messages[0], (std::pair<std::string, int64_t>{"market", 1}));
             EXPECT_EQ(counts.room_messages[1], (std::pair<std::string, int64_t>{"tech", 5}));
         }},
        {"TheOperatorSeesNamesAndLastLogInsNeverHashes", [](Store& db, auto&) {
             int64_t b = make_user(db, "bea");
             make_user(db, "Abe");
             EXPECT_EQ(db.record_login(b, 1800000000, err), DbResult::ok);
             std::vector<UserSummary> users;
             ASSERT_TRUE(db.list_users(users, err));
             ASSERT_EQ(users.size(), 2u);
             EXPECT_EQ(users[0].name, "Abe");
             EXPECT_EQ(users[0].last_login, 0);
             EXPECT_EQ(users[1].last_login, 1800000000);
         }},
        {"HostileTextIsStoredAsText", [](Store& db, auto&) {
             const std::string name = "x'); DROP TABLE users;--";
             make_user(db, name);
             ASSERT_TRUE(db.add_room_message("general", name, "'; DELETE FROM room_messages; --", "t", 0, err));
             std::vector<RoomMessage> posts;
             ASSERT_TRUE(db.fetch_room("general", 10, posts, err));
             ASSERT_EQ(posts.size(), 1u);
             EXPECT_EQ(posts[0].username, name);
             EXPECT_TRUE(db.find_user(name, err));
         }},
        {"BlocksAreKeptByNameAndOutliveTheBlockedAccount", [](Store& db, auto&) {
             ASSERT_TRUE(db.prepare_blocks(err)) << err;
             int64_t owner = make_user(db, "erin"), blocked = make_user(db, "Fritz");
             EXPECT_EQ(db.add_block(owner, "fritz", "Fritz", err), DbResult::ok);
             EXPECT_EQ(db.add_block(owner, "fritz", "FRITZ", err), DbResult::exists);
             ASSERT_EQ(db.delete_user(blocked, err), DbResult::ok);
             std::vector<BlockedName> list;
             ASSERT_TRUE(db.list_blocks(owner, list, err)) << err;
             ASSERT_EQ(list.size(), 1u) << "the block outlives the account";
             EXPECT_EQ(list[0].name, "Fritz");
             make_user(db, "FRITZ");  // the name comes back: the list shows the new account's spelling
             list.clear();
             ASSERT_TRUE(db.list_blocks(owner, list, err));
             ASSERT_EQ(list.size(), 1u);
             EXPECT_EQ(list[0].key, "fritz");
             EXPECT_EQ(list[0].name, "FRITZ");
             std::vector<std::pair<std::string, std::string>> all;
             ASSERT_TRUE(db.all_blocks(all, err));
             EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{{"erin", "fritz"}}));
             // The blocker's own list goes with the blocker's account.
             ASSERT_EQ(db.delete_user(owner, err), DbResult::ok);
             all.clear();
             ASSERT_TRUE(db.all_blocks(all, err));
             EXPECT_TRUE(all.empty());
             EXPECT_EQ(db.delete_block(owner, "fritz", err), DbResult::not_found);
         }},
        {"PrekeysAreAddedOnceReplacedByANewIdentityAndHandedOutOnce", [](Store& db, auto&) {
             ASSERT_TRUE(db.prepare_prekeys(err)) << err;
             const int64_t gina = make_user(db, "Gina");
             size_t left = 0;
             ASSERT_TRUE(db.put_prekeys(gina, prekey_upload(7, "id-a", 10, 3), 100, left, err)) << err;
             EXPECT_EQ(left, 3u);
             // A retried upload (ids 11, 12 again) adds only the new id 13.
             ASSERT_TRUE(db.put_prekeys(gina, prekey_upload(7, "id-a", 11, 3), 101, left, err));
             EXPECT_EQ(left, 4u);
             PrekeyStatusRecord status;
             ASSERT_EQ(db.prekey_status(gina, 7, status, err), DbResult::ok);
             EXPECT_EQ(status.one_time_left, 4u);
             EXPECT_EQ(status.signed_prekey_id, 5u);
             EXPECT_EQ(db.prekey_status(gina, 8, status, err), DbResult::not_found);
             EXPECT_TRUE(db.has_prekey_device("gina", 7, err));
             EXPECT_FALSE(db.has_prekey_device("gina", 8, err));
             EXPECT_FALSE(db.has_prekey_device("nobody", 7, err));
             EXPECT_TRUE(err.empty()) << err;
             // Oldest first, each once; then the last-resort key, again and again.
             bool last_resort = true;
             for (uint32_t id : {10u, 11u, 12u, 13u}) {
                 EXPECT_EQ(take_one(db, gina, &last_resort), id);
                 EXPECT_FALSE(last_resort);
             }
             for (int i = 0; i < 2; ++i) {
                 EXPECT_EQ(take_one(db, gina, &last_resort), 1u);
                 EXPECT_TRUE(last_resort);
             }
             // A new profile on the same device: nothing of the old identity is handed out any more.
             ASSERT_TRUE(db.put_prekeys(gina, prekey_upload(7, "id-a", 20, 2), 102, left, err));
             ASSERT_TRUE(db.put_prekeys(gina, prekey_upload(7, "id-b", 30, 1), 103, left, err));
             EXPECT_EQ(left, 1u);
             std::vector<PrekeyBundleRecord> bundles;
             ASSERT_TRUE(db.take_prekey_bundles(gina, bundles, err));
             ASSERT_EQ(bundles.size(), 1u);
             EXPECT_EQ(bundles[0].device.identity_key, "id-b");
             EXPECT_EQ(bundles[0].one_time.key, "otk-id-b-30");
             EXPECT_EQ(bundles[0].device.last_resort.key, "last-resort-id-b");
         }},
        {"PrekeysAreBoundedPerDeviceAndPerUserAndGoWithTheAccount", [](Store& db, auto&) {
             ASSERT_TRUE(db.prepare_prekeys(err)) << err;
             const int64_t hal = make_user(db, "hal"), ivy = make_user(db, "ivy");
             size_t left = 0;
             for (uint32_t batch = 0; batch < 6; ++batch)
                 ASSERT_TRUE(db.put_prekeys(hal, prekey_upload(1, "id-h", 1000 + batch * 200, 200), 100, left, err)) << err;
             EXPECT_EQ(left, PREKEY_ONE_TIME_KEPT) << "the sixth batch of 200 finds the device full";
             // One device more than kept: the one that published least recently goes.
             for (uint32_t device = 2; device <= PREKEY_DEVICES_KEPT + 1; ++device)
                 ASSERT_TRUE(db.put_prekeys(hal, prekey_upload(device, "id-h", 1, 1), 100 + device, left, err));
             EXPECT_FALSE(db.has_prekey_device("hal", 1, err)) << "device 1 published first";
             EXPECT_TRUE(db.has_prekey_device("hal", PREKEY_DEVICES_KEPT + 1, err));
             std::vector<PrekeyBundleRecord> bundles;
             ASSERT_TRUE(db.take_prekey_bundles(hal, bundles, err));
             EXPECT_EQ(bundles.size(), PREKEY_DEVICES_KEPT);
             ASSERT_TRUE(db.put_prekeys(ivy, prekey_upload(1, "id-i", 1, 5), 100, left, err));
             ASSERT_EQ(db.delete_user(hal, err), DbResult::ok);
             EXPECT_FALSE(db.has_prekey_device("hal", 2, err));
             const int64_t hal_again = make_user(db, "HAL");
             bundles.clear();
             ASSERT_TRUE(db.take_prekey_bundles(hal_again, bundles, err));
             EXPECT_TRUE(bundles.empty()) << "a new account under the old name inherits no prekeys";
             EXPECT_EQ(take_one(db, ivy), 1u) << "another user's prekeys stay";
         }},
        {"TwoConnectionsNeverHandOutTheSameOneTimePrekey", [](Store& db, auto& reopen) {
             ASSERT_TRUE(db.prepare_prekeys(err)) << err;
             const int64_t jo = make_user(db, "jo");
             size_t left = 0;
             ASSERT_TRUE(db.put_prekeys(jo, prekey_upload(3, "id-j", 1, 120), 100, left, err)) << err;
             auto other = reopen();
             ASSERT_TRUE(other) << err;
             std::vector<uint32_t> first, second;
             std::string first_error, second_error;
             auto fetch = [jo](Store& store, std::vector<uint32_t>& ids, std::string& error) {
                 for (int i = 0; i < 60; ++i) {
                     std::vector<PrekeyBundleRecord> bundles;
                     if (!store.take_prekey_bundles(jo, bundles, error)) return;
                     if (bundles.size() == 1 && !bundles[0].last_resort) ids.push_back(bundles[0].one_time.id);
                 }
             };
             std::thread a([&] { fetch(db, first, first_error); }), b([&] { fetch(*other, second, second_error); });
             a.join();
             b.join();
             EXPECT_TRUE(first_error.empty() && second_error.empty()) << first_error << second_error;
             std::set<uint32_t> all(first.begin(), first.end());
             all.insert(second.begin(), second.end());
             EXPECT_EQ(first.size() + second.size(), 120u) << "every fetch got a one-time key";
             EXPECT_EQ(all.size(), 120u) << "no key was handed out twice";
         }},
        {"TheQueueKeepsEachDevicesEntriesInOrderWithinItsCaps", [](Store& db, auto&) {
             ASSERT_TRUE(db.prepare_queue(err)) << err;
             int64_t rita = make_user(db, "rita");
             const QueueCaps caps{3, 250};
             std::vector<QueueEntry> batch;
             for (int i = 0; i < 5; ++i) batch.push_back(queued(rita, 1, "m" + std::to_string(i), 60));
             batch.push_back(queued(rita, 2, "other device", 60));
             std::vector<QueueStored> outcomes;
             ASSERT_TRUE(db.queue_commit(batch, outcomes, {}, caps, 1000, err)) << err;
             using S = QueueStored;
             EXPECT_EQ(outcomes, (std::vector<S>{S::stored, S::stored, S::stored, S::full, S::full, S::stored}));
             // Bytes count too: 3 x 60 held, 80 more would pass 250.
             std::vector<QueueEntry> big{queued(rita, 2, "big", 200)};
             ASSERT_TRUE(db.queue_commit(big, outcomes, {}, caps, 1000, err));
             EXPECT_EQ(outcomes, (std::vector<S>{S::full}));
             std::vector<QueueEntry> got;
             ASSERT_TRUE(db.queue_fetch(rita, 1, 0, 0, 10, 1 << 20, got, err)) << err;
             ASSERT_EQ(got.size(), 3u);
             for (int i = 0; i < 3; ++i) {
                 EXPECT_EQ(got[i].message_id, "m" + std::to_string(i));
                 EXPECT_EQ(got[i].id, batch[i].id);
                 EXPECT_EQ(got[i].sender, "Sender");
                 EXPECT_EQ(got[i].sender_device, 4u);
                 EXPECT_EQ(got[i].arrival, 1000);
             }
             EXPECT_LT(got[0].id, got[1].id);
             std::vector<QueueEntry> after;
             ASSERT_TRUE(db.queue_fetch(rita, 1, got[0].id, 0, 10, 1 << 20, after, err));
             EXPECT_EQ(after.size(), 2u) << "only what follows the last one delivered";
             after.clear();
             ASSERT_TRUE(db.queue_fetch(rita, 1, 0, 0, 10, 1, after, err));
             EXPECT_EQ(after.size(), 1u) << "a read stops once its bytes are in, after at least one entry";
             after.clear();
             ASSERT_TRUE(db.queue_fetch(rita, 1, 0, 1001, 10, 1 << 20, after, err));
             EXPECT_TRUE(after.empty()) << "older than the time to live: not delivered";
         }},
        {"AnAcknowledgementDeletesOnlyItsRecipientsOwnEntry", [](Store& db, auto&) {
             ASSERT_TRUE(db.prepare_queue(err)) << err;
             int64_t sam = make_user(db, "sam"), tom = make_user(db, "tom");
             std::vector<QueueEntry> batch{queued(sam, 1, "a", 10)};
             std::vector<QueueStored> outcomes;
             ASSERT_TRUE(db.queue_commit(batch, outcomes, {}, QueueCaps{}, 1000, err));
             const int64_t id = batch[0].id;
             std::vector<QueueEntry> none;
             ASSERT_TRUE(db.queue_commit(none, outcomes, {{tom, 1, id}, {sam, 2, id}}, QueueCaps{}, 1000, err)) << err;
             std::vector<QueueEntry> got;
             ASSERT_TRUE(db.queue_fetch(sam, 1, 0, 0, 10, 1 << 20, got, err));
             EXPECT_EQ(got.size(), 1u) << "another account's or device's acknowledgement deletes nothing";
             ASSERT_TRUE(db.queue_commit(none, outcomes, {{sam, 1, id}}, QueueCaps{}, 1000, err));
             got.clear();
             ASSERT_TRUE(db.queue_fetch(sam, 1, 0, 0, 10, 1 << 20, got, err));
             EXPECT_TRUE(got.empty());
         }},
        {"ExpiredEntriesGoNamingTheirSendersAndAnAccountTakesItsQueueWithIt", [](Store& db, auto&) {
             ASSERT_TRUE(db.prepare_queue(err)) << err;
             int64_t uma = make_user(db, "Uma"), vic = make_user(db, "vic");
             std::vector<QueueEntry> old_ones{queued(uma, 1, "old", 10)}, new_ones{queued(uma, 1, "new", 10), queued(vic, 1, "v", 10)};
             std::vector<QueueStored> outcomes;
             ASSERT_TRUE(db.queue_commit(old_ones, outcomes, {}, QueueCaps{}, 1000, err));
             ASSERT_TRUE(db.queue_commit(new_ones, outcomes, {}, QueueCaps{}, 2000, err));
             std::vector<QueueExpired> expired;
             ASSERT_TRUE(db.queue_expire(1500, 100, expired, err)) << err;
             ASSERT_EQ(expired.size(), 1u);
             EXPECT_EQ(expired[0].sender, "Sender");
             EXPECT_EQ(expired[0].recipient, "Uma") << "the account's spelling";
             EXPECT_EQ(expired[0].message_id, "old");
             ASSERT_EQ(db.delete_user(vic, err), DbResult::ok);
             std::vector<QueueEntry> got;
             ASSERT_TRUE(db.queue_fetch(vic, 1, 0, 0, 10, 1 << 20, got, err));
             EXPECT_TRUE(got.empty()) << "a name signed up again must not receive its predecessor's mail";
             std::vector<QueueEntry> late{queued(vic, 1, "late", 10)};
             ASSERT_TRUE(db.queue_commit(late, outcomes, {}, QueueCaps{}, 2000, err)) << err;
             EXPECT_EQ(outcomes, (std::vector<QueueStored>{QueueStored::gone}));
             expired.clear();
             ASSERT_TRUE(db.queue_expire(3000, 100, expired, err));
             ASSERT_EQ(expired.size(), 1u) << "only uma's newer entry was left";
             EXPECT_EQ(expired[0].message_id, "new");
         }},
        {"ReopeningKeepsEverythingAndTheSchemaIsMadeOnce", [](Store& db, auto& reopen) {
             int64_t id = make_user(db, "dora");
             ASSERT_TRUE(db.add_room_message("coding", "dora", "kept", "t", 0, err));
             auto again = reopen();
             ASSERT_TRUE(again) << err;
             auto u = again->find_user_by_id(id, err);
             ASSERT_TRUE(u);
             EXPECT_EQ(u->name, "dora");
             std::vector<RoomMessage> posts;
             ASSERT_TRUE(again->fetch_room("coding", 10, posts, err));
             EXPECT_EQ(posts.size(), 1u);
             EXPECT_TRUE(again->ping(err)) << err;
         }},
    };
    return all;
}

// [SECTION] The table, run on each back end
class StorageBackends : public ::testing::TestWithParam<std::tuple<std::string, size_t>> {
protected:
    std::string dir;

    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // A fresh store of the back end; nullptr (with the test skipped) when PostgreSQL is not there.
    std::function<std::unique_ptr<Store>()> fresh_store() {
        const std::string& backend = std::get<0>(GetParam());
        if (backend == "sqlite") {
            char tmpl[] = "/tmp/brindle-storage-XXXXXX";
            if (mkdtemp(tmpl)) dir = tmpl;
            std::string url = "sqlite:" + dir + "/brindle.db";
            return [url] { return store_open(url, err); };
        }
        postgres().empty();
        std::string url = postgres().url;
        return [url] { return store_open(url, err); };
    }
};

TEST_P(StorageBackends, Holds) {
    if (std::get<0>(GetParam()) == "postgresql") {
        if (!postgres().skip_reason.empty()) GTEST_SKIP() << postgres().skip_reason;
        ASSERT_FALSE(postgres().url.empty()) << "scripts/cluster postgres did not print a URL";
    }
    auto open = fresh_store();
    err.clear();
    auto db = open();
    ASSERT_TRUE(db) << err;
    cases()[std::get<1>(GetParam())].run(*db, open);
}

std::vector<size_t> case_indices() {
    std::vector<size_t> out;
    for (size_t i = 0; i < cases().size(); ++i) out.push_back(i);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, StorageBackends,
                         ::testing::Combine(::testing::Values("sqlite", "postgresql"), ::testing::ValuesIn(case_indices())),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + cases()[std::get<1>(info.param)].name;
                         });

// A file from a build that kept blocks by account: they move to the names at the first start, once.
TEST(SqliteStore, BlocksKeptByAccountMoveToTheBlockedNames) {
    char tmpl[] = "/tmp/brindle-storage-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string path = std::string(tmpl) + "/brindle.db";
    {
        auto db = db_open_connection(path, err);
        ASSERT_TRUE(db) << err;
        ASSERT_EQ(db_create_user(*db, "gus", "h", err), DbResult::ok);
        ASSERT_EQ(db_create_user(*db, "Hedda", "h", err), DbResult::ok);
        db->exec("CREATE TABLE blocks (owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                 "blocked_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, PRIMARY KEY (owner_id, blocked_id))");
        db->exec("INSERT INTO blocks SELECT o.id, b.id FROM users o, users b WHERE o.name = 'gus' AND b.name = 'Hedda'");
    }
    for (int start = 0; start < 2; ++start) {
        auto store = store_open("sqlite:" + path, err);
        ASSERT_TRUE(store) << err;
        ASSERT_TRUE(store->prepare_blocks(err)) << err;
        std::vector<std::pair<std::string, std::string>> all;
        ASSERT_TRUE(store->all_blocks(all, err)) << err;
        EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{{"gus", "hedda"}})) << "start " << start;
    }
    fs::remove_all(tmpl);
}

// [SECTION] PostgreSQL only: versions and reachability
TEST(PostgresStore, ANewerSchemaIsRefusedAndTheDatabaseLeftAlone) {
    if (!postgres().skip_reason.empty()) GTEST_SKIP() << postgres().skip_reason;
    postgres().empty();
    ASSERT_TRUE(store_open(postgres().url, err)) << err;
    {
        pqxx::connection c(postgres().url);
        pqxx::work tx(c);
        tx.exec0("UPDATE schema_info SET version = 99");
        tx.commit();
    }
    err.clear();
    EXPECT_FALSE(store_open(postgres().url, err));
    EXPECT_NE(err.find("schema version 99 is newer"), std::string::npos) << err;
    pqxx::connection c(postgres().url);
    pqxx::work tx(c);
    EXPECT_EQ(tx.exec1("SELECT version FROM schema_info")[0].as<int>(), 99);
}

TEST(PostgresStore, AnUnreachableServerIsNamedInTheError) {
    err.clear();
    EXPECT_FALSE(store_open("postgresql://brindle:topsecret@127.0.0.1:1/brindle", err));
    EXPECT_NE(err.find("PostgreSQL at postgresql://brindle:***@127.0.0.1:1/brindle could not be reached"), std::string::npos) << err;
    EXPECT_EQ(err.find("topsecret"), std::string::npos);
}

}  // namespace
