// tests/integration/server_admin_test.cpp — `brindlewhisper-server admin` against real data folders,
// beside a running server: each sub-command's effect, its refusals, backup under writes, restore,
// the configuration file, and the operator's log lines.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/file.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/integration/server_fixture.h"

using nlohmann::json;

namespace {

// The password every test account is given. The admin command reads it from standard input, so the
// callers append a line feed.
const std::string PASSWORD = "admin test password";

// Prepends "admin --data <folder>" so that each sub-command acts on this server's data folder.
// run_server_binary then prepends the binary path, so {"counts"} runs as brindlewhisper-server
// admin --data D counts. args is taken by value, so the caller's vector is left untouched.
ProgramResult admin(const TestServer& server, std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"admin", "--data", server.data_dir});
    return run_server_binary(args, input);
}

// mkdtemp replaces the XXXXXX in tmpl in place, so the returned string is the name of the folder
// it actually made, or "" when it could not make one.
std::string temp_folder() {
    char tmpl[] = "/tmp/brindle-admin-test-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

// Posts one chat message to the "tech" room as the token's owner. The backup test later counts
// these rows in room_messages.
HttpAnswer post_room(const TestServer& server, const std::string& token, const std::string& text) {
    return https_request(server, "/private/chatroom_send.php", json{{"message", text}, {"room", "tech"}}.dump(), &token);
}

// Waits until `counts` reports the expected signed-in figure (the relay handles hellos on its own thread).
bool wait_for_signed_in(const TestServer& server, int expected) {
    // Polls at most 100 times, 50 ms apart, on top of the run time of each admin call. The
    // expected text ends with "\n" so that waiting for 1 does not match "signed-in 10".
    for (int i = 0; i < 100; ++i) {
        if (admin(server, {"counts"}).out.find("signed-in " + std::to_string(expected) + "\n") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One running server with alice already made. Each case must exit with its status and name its
// rule on standard error, and afterwards only alice exists, still with her password.
TEST(ServerAdmin, RefusalsNameTheRuleAndChangeNothing) {
    TestServer server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(admin(server, {"add-user", "alice"}, PASSWORD + "\n").status, 0);
    // A folder that already exists beside the data folder, so backup must refuse it as a target.
    const std::string backup_target = server.data_dir + "/../existing-folder";
    ASSERT_EQ(mkdir(backup_target.c_str(), 0700), 0);
    // status is 1 where a rule refused the request and 2 where the command line itself is
    // malformed (an unknown sub-command or a wrong number of arguments).
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string text;  // expected on standard error
    } cases[] = {
        {{"add-user", "ab"}, PASSWORD + "\n", 1, "a user name is 3 to 32 bytes"},
        {{"add-user", "has space"}, PASSWORD + "\n", 1, "a user name is 3 to 32 bytes"},
        {{"add-user", ".hidden"}, PASSWORD + "\n", 1, "leading dot"},
        {{"add-user", "a/b/c"}, PASSWORD + "\n", 1, "a user name is"},
        {{"add-user", "bob"}, "short\n", 1, "a password is 8 to 128 bytes"},
        {{"add-user", "bob"}, std::string(129, 'x') + "\n", 1, "a password is 8 to 128 bytes"},
        {{"add-user", "bob"}, "", 1, "no password on standard input"},
        {{"add-user", "ALICE"}, PASSWORD + "\n", 1, "user ALICE exists"},
        {{"reset-password", "nobody"}, PASSWORD + "\n", 1, "no user nobody"},
        {{"reset-password", "alice"}, "short\n", 1, "a password is 8 to 128 bytes"},
        {{"delete-user", "nobody"}, "", 1, "no user nobody"},
        {{"backup", backup_target}, "", 1, "exists; a backup goes to a new folder"},
        {{"restore", server.data_dir + "/../no-such-backup"}, "", 1, "the server is running"},
        {{"frobnicate"}, "", 2, "bad command: frobnicate"},
        {{"add-user"}, "", 2, "bad command: add-user"},
        {{"list-users", "extra"}, "", 2, "bad command: list-users"},
    };
    for (const Case& c : cases) {
        ProgramResult r = admin(server, c.args, c.input);
        // A label for failure messages, such as "add-user bob".
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        // Only a substring is checked, so "a user name is" also matches the longer rule text.
        EXPECT_NE(r.err.find(c.text), std::string::npos) << what << ": " << r.err;
    }
    // Nothing above made an account or let bob in; alice kept her password.
    ProgramResult list = admin(server, {"list-users"});
    // The exact match, a header plus one row with "never" for an account that has not logged in,
    // shows that no refused case made an account.
    EXPECT_EQ(list.out, "NAME\tLAST LOG-IN (UTC)\nalice\tnever\n");
    // login returns "" when the log-in fails, so empty means refused.
    EXPECT_FALSE(login(server, "alice", PASSWORD).empty());
    EXPECT_TRUE(login(server, "bob", PASSWORD).empty());
}

// No server runs here. An unreadable config file and a bare "admin" exit with 2. A folder without
// a database exits with 1.
TEST(ServerAdmin, WithoutADataFolderItSaysHowToNameOne) {
    ProgramResult r = run_server_binary({"admin", "--config", "/nonexistent/server.conf", "list-users"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("/nonexistent/server.conf: cannot be read"), std::string::npos) << r.err;
    r = run_server_binary({"admin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: brindlewhisper-server admin"), std::string::npos) << r.err;
    // The folder exists but is empty: the command must refuse it instead of creating a database
    // there.
    const std::string empty = temp_folder();
    r = run_server_binary({"admin", "--data", empty, "list-users"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds no brindle.db"), std::string::npos) << r.err;
    std::filesystem::remove_all(empty);
}

// What an operator does to accounts while users are on: each change reaches the web service and the
// relay of the running server at once.
TEST(ServerAdmin, AccountChangesTakeEffectOnARunningServer) {
    TestServer server;
    ASSERT_TRUE(server.start());
    ProgramResult added = admin(server, {"add-user", "carol"}, PASSWORD + "\n");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "added carol\n");
    std::string token = login(server, "carol", PASSWORD);
    ASSERT_FALSE(token.empty()) << "an account the operator made logs in over HTTPS";
    ProgramResult list = admin(server, {"list-users"});
    // Once carol has logged in, her row no longer says "never". The next check looks for a UTC
    // time beginning with "20" after the tab.
    EXPECT_EQ(list.out.find("carol\tnever"), std::string::npos) << "the log-in is recorded: " << list.out;
    EXPECT_NE(list.out.find("carol\t20"), std::string::npos) << list.out;

    LineSocket relay;
    // sign_in is true once the hello is sent, because the relay answers a good hello with nothing.
    // wait_for_signed_in therefore polls counts until the relay's thread has registered carol.
    ASSERT_TRUE(relay.sign_in(server.relay_port, "carol", token));
    ASSERT_TRUE(wait_for_signed_in(server, 1)) << admin(server, {"counts"}).out;
    ProgramResult counts = admin(server, {"counts"});
    EXPECT_NE(counts.out.find("users 1\n"), std::string::npos) << counts.out;
    EXPECT_NE(counts.out.find("connections 1\n"), std::string::npos) << counts.out;

    const std::string new_password = "a brand new password";
    // The new password goes on standard input. Three effects follow: the relay drops carol's open
    // connection, the old token gets 401, and the old password no longer logs in.
    ProgramResult reset = admin(server, {"reset-password", "carol"}, new_password + "\n");
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_TRUE(relay.closed_by_peer()) << "the relay drops the connection of the reset account";
    EXPECT_EQ(https_request(server, "/private/get_contacts.php", "", &token).status, 401) << "old token revoked";
    EXPECT_TRUE(login(server, "carol", PASSWORD).empty());
    std::string second = login(server, "carol", new_password);
    ASSERT_FALSE(second.empty());

    LineSocket again;
    ASSERT_TRUE(again.sign_in(server.relay_port, "carol", second));
    ASSERT_TRUE(wait_for_signed_in(server, 1));
    // "Carol" with a capital letter checks the case-insensitive match. The output gives the stored
    // name, "carol".
    ProgramResult deleted = admin(server, {"delete-user", "Carol"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "deleted carol\n") << "names match regardless of ASCII case";
    EXPECT_TRUE(again.closed_by_peer());
    EXPECT_EQ(https_request(server, "/private/get_contacts.php", "", &second).status, 401);
    EXPECT_TRUE(login(server, "carol", new_password).empty());
    EXPECT_NE(admin(server, {"counts"}).out.find("users 0\n"), std::string::npos);

    // Nothing the operator typed or the server stores as a secret ever comes back.
    for (const ProgramResult* r : {&added, &list, &counts, &reset, &deleted}) {
        for (const std::string& secret : {PASSWORD, new_password, std::string("$argon2id")}) {
            EXPECT_EQ(r->out.find(secret), std::string::npos);
            EXPECT_EQ(r->err.find(secret), std::string::npos);
        }
    }
}

// The load-test form: many users in one call, each line answered, the good ones usable.
TEST(ServerAdmin, BulkAddMakesUsableAccountsAndReportsEachRefusal) {
    TestServer server;
    ASSERT_TRUE(server.start());
    // The input is a "#" line, 12 good lines ending in CRLF, a blank line, then four bad lines.
    // Comment and blank lines are not counted, so 12 + 4 gives "added 12 of 16", and the refusals
    // make the status 1.
    std::string input = "# load users\n";
    for (int i = 0; i < 12; ++i) input += "load" + std::to_string(i) + " pass word " + std::to_string(i) + "\r\n";
    // bad|name breaks the name rule, "tiny" is under 8 bytes, load3 repeats an earlier name, and
    // nopassword has no password at all.
    input += "\nbad|name some password\nshortpw tiny\nload3 duplicate password\nnopassword\n";
    ProgramResult r = admin(server, {"add-user", "--bulk"}, input);
    EXPECT_EQ(r.status, 1) << "some lines were refused";
    EXPECT_NE(r.out.find("added 12 of 16\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("refused: bad|name: a user name is"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused: shortpw: a password is 8 to 128 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused: load3: user load3 exists"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused: nopassword: a password is"), std::string::npos) << r.err;
    // Each refusal names the user but must not echo the rest of the line.
    EXPECT_EQ(r.err.find("pass word"), std::string::npos) << "passwords never echoed";
    // The password is the rest of the line, blanks included; the line end is not part of it.
    EXPECT_FALSE(login(server, "load0", "pass word 0").empty());
    EXPECT_FALSE(login(server, "load11", "pass word 11").empty());
    // load3 keeps its first password: the duplicate line changed nothing.
    EXPECT_FALSE(login(server, "load3", "pass word 3").empty());
}

// A writer keeps posting while the backup runs; every post acknowledged before the backup started is in
// it, and a server started on the restored folder takes the old passwords and the old tokens.
TEST(ServerAdmin, BackupWhileWritingThenRestoreKeepsEveryAcknowledgedWrite) {
    TestServer server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(admin(server, {"add-user", "writer"}, PASSWORD + "\n").status, 0);
    std::string token = login(server, "writer", PASSWORD);
    ASSERT_FALSE(token.empty());
    // acknowledged counts the posts answered with 200. stop ends the writer's loop once the main
    // thread has seen enough.
    std::atomic<int> acknowledged{0};
    std::atomic<bool> stop{false};
    // Posting is limited per user (a burst, then a few a second): the writer waits out each 429 and
    // counts only what the server acknowledged.
    std::thread writer([&] {
        // i advances only on a 200, so a 429 retries the same text after 50 ms, and any other
        // status ends the thread. After acknowledged = ++i, posts 0 to i-1 are all stored.
        for (int i = 0; !stop;) {
            int status = post_room(server, token, "post " + std::to_string(i)).status;
            if (status == 429) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); continue; }
            if (status != 200) break;
            acknowledged = ++i;
        }
    });
    while (acknowledged < 12) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string folder = temp_folder(), backup = folder + "/backup", restored = folder + "/restored";
    // before_backup is read before the call and after_backup after it. Posts 0 to before_backup-1
    // must be in the copy, and the copy can hold no more than the later count allows.
    int before_backup = acknowledged;
    ProgramResult b = admin(server, {"backup", backup});
    int after_backup = acknowledged;
    while (acknowledged < after_backup + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    writer.join();
    ASSERT_EQ(b.status, 0) << b.err;
    struct stat st{};
    ASSERT_EQ(stat((backup + "/brindle.db").c_str(), &st), 0);
    // The mask keeps only the permission bits, so the copy must have exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy holds password hashes";
    ASSERT_EQ(stat((backup + "/token.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The target folder "restored" does not exist yet, and restoring into it involves no running
    // server.
    ProgramResult r = run_server_binary({"admin", "--data", restored, "restore", backup});
    ASSERT_EQ(r.status, 0) << r.err;
    {
        // The restored database is opened read-only to list which posts it holds.
        SQLite::Database db(restored + "/brindle.db", SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT message FROM room_messages WHERE room = 'tech'");
        std::set<std::string> kept;
        while (q.executeStep()) kept.insert(q.getColumn(0).getString());
        for (int i = 0; i < before_backup; ++i) EXPECT_TRUE(kept.count("post " + std::to_string(i))) << i;
        // For example, with after_backup at 15, at most 16 rows may be present: the 15
        // acknowledged posts plus one that was in flight when the copy was taken.
        EXPECT_LE(kept.size(), static_cast<size_t>(after_backup + 1)) << "the copy is of one moment";
    }
    TestServer second;
    second.data_dir = restored;
    ASSERT_TRUE(second.start());
    // A 200 for the old token shows that token.key came back unchanged. The equal public key shows
    // that the relay's signing key came back too.
    EXPECT_EQ(https_request(second, "/private/get_contacts.php", "", &token).status, 200) << "token key restored";
    EXPECT_FALSE(login(second, "writer", PASSWORD).empty());
    EXPECT_EQ(read_whole_file(second.sign_pub_key_file), read_whole_file(server.sign_pub_key_file));
    // Stopped first, because restore refuses while the folder's lock is held.
    second.stop();

    // Restoring over a stopped server's folder replaces its database, stale log files and all.
    ASSERT_EQ(admin(second, {"add-user", "after_backup"}, PASSWORD + "\n").status, 0);
    r = run_server_binary({"admin", "--data", restored, "restore", backup});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(admin(second, {"list-users"}).out.find("after_backup"), std::string::npos);
    {
        // A server starting up holds the folder's lock before anything else: restore waits for no one.
        int held = open((restored + "/server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        r = run_server_binary({"admin", "--data", restored, "restore", backup});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("the server is running"), std::string::npos) << r.err;
        close(held);
    }
    // The parent folder holds only the backup and restored subfolders, not a database of its own,
    // so it is not a usable backup.
    r = run_server_binary({"admin", "--data", restored, "restore", folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds no usable backup"), std::string::npos) << r.err;
    std::filesystem::remove_all(folder);
}

// A backup copied about loosely (every file world-readable and writable) is restored with the secrets
// owner-only: the database's password hashes and the private keys never become readable by others.
TEST(ServerAdmin, RestoreOfALooselyCopiedBackupLeavesSecretsOwnerOnly) {
    TestServer server;
    ASSERT_TRUE(server.start());
    const std::string folder = temp_folder(), backup = folder + "/backup", restored = folder + "/restored";
    ProgramResult b = admin(server, {"backup", backup});
    ASSERT_EQ(b.status, 0) << b.err;
    server.stop();
    // Every file in the backup, the database and private keys included, is made readable and
    // writable by everyone before the restore.
    for (const auto& entry : std::filesystem::directory_iterator(backup)) ::chmod(entry.path().c_str(), 0666);
    ProgramResult r = run_server_binary({"admin", "--data", restored, "restore", backup});
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        const char* file;
        mode_t mode;
    } expected[] = {{"brindle.db", 0600}, {"token.key", 0600}, {"relay_sign.key", 0600},
                    {"relay_sign_pub.key", 0644}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        struct stat st{};
        ASSERT_EQ(stat((restored + "/" + e.file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, e.mode);
    }
    // server.key and ca.key are checked only when they exist. For these, the group and other bits
    // (0077) must simply be clear.
    for (const char* f : {"server.key", "ca.key"}) {
        struct stat st{};
        if (stat((restored + "/" + f).c_str(), &st) == 0) EXPECT_EQ(st.st_mode & 0077, 0u) << f;
    }
    TestServer second;  // and the restored folder still serves
    second.data_dir = restored;
    EXPECT_TRUE(second.start());
    second.stop();
    std::filesystem::remove_all(folder);
}

TEST(ServerAdmin, ConfigurationFileGivesTheCommandLinesOptions) {
    const std::string folder = temp_folder();
    // The file uses blanks around "=", leading blanks, trailing blanks after the data path and a
    // "#" line. The add-user below succeeds only if the folder read from here matches the one the
    // server made.
    std::ofstream(folder + "/server.conf") << "# test\n  data = " << folder << "/data  \nbind=127.0.0.1\n"
                                           << "relay-port = 0\nhttps-port = 0\ntoken-ttl = 5\n";
    // Exits with 1 because no database exists before the first start.
    ASSERT_EQ(run_server_binary({"admin", "--config", folder + "/server.conf", "list-users"}).status, 1)
        << "no database before the first start";
    TestServer server;
    server.binary = BRINDLE_BINARY_DIR "/brindlewhisper-server";
    server.data_dir = folder + "/data";
    // TestServer passes its own --data and other flags rather than the config file, and the start
    // creates the data folder.
    ASSERT_TRUE(server.start()) << "a plain start first makes the folder";
    server.stop();
    ProgramResult added = run_server_binary({"admin", "--config", folder + "/server.conf", "add-user", "confy"},
                                            PASSWORD + "\n");
    EXPECT_EQ(added.status, 0) << added.err << " (admin reads the data folder from the file)";
    // A bad line is named by file and line number, and nothing starts.
    std::ofstream(folder + "/bad.conf") << "data = /tmp/x\nrelay-port 6000\n";
    ProgramResult bad = run_server_binary({"--config", folder + "/bad.conf"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad.conf:2: expected key = value"), std::string::npos) << bad.err;
    std::filesystem::remove_all(folder);
}

// The operator's log: start, addresses, refused hellos with their reason, tripped limits, stop — and
// never a token or password.
TEST(ServerAdmin, LogLinesTellTheOperatorWhatHappenedWithoutSecrets) {
    const std::string folder = temp_folder();
    TestServer server;
    // The server's standard error, its log, is appended to this file.
    server.stderr_file = folder + "/server.log";
    ASSERT_TRUE(server.start());
    ASSERT_EQ(admin(server, {"add-user", "logged"}, PASSWORD + "\n").status, 0);
    std::string token = login(server, "logged", PASSWORD);
    LineSocket wrong_user;
    // A valid token for "logged", presented under another name: the relay must close the
    // connection.
    ASSERT_TRUE(wrong_user.sign_in(server.relay_port, "someone_else", token));
    EXPECT_TRUE(wrong_user.closed_by_peer());
    LineSocket garbage;
    ASSERT_TRUE(garbage.connect_to(server.relay_port));
    // A line without "|" is not a hello and gets the connection closed.
    garbage.send_line("no bar here");
    EXPECT_TRUE(garbage.closed_by_peer());
    // Eleven failed log-ins are made to trip the limit. Their answers are ignored.
    for (int i = 0; i < 11; ++i) login(server, "logged", "wrong password " + std::to_string(i));
    // stop sends SIGTERM, and a clean exit status 0 is expected, along with the "stopping" and
    // "stopped" lines.
    EXPECT_EQ(server.stop(), 0);
    std::string log = read_whole_file(server.stderr_file);
    for (const std::string& line : {
             std::string("brindlewhisper-server: relay listening on 127.0.0.1:"),
             std::string("brindlewhisper-server: https listening on 127.0.0.1:"),
             std::string("brindlewhisper-server: started, data in "),
             std::string("relay: refused hello from 127.0.0.1 as someone_else: token of another user"),
             std::string("relay: refused hello from 127.0.0.1: not a hello line"),
             std::string("web: log-in limit tripped for user logged from 127.0.0.1\n"),
             std::string("brindlewhisper-server: stopping on SIGTERM\n"),
             std::string("brindlewhisper-server: stopped\n"),
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log:\n" << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    // This is the part before the first '.'. If the token had no '.', substr would take the whole
    // token.
    EXPECT_EQ(log.find(token.substr(0, token.find('.'))), std::string::npos);
    // Neither the wrong passwords nor the word "password" may appear anywhere in the log.
    EXPECT_EQ(log.find("password"), std::string::npos);
    EXPECT_EQ(log.find("no bar here"), std::string::npos) << "line contents stay out of the log";
    std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// The packaged service owns its folder; root running the command must not leave root-owned files there.
TEST(ServerAdmin, RootActsAsTheOwnerOfTheDataFolder) {
    // chown to another user needs an effective uid of 0.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TestServer server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(server.stop(), 0);
    std::filesystem::path data = server.data_dir;
    // Every entry, and the folder itself, is handed to nobody as a service user would own them.
    // lchown is used so that links themselves change owner rather than their targets.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
        ASSERT_EQ(lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown(data.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // 0755 lets nobody pass through into the data folder.
    ASSERT_EQ(chmod(data.parent_path().c_str(), 0755), 0);  // the test's own folder: let nobody in

    // The command runs as root. The check at the end expects every data entry still to belong to
    // nobody, so the command must act as the folder's owner.
    ProgramResult added = admin(server, {"add-user", "owned"}, "owned password\n");
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string backup = data.parent_path().string() + "/owned-backup";
    // A world-writable folder with the sticky bit, so that nobody can create the backup folder
    // there.
    ASSERT_EQ(chmod(data.parent_path().c_str(), 01777), 0);  // where nobody may make the backup folder
    ProgramResult b = admin(server, {"backup", backup});
    ASSERT_EQ(b.status, 0) << b.err;
    struct stat st{};
    ASSERT_EQ(stat((backup + "/brindle.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << "the backup is the service user's, like the data it copies";
    // lstat is used so that each entry's own owner is checked, not the owner of a link's target.
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << entry.path();
    }
}

}  // namespace
