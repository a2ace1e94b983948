// tests/integration/server_startup_test.cpp — what the server refuses at start: a port that is taken,
// a data folder another server holds, a damaged or missing database beside keys that have served,
// missing keys or certificates beside an existing database, and an expired certificate. Each refusal is
// exit status 1 with a line on standard error, and nothing in the folder is replaced.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "tests/integration/server_fixture.h"
#include "tests/integration/web_tls_fixture.h"

namespace {

const std::string PASSWORD = "start-up password";

// Result of one server run. status is the exit status when the process exited, -2 when it ended
// some other way, and -1 when it was still running at the deadline or the pipe could not be made.
struct Outcome {
    int status = -1;  // exit status; -1 when it was still running after the wait (it started)
    std::string error_text;
};

// Runs the server with args and waits up to wait_s seconds for it to end by itself.
Outcome run_server(const std::vector<std::string>& extra, int wait_s = 10) {
    std::vector<std::string> args = {BRINDLE_BINARY_DIR "/brindlewhisper-server"};
    args.insert(args.end(), extra.begin(), extra.end());
    int err[2];
    // O_CLOEXEC keeps the pipe's read end out of the started server; dup2 clears the flag on the
    // copy at descriptor 2, so stderr survives execv.
    if (pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // If the test process dies, the child is killed too, so no stray server keeps a port or a
        // data folder.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(err[1], 2);
        int devnull = ::open("/dev/null", O_WRONLY);
        // Standard output is discarded; only standard error is collected into error_text.
        dup2(devnull, 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // If execv fails, the child exits 127, which the caller sees as status 127 rather than 1.
        _exit(127);
    }
    // The parent must close its write end, or the read loop below would never see end-of-file.
    close(err[1]);
    Outcome out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    int status = 0;
    bool ended = false;
    // This polls every 20 ms; with the default wait_s of 10 that is at most about 500 checks
    // before the server counts as started.
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A server still running at the deadline is killed and reaped; out.status keeps its -1.
    if (!ended) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else {
        // An exit brought about by a signal is reported as -2, which is different from every real
        // exit status.
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) out.error_text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    return out;
}

// Port 0 is given for any port a case does not contest, so only the port named in the case can
// clash.
std::vector<std::string> args_for(const std::string& data_dir, int https_port = 0, int relay_port = 0) {
    return {"--data", data_dir, "--https-port", std::to_string(https_port), "--relay-port", std::to_string(relay_port)};
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    // The temporary stream truncates the file, writes the bytes, and closes at the end of the
    // statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ServerStart, APortInUseStopsTheStart) {
    TestServer first;
    ASSERT_TRUE(first.start());
    TestServer second_folder;  // only for a fresh folder name
    // The folder name comes from the test's pid; removing it first means leftovers from an earlier
    // run cannot change the outcome.
    std::string other = std::filesystem::temp_directory_path() / ("brindle-port-" + std::to_string(getpid()));
    std::filesystem::remove_all(other);
    struct Case { const char* what; int https_port, relay_port; };
    const Case cases[] = {
        {"https port taken", first.https_port, 0},
        {"relay port taken", 0, first.relay_port},
    };
    for (const auto& c : cases) {
        // Each case takes exactly one of the first server's ports, so the "in use" message can
        // only come from that port.
        Outcome o = run_server(args_for(other, c.https_port, c.relay_port));
        EXPECT_EQ(o.status, 1) << c.what << ": " << o.error_text;
        EXPECT_NE(o.error_text.find("in use"), std::string::npos) << c.what << ": " << o.error_text;
    }
    // The first server still answers every log-in (no second listener shares its port).
    ASSERT_EQ(signup(first, "port_owner", PASSWORD).status, 200);
    // Repeated log-ins check that the running server still serves on its port after both refused
    // starts.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(login(first, "port_owner", PASSWORD).empty());
    std::filesystem::remove_all(other);
}

TEST(ServerStart, ADataFolderAnotherServerHoldsStopsTheStart) {
    TestServer first;
    ASSERT_TRUE(first.start());
    // This uses the same data folder the first server is running on, while it is still running.
    Outcome o = run_server(args_for(first.data_dir));
    EXPECT_EQ(o.status, 1) << o.error_text;
    EXPECT_NE(o.error_text.find("in use by another"), std::string::npos) << o.error_text;
    // Once the first has stopped, the folder is free again.
    ASSERT_EQ(first.stop(), 0);
    // start() after a clean stop uses the folder again, which shows the hold was released.
    EXPECT_TRUE(first.start());
}

// Each case damages a folder that has served one account, then starts on it.
TEST(ServerStart, DamagedDataFoldersAreRefusedAndLeftAsTheyAre) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> damage;
        const char* error_part;
    };
    const Case cases[] = {
        {"empty database", [](const std::string& d) { write_file(d + "/brindle.db", ""); }, "brindle.db"},
        {"database gone", [](const std::string& d) { std::filesystem::remove(d + "/brindle.db"); }, "brindle.db"},
        {"corrupt pages",
         [](const std::string& d) {
             std::string db = file_text(d + "/brindle.db");
             // From offset 4096 onward, every byte becomes 0xA5 XOR the low byte of its index. For
             // example, byte 4096 becomes 0xA5 and byte 4097 becomes 0xA4. The first 4096 bytes
             // stay as written.
             for (size_t i = 4096; i < db.size(); ++i) db[i] = static_cast<char>(0xA5 ^ (i & 0xFF));
             write_file(d + "/brindle.db", db);
         },
         "brindle.db"},
        {"newer schema",
         [](const std::string& d) {
             SQLite::Database db(d + "/brindle.db", SQLite::OPEN_READWRITE);
             // user_version is set to 99, a schema number the server is expected to reject with a
             // message containing "newer".
             db.exec("PRAGMA user_version=99");
         },
         "newer"},
        {"relay signing key gone", [](const std::string& d) { std::filesystem::remove(d + "/relay_sign.key"); },
         "relay_sign.key"},
        {"token key gone", [](const std::string& d) { std::filesystem::remove(d + "/token.key"); }, "token.key"},
        {"TLS files gone",
         [](const std::string& d) {
             // All four TLS files are removed, but the message is only checked for ca.crt.
             for (const char* f : {"/ca.crt", "/ca.key", "/server.crt", "/server.key"}) std::filesystem::remove(d + f);
         },
         "ca.crt"},
    };
    for (const auto& c : cases) {
        TestServer server;
        // The sign-up gives the folder real data, and the clean stop before damage means no
        // running server writes to it afterwards.
        ASSERT_TRUE(server.start()) << c.what;
        ASSERT_EQ(signup(server, "folder_owner", PASSWORD).status, 200) << c.what;
        ASSERT_EQ(server.stop(), 0) << c.what;
        c.damage(server.data_dir);
        std::vector<std::string> before;
        // Every file's name and contents, except server.lock, are taken together as one string, so
        // a change to any of them shows.
        for (const auto& e : std::filesystem::directory_iterator(server.data_dir))
            if (e.path().filename() != "server.lock") before.push_back(e.path().filename().string() + ":" + file_text(e.path()));
        // The list is sorted because directory_iterator gives no fixed order; the before and after
        // lists must line up.
        std::sort(before.begin(), before.end());
        Outcome o = run_server(args_for(server.data_dir));
        EXPECT_EQ(o.status, 1) << c.what << ": " << o.error_text;
        EXPECT_NE(o.error_text.find(c.error_part), std::string::npos) << c.what << ": " << o.error_text;
        std::vector<std::string> after;
        for (const auto& e : std::filesystem::directory_iterator(server.data_dir))
            if (e.path().filename() != "server.lock") after.push_back(e.path().filename().string() + ":" + file_text(e.path()));
        std::sort(after.begin(), after.end());
        EXPECT_TRUE(before == after) << c.what << ": the refused start changed the folder";
    }
}

// [SECTION] Certificates
long days_left(const std::string& cert_file) {
    // -99999 is returned for an unreadable file or certificate; it lies far below any real value,
    // so every later check fails.
    FILE* f = std::fopen(cert_file.c_str(), "r");
    if (!f) return -99999;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return -99999;
    int days = 0, seconds = 0;
    // With nullptr as the start, the difference is measured from now to notAfter. Leftover seconds
    // are dropped, so a certificate that ended yesterday gives a negative day count.
    ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert));
    X509_free(cert);
    return days;
}

// Rewrites dir's server.crt so that it ends in `days` days (negative: already expired), signed by dir's CA.
void age_local_certificate(const std::string& dir, long days) {
    auto read_key = [](const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "r");
        EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        return k;
    };
    FILE* f = std::fopen((dir + "/server.crt").c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY* ca_key = read_key(dir + "/ca.key");
    // Moving notBefore 400 days back keeps it earlier than the new notAfter for both of the test's
    // values, 5 and -3.
    X509_gmtime_adj(X509_getm_notBefore(cert), -400L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), days * 24 * 3600);
    // Changing the dates breaks the old signature. Re-signing with the folder's own CA key keeps
    // the chain intact, so only the date can prompt renewal.
    X509_sign(cert, ca_key, EVP_sha256());
    f = std::fopen((dir + "/server.crt").c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
}

TEST(ServerStart, AGeneratedCertificateIsRenewedBeforeItExpires) {
    TestServer server;
    ASSERT_TRUE(server.start());
    ASSERT_EQ(signup(server, "renewal_user", PASSWORD).status, 200);
    long fresh = days_left(server.data_dir + "/server.crt");
    std::printf("a new local certificate lasts %ld days\n", fresh);
    ASSERT_EQ(server.stop(), 0);
    for (long days : {5L, -3L}) {
        age_local_certificate(server.data_dir, days);
        // days_left drops the leftover seconds, so a certificate aged to `days` reports at most
        // that many.
        ASSERT_LE(days_left(server.data_dir + "/server.crt"), days);
        std::string ca_before = file_text(server.ca_file);
        ASSERT_TRUE(server.start()) << "ends in " << days << " days";
        // A count above 300 shows a new full-length certificate was issued at start, not the aged
        // one kept.
        EXPECT_GT(days_left(server.data_dir + "/server.crt"), 300) << "renewed at start";
        EXPECT_EQ(file_text(server.ca_file), ca_before) << "clients keep trusting the same authority";
        EXPECT_FALSE(login(server, "renewal_user", PASSWORD).empty()) << "the renewed certificate verifies";
        ASSERT_EQ(server.stop(), 0);
    }
}

TEST(ServerStart, AnExpiredOrUnreadableOperatorCertificateStopsTheStart) {
    std::string folder = web_test::scratch_folder("operator-tls");
    web_test::TestPki pki = web_test::make_test_pki(folder);
    std::string other = folder + "/data";
    // Age the operator's certificate: re-sign it so that it ended yesterday.
    {
        FILE* f = std::fopen(pki.cert_path.c_str(), "r");
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        // notBefore ten days back and notAfter one day back give a certificate that ended
        // yesterday.
        X509_gmtime_adj(X509_getm_notBefore(cert), -10L * 24 * 3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), -24L * 3600);
        EVP_PKEY* signer = EVP_EC_gen("P-256");  // the signature no longer matters to the date check
        X509_sign(cert, signer, EVP_sha256());
        f = std::fopen((folder + "/expired.crt").c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(signer);
    }
    write_file(folder + "/garbage.crt", "not a certificate");
    struct Case { const char* what; std::string cert; const char* error_part; };
    const Case cases[] = {
        {"expired", folder + "/expired.crt", "expired"},
        {"not a certificate", folder + "/garbage.crt", "garbage.crt"},
        {"missing", folder + "/missing.crt", "missing.crt"},
    };
    for (const auto& c : cases) {
        auto args = args_for(other);
        // The operator's key is the same in every case; only the certificate path varies.
        args.insert(args.end(), {"--tls-cert", c.cert, "--tls-key", pki.key_path});
        Outcome o = run_server(args);
        EXPECT_EQ(o.status, 1) << c.what << ": " << o.error_text;
        EXPECT_NE(o.error_text.find(c.error_part), std::string::npos) << c.what << ": " << o.error_text;
    }
    // The valid one starts.
    auto args = args_for(other);
    args.insert(args.end(), {"--tls-cert", pki.cert_path, "--tls-key", pki.key_path});
    // A server that accepts the certificate keeps running, so after 3 s run_server kills it and
    // reports -1.
    EXPECT_EQ(run_server(args, 3).status, -1) << "a valid operator certificate starts";
    std::filesystem::remove_all(folder);
}

}  // namespace
