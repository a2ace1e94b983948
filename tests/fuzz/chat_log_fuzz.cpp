// tests/fuzz/chat_log_fuzz.cpp — a damaged log file never crashes the replay.
//
// The first input byte picks the shape of the file: raw bytes; a valid header record followed by raw
// bytes; or valid records with slices of the input between them. The file is replayed into a
// conversation; in the last shape every line that comes out must be the text of a valid record, never
// bytes of the input. Runs in a private temporary folder with a key derived once per process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"

namespace {

// The derived key never leaves chat_log.cpp, so the valid record is taken from a log it wrote.
struct Fixture {
    std::string folder;
    std::string header_record;  // a header record sealed under the derived key
    Fixture() {
        char pattern[] = "/tmp/chat_log_fuzz_XXXXXX";
        if (!mkdtemp(pattern) || chdir(pattern) != 0) std::abort();
        folder = pattern;
        std::string message;
        if (init_log_key("fuzz password", message) != LogKeyStatus::Ready) std::abort();
        save_logs_enabled = true;
        save_chat_log("seed", "");
        save_logs_enabled = false;
        std::ifstream in("logs/seed.log", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        header_record = bytes.substr(0, 24 + 4 + 16 + 21);
    }
    ~Fixture() { std::system(("rm -rf '" + folder + "'").c_str()); }
};

std::vector<std::string> replay(const std::string& file_bytes) {
    std::ofstream("logs/fuzz.log", std::ios::binary | std::ios::trunc) << file_bytes;
    MutexLock lock(chat_mutex);
    sessions.clear();
    ChatSession session;
    session.peer = "fuzz";
    sessions.push_back(session);
    replaying_logs = true;
    load_chat_log_locked("fuzz");
    replaying_logs = false;
    if (loading_logs) std::abort();
    return sessions[0].messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: replay(rest); break;
        case 1: replay(fixture.header_record + rest); break;
        default: {
            std::string file = fixture.header_record;
            for (size_t i = 0; i < rest.size(); i += 7) {
                file += fixture.header_record;  // a record holding the header text, valid under the key
                file += rest.substr(i, static_cast<unsigned char>(rest[i]) % 8);
            }
            for (const std::string& line : replay(file))
                if (line != log_header) std::abort();
            break;
        }
    }
    return 0;
}
