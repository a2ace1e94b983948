// relay/writer.h — the outgoing queue of one relay connection and the thread that drains it onto the socket.
//
// Every line for the relay is queued here and written by the connection's own writer thread, so no caller
// ever waits on a socket write, or on a lock held across one: typing, Disconnect and closing the window stay
// instant whatever an upload is doing, and an upload never stops the receive thread from reading (two users
// sending each other files at once would otherwise each wait for the other to read).
//
// Order: lines go out in the order they were queued, with one exception: a chat line (typed text or a
// typing notice) overtakes file chunks still waiting, so a conversation stays live during a large upload.
// It never overtakes any other line (offers, answers, key lines, "/disconnect"), and those keep their order
// relative to the chunks. File chunks are paced: an upload waits for room before queuing the next one.
//
// Threads: queue_* and the waits are called from any thread; one writer thread per connection, started by
// start_client, ends when the connection is closed or a write fails for good.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

enum class OutgoingKind {
    Ordered,    // keeps its place among everything queued
    Chat,       // may overtake file chunks waiting ahead of it
    FileChunk,  // one "FILE:" message of an upload
};

struct RelayWriter;  // the queue and its thread; shared by the connection globals and the thread itself

// Bytes of file chunks that may wait in the queue before an upload is made to wait for room.
constexpr std::size_t MAX_QUEUED_CHUNK_BYTES = 512 * 1024;

// [SECTION] Start and stop (the connection's writer is g_relay_writer, relay/connection.h)

struct RelayTlsSession;

// Starts the writer thread of a freshly connected socket; with `tls`, every byte goes through that session.
// Throws std::system_error when no thread can be had.
std::shared_ptr<RelayWriter> start_relay_writer(std::shared_ptr<asio::io_context> io,
                                                std::shared_ptr<asio::ip::tcp::socket> socket,
                                                std::shared_ptr<RelayTlsSession> tls = nullptr);

// Ends the writer: waiting file chunks are dropped; when `flush` is set, the other waiting lines (a
// "/disconnect", the last chat line) are still written for up to a second before the socket is shut down,
// otherwise the socket is shut down at once. Returns at once either way.
void stop_relay_writer(const std::shared_ptr<RelayWriter>& writer, bool flush);

// [SECTION] Queueing (any thread; none of these blocks on the socket)

// Queues one whole line ("\n"-terminated) of the given kind, for `peer` ("" for lines to the relay itself).
// False when there is no connection or it is closing.
bool queue_relay_line(std::string line, OutgoingKind kind, const std::string& peer = "");

// Queues a last line, after which the writer shuts the connection down; later lines are refused.
bool queue_relay_line_then_close(std::string line);

enum class QueueWait {
    Ready,     // what was waited for happened
    Closed,    // the connection ended or is closing (for chunks: some were never written)
    TimedOut,  // `limit` passed first; ask again
};

// Waits until the queued chunk bytes are below MAX_QUEUED_CHUNK_BYTES.
QueueWait wait_for_chunk_room(std::chrono::milliseconds limit);

// Waits until every file chunk queued for `peer` so far has been written to the socket.
QueueWait wait_for_chunks_written(const std::string& peer, std::chrono::milliseconds limit);

// [SECTION] Threads in flight

// Threads that outlive their caller and touch the relay's and the store's globals (writers, uploads) count
// themselves here, so shutdown can wait for them before the process's globals go away.
void relay_worker_started();
void relay_worker_ended();
bool wait_for_relay_workers(std::chrono::milliseconds limit);
