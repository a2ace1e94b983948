// server/control.cpp — the local control endpoint: a Unix socket served by one small thread.
#include "server/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace brindle::server {

namespace {

constexpr size_t REQUEST_MAX = 256;
constexpr int REQUEST_TIMEOUT_MS = 2000;

int listen_fd = -1;
int wake_pipe[2] = {-1, -1};
std::thread control_thread;
std::string socket_path;

bool make_address(const std::string& path, sockaddr_un& addr, std::string& error) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = path + ": path too long for a Unix socket";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads one line within the time limit; false for a silent, oversized or closed client.
bool read_request(int fd, std::string& request) {
    char chunk[REQUEST_MAX];
    while (request.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, REQUEST_TIMEOUT_MS) <= 0) return false;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        request.append(chunk, static_cast<size_t>(n));
        if (request.size() > REQUEST_MAX) return false;
    }
    request.resize(request.find('\n'));
    return true;
}

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The file mode keeps others out already; the peer check also holds if someone loosens the folder.
bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

void serve(ControlHandler handler) {
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        if (peer_allowed(fd) && read_request(fd, request)) write_all(fd, handler(request));
        ::close(fd);
    }
}

}  // namespace

bool control_start(const std::string& path, ControlHandler handler, std::string& error) {
    sockaddr_un addr;
    if (!make_address(path, addr, error)) return false;
    // Only a socket is replaced: a regular file under this name is somebody's data, not our leftover.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + ": exists and is not a socket";
            return false;
        }
        ::unlink(path.c_str());
    }
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mode_t old_mask = ::umask(0177);  // the socket file is born 0600: no moment with wider access
    bool bound = listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(listen_fd, 8) != 0 || pipe2(wake_pipe, O_CLOEXEC) != 0) {
        error = path + ": " + std::strerror(errno);
        if (listen_fd >= 0) ::close(listen_fd);
        listen_fd = -1;
        return false;
    }
    socket_path = path;
    control_thread = std::thread(serve, std::move(handler));
    return true;
}

void control_stop() {
    if (listen_fd < 0) return;
    char byte = 0;
    if (::write(wake_pipe[1], &byte, 1) != 1) {}
    if (control_thread.joinable()) control_thread.join();
    ::close(listen_fd);
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
    listen_fd = wake_pipe[0] = wake_pipe[1] = -1;
    ::unlink(socket_path.c_str());
}

bool control_ask(const std::string& path, const std::string& request, std::string& answer, std::string& error) {
    sockaddr_un addr;
    if (!make_address(path, addr, error)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "the server is not running";
        if (fd >= 0) ::close(fd);
        return false;
    }
    write_all(fd, request + "\n");
    ::shutdown(fd, SHUT_WR);
    char chunk[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, REQUEST_TIMEOUT_MS) <= 0) {
            error = "the server did not answer";
            ::close(fd);
            return false;
        }
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace brindle::server
