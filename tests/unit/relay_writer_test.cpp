// tests/unit/relay_writer_test.cpp — the connection's outgoing queue on a real loopback socket whose far end
// does not read at first: chat overtakes waiting file chunks and nothing else, the socket lock is free
// while a write is stuck, and closing returns at once, still putting out the last line.
#include "relay/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay/connection.h"
#include "relay/outgoing.h"

namespace {

using asio::ip::tcp;

// A connected pair on 127.0.0.1 with small buffers, so a few lines fill the path and the rest wait in the
// queue. The client side is installed as the relay connection with its writer.
struct LoopbackConnection {
    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    std::shared_ptr<tcp::socket> client = std::make_shared<tcp::socket>(*io);
    tcp::socket server{*io};

    LoopbackConnection() {
        tcp::acceptor acceptor(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        client->open(tcp::v4());
        client->set_option(asio::socket_base::send_buffer_size(16 * 1024));
        client->connect(acceptor.local_endpoint());
        acceptor.accept(server);
        MutexLock lock(g_socket_mutex);
        g_client_socket = client;
        g_io_context = io;
        g_relay_writer = start_relay_writer(io, client);
        shutdown_requested = false;
    }
    ~LoopbackConnection() {
        {
            MutexLock lock(g_socket_mutex);
            shut_down_and_release_locked(false);
            g_io_context.reset();
        }
        wait_for_relay_workers(std::chrono::seconds(5));
    }

    // Reads whole lines until the far end closes or `count` lines came.
    std::vector<std::string> read_lines(std::size_t count = SIZE_MAX) {
        std::vector<std::string> lines;
        std::string buffer;
        char chunk[65536];
        while (lines.size() < count) {
            asio::error_code ec;
            std::size_t n = server.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            buffer.append(chunk, n);
            for (std::size_t lf; (lf = buffer.find('\n')) != std::string::npos;) {
                lines.push_back(buffer.substr(0, lf));
                buffer.erase(0, lf + 1);
            }
        }
        return lines;
    }
};

std::string chunk_line(int index) { return "TO:bob|chunk " + std::to_string(index) + " " + std::string(16000, 'x') + "\n"; }

std::string label_of(const std::string& line) { return line.substr(0, line.find(" x")); }

long position(const std::vector<std::string>& lines, const std::string& label) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (label_of(lines[i]) == label) return static_cast<long>(i);
    return -1;
}

TEST(RelayWriter, ChatOvertakesWaitingChunksAndNothingElseDoes) {
    LoopbackConnection connection;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(queue_relay_line(chunk_line(i), OutgoingKind::FileChunk, "bob"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer is stuck: nobody reads yet
    ASSERT_TRUE(queue_relay_line("TO:bob|offer\n", OutgoingKind::Ordered, "bob"));
    for (int i = 40; i < 60; ++i) ASSERT_TRUE(queue_relay_line(chunk_line(i), OutgoingKind::FileChunk, "bob"));
    ASSERT_TRUE(queue_relay_line("TO:bob|chat 1\n", OutgoingKind::Chat, "bob"));
    ASSERT_TRUE(queue_relay_line("TO:bob|chat 2\n", OutgoingKind::Chat, "bob"));
    ASSERT_TRUE(queue_relay_line("TO:bob|answer\n", OutgoingKind::Ordered, "bob"));
    ASSERT_TRUE(queue_relay_line(chunk_line(60), OutgoingKind::FileChunk, "bob"));

    const std::vector<std::string> lines = connection.read_lines(65);
    ASSERT_EQ(lines.size(), 65u);
    for (int i = 1; i <= 60; ++i)
        EXPECT_LT(position(lines, "TO:bob|chunk " + std::to_string(i - 1)), position(lines, "TO:bob|chunk " + std::to_string(i)));
    // The chat lines go ahead of the chunks queued before them, but stay behind the offer and in their order.
    EXPECT_LT(position(lines, "TO:bob|chat 1"), position(lines, "TO:bob|chunk 40"));
    EXPECT_LT(position(lines, "TO:bob|offer"), position(lines, "TO:bob|chat 1"));
    EXPECT_LT(position(lines, "TO:bob|chat 1"), position(lines, "TO:bob|chat 2"));
    // Every other line keeps its place among the chunks.
    EXPECT_EQ(position(lines, "TO:bob|offer"), position(lines, "TO:bob|chunk 39") + 1);
    EXPECT_EQ(position(lines, "TO:bob|answer"), position(lines, "TO:bob|chunk 59") + 1);
    EXPECT_EQ(position(lines, "TO:bob|chunk 60"), position(lines, "TO:bob|answer") + 1);
}

TEST(RelayWriter, AStuckWriteHoldsNoLockAndClosingIsImmediateButSendsTheLastLine) {
    LoopbackConnection connection;
    for (int i = 0; i < 40; ++i) queue_relay_line(chunk_line(i), OutgoingKind::FileChunk, "bob");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_socket_mutex.try_lock()) g_socket_mutex.unlock();
    else ADD_FAILURE() << "the socket lock is held while a write waits";
    EXPECT_EQ(wait_for_chunk_room(std::chrono::milliseconds(50)), QueueWait::TimedOut);
    EXPECT_EQ(wait_for_chunks_written("bob", std::chrono::milliseconds(50)), QueueWait::TimedOut);
    EXPECT_EQ(wait_for_chunks_written("carol", std::chrono::milliseconds(50)), QueueWait::Ready);

    ASSERT_TRUE(queue_relay_line_then_close("TO:bob|last words\n"));
    EXPECT_FALSE(queue_relay_line("TO:bob|too late\n", OutgoingKind::Chat, "bob"));
    close_client_connection();  // returns while nobody reads; the writer finishes on its own
    {
        MutexLock lock(g_socket_mutex);
        EXPECT_FALSE(g_client_socket);
        EXPECT_FALSE(g_relay_writer);
    }
    const std::vector<std::string> lines = connection.read_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "TO:bob|last words") << "the closing line goes out after what was already on its way";
    for (const std::string& line : lines) EXPECT_NE(line, "TO:bob|too late");
    EXPECT_LT(lines.size(), 41u) << "waiting chunks are dropped, not written, when the connection closes";
}

}  // namespace
