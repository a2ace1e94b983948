// tests/unit/transfer_sending_test.cpp — the sending side: chunk arithmetic, media types, send_file's
// checks, and the sealed upload as the relay would receive it (over a socket pair, no network).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "relay/outgoing.h"
#include "relay/writer.h"
#include "relay_test_support.h"
#include "transfer/registry.h"
#include "transfer/sending.h"
#include "transfer/texts.h"

namespace {

using relay_test::captured;

// Stands in for the relay connection: the client writes into one end of a socket pair, a reader thread
// collects the lines from the other.
struct RelayEnd {
    int far_fd = -1;
    std::thread reader;
    std::mutex mutex;
    std::vector<std::string> lines;

    RelayEnd() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        auto io = std::make_shared<asio::io_context>();
        auto socket = std::make_shared<asio::ip::tcp::socket>(*io);
        socket->assign(asio::ip::tcp::v4(), fds[0]);
        {
            MutexLock lock(g_socket_mutex);
            g_io_context = io;
            g_client_socket = socket;
            g_relay_writer = start_relay_writer(io, socket);
        }
        far_fd = fds[1];
        reader = std::thread([this] { read_lines(); });
    }
    ~RelayEnd() {
        close_client_connection();
        if (reader.joinable()) reader.join();
        close(far_fd);
    }
    // Closes the client's end and waits until every line written so far has been read.
    std::vector<std::string> finish() {
        close_client_connection();
        if (reader.joinable()) reader.join();
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

private:
    void read_lines() {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(far_fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t lf;
            std::lock_guard<std::mutex> lock(mutex);
            while ((lf = buffer.find('\n')) != std::string::npos) {
                lines.push_back(buffer.substr(0, lf));
                buffer.erase(0, lf + 1);
            }
        }
    }
};

class TransferSending : public ::testing::Test {
protected:
    std::string folder, previous_folder;
    relay_test::Party alice;

    void SetUp() override {
        relay_test::start_clean_client();
        transfer_registry.reset();
        char tmpl[] = "/tmp/brindle-transfer-send-XXXXXX";
        folder = mkdtemp(tmpl);
        previous_folder = std::filesystem::current_path();
        std::filesystem::current_path(folder);
    }
    void TearDown() override {
        relay_notice_observer = nullptr;
        std::filesystem::current_path(previous_folder);
        std::filesystem::remove_all(folder);
        transfer_registry.reset();
    }

    // The receive loop's hand-over of an acceptance; the upload runs on its own thread, waited for here.
    static void accept_and_wait(const std::string& name, const std::string& peer) {
        handle_file_accept(name, peer);
        for (int waited = 0; waited < 10000 && is_upload_in_progress(peer, name); waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(is_upload_in_progress(peer, name)) << name;
    }
    void show_peer(const std::string& peer) {
        MutexLock lock(chat_mutex);
        active_chat_peer = peer;
    }
    void establish_alice() {
        MutexLock lock(key_tables_mutex);
        std::copy(alice.public_key, alice.public_key + sizeof alice.public_key, peer_public_keys["alice"].begin());
        encryption_ready_for["alice"] = true;
        key_sent_for["alice"] = true;
    }
    static std::string make_file(const std::string& name, std::size_t size) {
        std::string data(size, '\0');
        randombytes_buf(data.data(), data.size());
        std::ofstream(name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        return data;
    }
    // The plaintexts of the sealed lines to alice, in order.
    std::vector<std::string> opened_for_alice(const std::vector<std::string>& lines) {
        std::vector<std::string> texts;
        for (const std::string& line : lines) {
            EXPECT_EQ(line.rfind("TO:alice|", 0), 0u) << line;
            texts.push_back(relay_test::open_as(alice, own_public_key().data(), line.substr(9)));
        }
        return texts;
    }
};

TEST(TransferChunks, CountsAndLengths) {
    struct Case {
        std::uint64_t size, count;
    } cases[] = {{0, 0}, {1, 1}, {8192, 1}, {8193, 2}, {20000, 3}, {12582912, 1536}, {12582913, 1537}};
    for (const Case& c : cases) EXPECT_EQ(chunk_count_for(c.size), c.count) << c.size;
    EXPECT_EQ(chunk_count_for(UINT64_MAX), UINT64_MAX / 8192 + 1);  // no wrap-around near the top
    EXPECT_EQ(MAX_FILE_CHUNKS, 1536u);

    std::uint64_t lengths[] = {8192, 8192, 3616, 0};
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(chunk_length_for(20000, i), lengths[i]) << i;
    EXPECT_EQ(chunk_length_for(8192, 0), 8192u);
    EXPECT_EQ(chunk_length_for(0, 0), 0u);
}

TEST(TransferMediaTypes, ByExtensionCaseIgnored) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"Photo.JPG", "image/jpeg"},        {"a.jpeg", "image/jpeg"},
        {"notes", "application/octet-stream"}, {"notes.", "application/octet-stream"},
        {".bashrc", "application/octet-stream"}, {"song.mp3", "audio/mp3 "},
        {"a.tar.gz", "application/gzip"},   {"deck.PPTX", "application/presentational powerpoint"},
        {"clip.wmv", "video/Windows Media"}, {"sheet.xlsx", "application/excel"},
        {"sheet.xls", "application/excel"}, {"x.7z", "application/x-7z-compressed"},
        {"x.svg", "image/svg+xml"},          {"x.htm", "text/html"},
        {"x.unknown", "application/octet-stream"}, {"x.exe", "application/exe"},
    };
    for (const Case& c : cases) EXPECT_EQ(media_type_for(c.name), c.type) << c.name;
}

TEST_F(TransferSending, RefusalsStoreNothing) {
    send_file("missing.bin");
    EXPECT_TRUE(captured().has(texts::transfer::NO_ACTIVE_PEER));

    show_peer("alice");
    send_file("missing.bin");
    EXPECT_TRUE(captured().has(texts::transfer::cannot_open("missing.bin")));
    std::filesystem::create_directory("a_folder");
    send_file("a_folder");
    EXPECT_TRUE(captured().has(texts::transfer::cannot_open("a_folder")));

    make_file("big.bin", MAX_FILE_SIZE + 1);
    send_file("big.bin");
    EXPECT_TRUE(captured().has(texts::transfer::TOO_LARGE));

    make_file("a|b.txt", 10);  // "|" would split the offer's fields at the peer
    send_file("a|b.txt");
    EXPECT_TRUE(captured().has(texts::transfer::UNSENDABLE_NAME));

    {
        MutexLock lock(pending_file_mutex);
        EXPECT_TRUE(prepared_file_data.empty());
    }
    EXPECT_FALSE(has_outgoing_transfer_for("alice"));
}

TEST_F(TransferSending, OfferOfTheLargestFileIsSealedAndItsBytesWait) {
    RelayEnd relay;
    establish_alice();
    show_peer("alice");
    std::string data = make_file("Photo.JPG", MAX_FILE_SIZE);
    send_file(folder + "/Photo.JPG");
    EXPECT_TRUE(captured().has(texts::transfer::offer_sent("Photo.JPG", 12582912, "image/jpeg")));

    {
        MutexLock lock(pending_file_mutex);
        EXPECT_EQ(prepared_file_data[make_file_key("alice", "Photo.JPG")], data);
    }
    std::optional<TransferStatus> record = get_outgoing_transfer_for("alice");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->file_name, "Photo.JPG");
    EXPECT_EQ(record->total_bytes, MAX_FILE_SIZE);
    EXPECT_EQ(record->bytes_sent, 0u);

    std::vector<std::string> texts = opened_for_alice(relay.finish());
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "FILE_OFFER:Photo.JPG|12582912|image/jpeg");
}

TEST_F(TransferSending, AcceptStreamsSealedChunksInOrderAndClearsTheRecord) {
    RelayEnd relay;
    establish_alice();
    show_peer("alice");
    std::string data = make_file("notes.txt", 20000);
    send_file("notes.txt");
    accept_and_wait("notes.txt", "alice");
    // alice announced no saved report: "sent", never that it was delivered
    EXPECT_TRUE(captured().has(texts::transfer::sent("notes.txt", "alice")));
    EXPECT_FALSE(has_outgoing_transfer_for("alice"));
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_TRUE(prepared_file_data.empty());
    }
    // Our own upload's acceptance must not admit chunks of that name from the peer.
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_TRUE(accepted_files.empty());
    }

    std::vector<std::string> texts = opened_for_alice(relay.finish());
    ASSERT_EQ(texts.size(), 4u);  // the offer, then three chunks
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
        std::string prefix = "FILE:notes.txt|" + std::to_string(i) + "|3|";
        ASSERT_EQ(texts[i + 1].rfind(prefix, 0), 0u) << texts[i + 1].substr(0, 40);
        std::string b64 = texts[i + 1].substr(prefix.size());
        std::string bytes(8192, '\0');
        std::size_t written = 0;
        ASSERT_TRUE(from_base64(b64, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), written));
        EXPECT_EQ(written, i < 2 ? 8192u : 3616u);
        joined.append(bytes.data(), written);
    }
    EXPECT_EQ(joined, data);
}

TEST_F(TransferSending, TwoOutstandingOffersToOnePeerBothUpload) {
    RelayEnd relay;
    establish_alice();
    show_peer("alice");
    make_file("a.txt", 100);
    make_file("b.txt", 200);
    send_file("a.txt");
    send_file("b.txt");  // the peer's one record now shows b.txt
    accept_and_wait("a.txt", "alice");
    std::optional<TransferStatus> record = get_outgoing_transfer_for("alice");
    ASSERT_TRUE(record);  // a.txt went out and b.txt's offer has its record back
    EXPECT_EQ(record->file_name, "b.txt");
    EXPECT_EQ(record->bytes_sent, 0u);
    accept_and_wait("b.txt", "alice");
    EXPECT_FALSE(captured().has(texts::transfer::no_outgoing_transfer("alice")));
    EXPECT_FALSE(has_outgoing_transfer_for("alice"));
    std::vector<std::string> texts = opened_for_alice(relay.finish());
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2].rfind("FILE:a.txt|0|1|", 0), 0u);
    EXPECT_EQ(texts[3].rfind("FILE:b.txt|0|1|", 0), 0u);
}

// An empty file has no chunk to send: its acceptance completes the upload at once (the receiver saves it
// when its user accepts), without the "data missing" a file that was never offered gets.
TEST_F(TransferSending, AcceptWithoutHeldBytesSendsNothing) {
    RelayEnd relay;
    establish_alice();
    show_peer("alice");
    make_file("empty.txt", 0);
    send_file("empty.txt");
    EXPECT_TRUE(captured().has(texts::transfer::offer_sent("empty.txt", 0, "text/plain")));
    accept_and_wait("empty.txt", "alice");
    for (int waited = 0; waited < 5000 && !captured().has(texts::transfer::sent("empty.txt", "alice")); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(captured().has(texts::transfer::sent("empty.txt", "alice")));
    EXPECT_FALSE(captured().has(texts::transfer::data_missing("empty.txt")));
    accept_and_wait("never-offered.bin", "alice");
    EXPECT_TRUE(captured().has(texts::transfer::data_missing("never-offered.bin")));
    // bytes offered to alice are not handed to bob, who accepts the same name
    make_file("x.bin", 100);
    send_file("x.bin");
    accept_and_wait("x.bin", "bob");
    EXPECT_TRUE(captured().has(texts::transfer::data_missing("x.bin")));
    EXPECT_EQ(opened_for_alice(relay.finish()).size(), 2u);  // the two offers only
}

TEST_F(TransferSending, DeclineDropsTheBytesAndTheRecord) {
    show_peer("alice");  // no session: the offer itself becomes a key offer, the bytes still wait
    make_file("a.txt", 10);
    send_file("a.txt");
    ASSERT_TRUE(has_outgoing_transfer_for("alice"));
    handle_file_declined("a.txt", "alice");
    EXPECT_TRUE(captured().has(texts::transfer::peer_declined("a.txt")));
    {
        MutexLock lock(pending_file_mutex);
        EXPECT_TRUE(prepared_file_data.empty());
    }
    EXPECT_FALSE(has_outgoing_transfer_for("alice"));
}

TEST_F(TransferSending, UploadStopsWhenTheSessionOrConnectionIsGone) {
    RelayEnd relay;
    establish_alice();
    show_peer("alice");
    make_file("a.bin", 50000);
    send_file("a.bin");
    set_encryption_ready("alice", false);  // alice's sealed "/disconnect" came in meanwhile
    accept_and_wait("a.bin", "alice");
    EXPECT_TRUE(captured().has(texts::transfer::aborted_no_session("alice")));
    EXPECT_FALSE(has_outgoing_transfer_for("alice"));

    establish_alice();
    send_file("a.bin");
    shutdown_requested = true;
    accept_and_wait("a.bin", "alice");
    EXPECT_TRUE(captured().has(texts::transfer::ABORTED_CONNECTION_CLOSED));
    shutdown_requested = false;

    send_file("a.bin");
    set_peer_disconnected("alice", true);
    accept_and_wait("a.bin", "alice");
    EXPECT_TRUE(captured().has(texts::transfer::aborted_peer_gone("alice")));
    EXPECT_TRUE(has_outgoing_transfer_for("alice"));  // that record stays until the next offer or reset

    std::vector<std::string> texts = opened_for_alice(relay.finish());
    EXPECT_EQ(texts.size(), 3u);  // the three offers; no chunk, no key offer
    for (const std::string& text : texts) EXPECT_EQ(text.rfind("FILE_OFFER:", 0), 0u);
}

TEST_F(TransferSending, NoRecordAtUploadTimeSendsNothing) {
    RelayEnd relay;
    establish_alice();
    show_peer("alice");
    make_file("a.bin", 100);
    send_file("a.bin");
    reset_file_transfer_state();  // the connection ended between offer and answer
    accept_and_wait("a.bin", "alice");
    EXPECT_TRUE(captured().has(texts::transfer::no_outgoing_transfer("alice")));
    EXPECT_EQ(opened_for_alice(relay.finish()).size(), 1u);
}

}  // namespace
