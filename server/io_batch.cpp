// server/io_batch.cpp — see io_batch.h.
#include "server/io_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <liburing.h>
#include <sys/socket.h>

namespace brindle::server {

namespace {

constexpr unsigned RING_ENTRIES = 256;

int submit_and_wait(io_uring* ring, unsigned wait_for) { return io_uring_submit_and_wait(ring, wait_for); }

bool io_uring_allowed() {
    const char* setting = std::getenv("BRINDLE_IO_URING");
    return !setting || std::strcmp(setting, "0") != 0;
}

}  // namespace

IoBatch::IoBatch() : submit_(submit_and_wait) {}

IoBatch::~IoBatch() {
    if (ring_) io_uring_queue_exit(ring_.get());
}

bool IoBatch::start() {
    if (ring_ || !io_uring_allowed()) return ring_ != nullptr;
    auto ring = std::make_unique<io_uring>();
    // One thread submits and every operation finishes during its submission: let the kernel skip the
    // work that serves rings shared between threads, where it can.
    const unsigned flag_sets[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, IORING_SETUP_COOP_TASKRUN, 0};
    for (unsigned flags : flag_sets) {
        if (io_uring_queue_init(RING_ENTRIES, ring.get(), flags) == 0) {
            ring_ = std::move(ring);
            return true;
        }
    }
    return false;
}

void IoBatch::add_recv(int fd, char* data, size_t size, size_t tag) {
    ops_.push_back(Op{fd, false, data, size, tag, 0});
}

void IoBatch::add_send(int fd, const char* data, size_t size, size_t tag) {
    ops_.push_back(Op{fd, true, const_cast<char*>(data), size, tag, 0});  // only read from
}

void IoBatch::execute_one_by_one(size_t first) {
    for (size_t i = first; i < ops_.size(); ++i) {
        Op& op = ops_[i];
        do {
            op.result = op.send ? ::send(op.fd, op.data, op.size, MSG_NOSIGNAL | MSG_DONTWAIT)
                                : ::recv(op.fd, op.data, op.size, MSG_DONTWAIT);
        } while (op.result < 0 && errno == EINTR);
        if (op.result < 0) op.result = -errno;
    }
}

void IoBatch::execute() {
    if (ops_.empty()) return;
    if (!ring_ || ops_.size() == 1) {  // one operation costs one system call either way
        execute_one_by_one();
        return;
    }
    io_uring* ring = ring_.get();
    for (size_t first = 0; first < ops_.size(); first += RING_ENTRIES) {
        const size_t count = std::min<size_t>(RING_ENTRIES, ops_.size() - first);
        for (size_t i = first; i < first + count; ++i) {
            Op& op = ops_[i];
            io_uring_sqe* sqe = io_uring_get_sqe(ring);  // the ring is empty between chunks: never null
            if (op.send) io_uring_prep_send(sqe, op.fd, op.data, op.size, MSG_NOSIGNAL | MSG_DONTWAIT);
            else io_uring_prep_recv(sqe, op.fd, op.data, op.size, MSG_DONTWAIT);
            io_uring_sqe_set_data64(sqe, i);
        }
        const size_t taken = submit_chunk(count);
        size_t finished = 0;
        while (finished < taken) {
            io_uring_cqe* cqe = nullptr;
            unsigned head = 0, seen = 0;
            io_uring_for_each_cqe(ring, head, cqe) {
                ops_[io_uring_cqe_get_data64(cqe)].result = cqe->res;
                ++seen;
            }
            io_uring_cq_advance(ring, seen);
            finished += seen;
            if (finished < taken) io_uring_wait_cqe(ring, &cqe);  // interrupted: wait again for the rest
        }
        if (taken < count) {
            // The rest never reached the kernel and still sits in the ring, where a later submission would
            // send it from buffers long gone: give the ring up and do the rest one call at a time.
            drop_ring("a submission was cut short");
            execute_one_by_one(first + taken);
            return;
        }
    }
}

// Hands the chunk's `count` queued entries to the kernel, offering the rest again while it keeps taking
// some (a submission may be cut short, or interrupted before it took anything). Returns how many it took:
// the first ones, in order; only those will complete.
size_t IoBatch::submit_chunk(size_t count) {
    io_uring* ring = ring_.get();
    int result = submit_(ring, static_cast<unsigned>(count));
    size_t taken = count - io_uring_sq_ready(ring);
    for (int idle = 0; taken < count && idle < 3;) {
        if (result < 0 && result != -EINTR && result != -EAGAIN && result != -EBUSY) break;
        result = submit_(ring, 0);
        const size_t now = count - io_uring_sq_ready(ring);
        idle = now == taken ? idle + 1 : 0;
        taken = now;
    }
    return taken;
}

void IoBatch::drop_ring(const char* why) {
    std::cerr << "relay: io_uring stopped working (" << why
              << "); one system call per send and receive from now on\n";
    io_uring_queue_exit(ring_.get());
    ring_.reset();
}

}  // namespace brindle::server
