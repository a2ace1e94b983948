// relay/writer.cpp — the per-connection outgoing queue and its writer thread.
//
// Index: [SECTION] Records, [SECTION] Threads in flight, [SECTION] Writing, [SECTION] Writer thread,
// [SECTION] Start and stop, [SECTION] Queueing
//
// The writer writes on the socket's descriptor without any lock. Sends are non-blocking and wait for
// room in short polls, so a writer asked to stop is never stuck in a send to a relay that reads nothing.
#include "relay/writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/thread_safety.h"
#include "relay/connection.h"
#include "relay/texts.h"
#include "relay/tls_link.h"

// [SECTION] Records

namespace {

struct OutgoingLine {
    std::string line;
    OutgoingKind kind = OutgoingKind::Ordered;
    std::string peer;
    bool close_after = false;  // the connection's last line: shut down once it is written
};

constexpr int SEND_ATTEMPTS = 3;
constexpr std::chrono::milliseconds SEND_RETRY_WAIT{200};
constexpr std::chrono::milliseconds CLOSE_FLUSH_LIMIT{1000};  // how long a closing writer still writes
constexpr std::chrono::milliseconds POLL_SLICE{50};
constexpr std::size_t BATCH_BYTES = 64 * 1024;  // lines written together in one send
// File chunks are handed to the kernel only while less than this waits there unsent, so a chat line queued
// behind them waits for little more than this, not for a whole socket buffer of file data.
constexpr int UNSENT_LOW_WATER = 128 * 1024;

}  // namespace

struct RelayWriter {
    std::shared_ptr<asio::io_context> io;  // held so the socket never outlives its context
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::shared_ptr<RelayTlsSession> tls;  // empty for plain TCP

    Mutex mutex;
    std::condition_variable changed;
    std::deque<OutgoingLine> queue GUARDED_BY(mutex);
    std::size_t queued_chunk_bytes GUARDED_BY(mutex) = 0;  // bytes of the FileChunk lines in `queue`
    std::map<std::string, std::size_t> chunks_pending GUARDED_BY(mutex);  // peer → chunks queued or being written
    std::set<std::string> chunks_lost_for GUARDED_BY(mutex);  // peers some of whose chunks were never written
    bool ended GUARDED_BY(mutex) = false;                   // the thread is done, nothing more is written

    // Set under `mutex`, read by the writing thread without it while a send waits for room.
    std::atomic<bool> closing{false};         // no more lines are accepted
    std::atomic<bool> flush_on_close{false};  // a closing writer still writes what waits, until the deadline
    std::atomic<std::chrono::steady_clock::rep> close_deadline{0};
};

// [SECTION] Threads in flight

namespace {
struct RelayWorkers {
    Mutex mutex;
    std::condition_variable done;
    int running GUARDED_BY(mutex) = 0;
};
RelayWorkers relay_workers;
}  // namespace

void relay_worker_started() {
    MutexLock lock(relay_workers.mutex);
    ++relay_workers.running;
}

void relay_worker_ended() {
    MutexLock lock(relay_workers.mutex);
    --relay_workers.running;
    relay_workers.done.notify_all();
}

bool wait_for_relay_workers(std::chrono::milliseconds limit) {
    CondLock lock(relay_workers.mutex);
    return lock.wait_for(relay_workers.done, limit,
                         [&]() REQUIRES(relay_workers.mutex) { return relay_workers.running == 0; });
}

// [SECTION] Writing

namespace {

// True when the writer must stop writing now: closed without flushing, or the flush ran out of time.
bool must_abandon(const RelayWriter& writer) {
    if (!writer.closing) return false;
    if (!writer.flush_on_close) return true;
    return std::chrono::steady_clock::now().time_since_epoch().count() > writer.close_deadline.load();
}

// Sends bytes [done, size) of data; advances `done`. False with `error` set when the socket fails or the
// writer must stop.
bool send_rest(RelayWriter& writer, const std::string& data, std::size_t& done, std::string& error) {
    const int fd = writer.socket->native_handle();
    while (done < data.size()) {
        if (must_abandon(writer)) {
            error = "connection closing";
            return false;
        }
        if (writer.tls) {
            short wait_events = POLLOUT;
            long n = relay_tls_write_some(*writer.tls, data.data() + done, data.size() - done, wait_events, error);
            if (n < 0) return false;
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd ready{fd, wait_events, 0};
                ::poll(&ready, 1, static_cast<int>(POLL_SLICE.count()));
            }
            continue;
        }
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, static_cast<int>(POLL_SLICE.count()));
            continue;
        }
        error = n < 0 ? std::strerror(errno) : "connection closed";
        return false;
    }
    return true;
}

// Waits until the kernel holds less than UNSENT_LOW_WATER unsent bytes (TCP_NOTSENT_LOWAT makes POLLOUT say
// so). False when the writer must stop.
bool wait_for_low_water(RelayWriter& writer) {
    pollfd ready{writer.socket->native_handle(), POLLOUT, 0};
    while (!must_abandon(writer)) {
        int n = ::poll(&ready, 1, static_cast<int>(POLL_SLICE.count()));
        if (n > 0 || (n < 0 && errno != EINTR)) return true;  // writable, or an error the send will report
    }
    return false;
}

// Writes a batch with at most SEND_ATTEMPTS attempts, 200 ms apart, as a single message always was.
bool write_batch(RelayWriter& writer, const std::string& batch) {
    std::size_t done = 0;
    for (int attempt = 1; attempt <= SEND_ATTEMPTS; ++attempt) {
        std::string error;
        if (send_rest(writer, batch, done, error)) return true;
        if (writer.closing) return false;  // a deliberate close: nothing to report
        std::cerr << texts::relay::send_attempt_failed(attempt, error) << "\n";
        std::this_thread::sleep_for(SEND_RETRY_WAIT);
    }
    return false;
}

// [SECTION] Writer thread

struct Batch {
    std::string bytes;
    std::vector<std::string> chunk_peers;  // one entry per chunk in the batch
    bool close_after = false;
};

// Takes lines off the front of the queue, up to BATCH_BYTES.
Batch take_batch(RelayWriter& writer) REQUIRES(writer.mutex) {
    Batch batch;
    while (!writer.queue.empty() && (batch.bytes.empty() || batch.bytes.size() + writer.queue.front().line.size() <= BATCH_BYTES)) {
        OutgoingLine next = std::move(writer.queue.front());
        writer.queue.pop_front();
        if (next.kind == OutgoingKind::FileChunk) {
            writer.queued_chunk_bytes -= next.line.size();
            batch.chunk_peers.push_back(next.peer);
        }
        batch.bytes += next.line;
        if (next.close_after) {
            batch.close_after = true;
            break;
        }
    }
    return batch;
}

void count_chunks_done(RelayWriter& writer, const std::vector<std::string>& peers) REQUIRES(writer.mutex) {
    for (const std::string& peer : peers) {
        auto it = writer.chunks_pending.find(peer);
        if (it != writer.chunks_pending.end() && --it->second == 0) writer.chunks_pending.erase(it);
    }
}

// Everything still waiting is dropped and its peers remembered as having lost chunks.
void drop_waiting_chunks(RelayWriter& writer) REQUIRES(writer.mutex) {
    for (auto it = writer.queue.begin(); it != writer.queue.end();) {
        if (it->kind != OutgoingKind::FileChunk) {
            ++it;
            continue;
        }
        writer.chunks_lost_for.insert(it->peer);
        count_chunks_done(writer, {it->peer});
        writer.queued_chunk_bytes -= it->line.size();
        it = writer.queue.erase(it);
    }
}

void finish_writer(RelayWriter& writer) EXCLUDES(writer.mutex) {
    {
        MutexLock lock(writer.mutex);
        writer.closing = true;
        drop_waiting_chunks(writer);
        for (const auto& pending : writer.chunks_pending) writer.chunks_lost_for.insert(pending.first);
        writer.chunks_pending.clear();
        writer.queue.clear();
        writer.ended = true;
        writer.changed.notify_all();
    }
    asio::error_code ignored;
    writer.socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void run_writer(std::shared_ptr<RelayWriter> writer) {
    bool failed = false;
    for (;;) {
        Batch batch;
        {
            CondLock lock(writer->mutex);
            lock.wait(writer->changed, [&]() REQUIRES(writer->mutex) { return !writer->queue.empty() || writer->closing; });
            if (writer->queue.empty() || must_abandon(*writer)) break;
            batch = take_batch(*writer);
            writer->changed.notify_all();  // room for the next chunks
        }
        const bool written =
            (batch.chunk_peers.empty() || wait_for_low_water(*writer)) && write_batch(*writer, batch.bytes);
        {
            MutexLock lock(writer->mutex);
            if (written) count_chunks_done(*writer, batch.chunk_peers);
            else
                for (const std::string& peer : batch.chunk_peers) writer->chunks_lost_for.insert(peer);
            writer->changed.notify_all();
        }
        if (!written) {
            failed = !writer->closing;
            break;
        }
        if (batch.close_after) break;
    }
    finish_writer(*writer);
    if (failed) {
        // The connection is broken: the receive thread's read fails next and ends the session visibly.
        notify_user(texts::relay::DELIVERY_FAILED);
        shutdown_requested = true;
    }
    // Counted out only once this thread has let go of the writer and with it the socket, so whoever waited
    // for the count may take the socket's I/O context away.
    writer.reset();
    relay_worker_ended();
}

}  // namespace

// [SECTION] Start and stop

std::shared_ptr<RelayWriter> start_relay_writer(std::shared_ptr<asio::io_context> io,
                                                std::shared_ptr<asio::ip::tcp::socket> socket,
                                                std::shared_ptr<RelayTlsSession> tls) {
    auto writer = std::make_shared<RelayWriter>();
    int low_water = UNSENT_LOW_WATER;  // where the system lacks it, chunks simply fill the socket buffer
    ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof low_water);
    writer->io = std::move(io);
    writer->socket = std::move(socket);
    writer->tls = std::move(tls);
    relay_worker_started();
    try {
        std::thread(run_writer, writer).detach();
    } catch (...) {
        relay_worker_ended();
        throw;
    }
    return writer;
}

void stop_relay_writer(const std::shared_ptr<RelayWriter>& writer, bool flush) {
    if (!writer) return;
    {
        MutexLock lock(writer->mutex);
        if (writer->ended) return;
        drop_waiting_chunks(*writer);
        auto deadline = std::chrono::steady_clock::now() + CLOSE_FLUSH_LIMIT;
        writer->close_deadline = deadline.time_since_epoch().count();
        writer->flush_on_close = flush;
        writer->closing = true;
        writer->changed.notify_all();
    }
    // Without a flush the socket goes now, so a send waiting for room gives up at once.
    asio::error_code ignored;
    if (!flush) writer->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// [SECTION] Queueing

namespace {

std::shared_ptr<RelayWriter> current_writer() EXCLUDES(g_socket_mutex) {
    MutexLock lock(g_socket_mutex);
    return g_relay_writer;
}

// A chat line goes in front of the file chunks waiting at the back of the queue, never in front of
// anything else, so chat lines keep their own order and every other line its place.
void insert_line(RelayWriter& writer, OutgoingLine item) REQUIRES(writer.mutex) {
    if (item.kind == OutgoingKind::FileChunk) {
        writer.queued_chunk_bytes += item.line.size();
        ++writer.chunks_pending[item.peer];
        writer.chunks_lost_for.erase(item.peer);
    }
    auto position = writer.queue.end();
    if (item.kind == OutgoingKind::Chat)
        while (position != writer.queue.begin() && std::prev(position)->kind == OutgoingKind::FileChunk) --position;
    writer.queue.insert(position, std::move(item));
    writer.changed.notify_all();
}

bool queue_item(OutgoingLine item) {
    std::shared_ptr<RelayWriter> writer = current_writer();
    if (!writer) return false;
    MutexLock lock(writer->mutex);
    if (writer->closing || writer->ended) return false;
    const bool last = item.close_after;
    if (last) drop_waiting_chunks(*writer);
    insert_line(*writer, std::move(item));
    if (last) {
        writer->close_deadline = (std::chrono::steady_clock::now() + CLOSE_FLUSH_LIMIT).time_since_epoch().count();
        writer->flush_on_close = true;
        writer->closing = true;
    }
    return true;
}

}  // namespace

bool queue_relay_line(std::string line, OutgoingKind kind, const std::string& peer) {
    return queue_item(OutgoingLine{std::move(line), kind, peer, false});
}

bool queue_relay_line_then_close(std::string line) {
    return queue_item(OutgoingLine{std::move(line), OutgoingKind::Ordered, "", true});
}

QueueWait wait_for_chunk_room(std::chrono::milliseconds limit) {
    std::shared_ptr<RelayWriter> writer = current_writer();
    if (!writer) return QueueWait::Closed;
    CondLock lock(writer->mutex);
    lock.wait_for(writer->changed, limit, [&]() REQUIRES(writer->mutex) {
        return writer->closing || writer->ended || writer->queued_chunk_bytes < MAX_QUEUED_CHUNK_BYTES;
    });
    if (writer->closing || writer->ended) return QueueWait::Closed;
    return writer->queued_chunk_bytes < MAX_QUEUED_CHUNK_BYTES ? QueueWait::Ready : QueueWait::TimedOut;
}

QueueWait wait_for_chunks_written(const std::string& peer, std::chrono::milliseconds limit) {
    std::shared_ptr<RelayWriter> writer = current_writer();
    if (!writer) return QueueWait::Closed;
    CondLock lock(writer->mutex);
    lock.wait_for(writer->changed, limit,
                  [&]() REQUIRES(writer->mutex) { return writer->ended || writer->chunks_pending.count(peer) == 0; });
    if (writer->chunks_lost_for.count(peer) != 0) return QueueWait::Closed;
    if (writer->chunks_pending.count(peer) == 0) return QueueWait::Ready;
    return writer->ended ? QueueWait::Closed : QueueWait::TimedOut;
}
