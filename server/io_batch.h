// server/io_batch.h — many socket sends and receives handed to the kernel in one system call.
//
// A busy relay turn reads a few dozen connections and writes as many; one system call each was most of
// the relay's cost on a virtual machine, where every entry into the kernel is dear. A batch collects the
// operations and runs them through io_uring in one submission; every socket is non-blocking and every
// operation asks not to wait, so each one finishes during the submission with what a plain recv() or
// send() would have returned. Where io_uring is missing or refused (an old kernel, a container that
// forbids it, BRINDLE_IO_URING=0 in the environment) the same batch runs them one system call at a time.
// One thread owns a batch.
#pragma once
#include <cstddef>
#include <memory>
#include <sys/types.h>
#include <vector>

struct io_uring;

namespace brindle::server {

class IoBatch {
public:
    IoBatch();
    ~IoBatch();
    IoBatch(const IoBatch&) = delete;
    IoBatch& operator=(const IoBatch&) = delete;

    // Sets the batch up on the calling thread; false (and one system call per operation from then on)
    // when io_uring cannot be used. Calling it again changes nothing.
    bool start();
    bool uses_io_uring() const { return ring_ != nullptr; }

    // Queues a receive into data[0..size) or a send of data[0..size) (never raising SIGPIPE); `tag` comes
    // back with the result. The memory must stay put until run() returns.
    void add_recv(int fd, char* data, size_t size, size_t tag);
    void add_send(int fd, const char* data, size_t size, size_t tag);
    size_t size() const { return ops_.size(); }

    // How queued entries reach the kernel: hands them over and waits for `wait_for` completions, returning
    // what io_uring_submit_and_wait does (the number of entries the kernel took, or -errno). The kernel may
    // take fewer than were queued; tests pass one that does.
    using Submit = int (*)(io_uring* ring, unsigned wait_for);
    void set_submit(Submit submit) { submit_ = submit; }

    // Runs everything queued, then calls done(tag, result) in the order the operations were added, where
    // result is what recv()/send() returned, or -errno. The batch is empty again afterwards.
    template <typename Done>
    void run(Done&& done) {
        execute();
        for (const Op& op : ops_) done(op.tag, op.result);
        ops_.clear();
    }

private:
    struct Op {
        int fd;
        bool send;
        char* data;
        size_t size;
        size_t tag;
        ssize_t result;
    };
    void execute();
    void execute_one_by_one(size_t first = 0);
    size_t submit_chunk(size_t count);
    void drop_ring(const char* why);
    std::unique_ptr<io_uring> ring_;
    Submit submit_;
    std::vector<Op> ops_;
};

}  // namespace brindle::server
