// tests/fuzz/transfer_messages_fuzz.cpp — hostile file offers and chunks from a peer. Runs in a temp folder
// with a file already offered and accepted, so chunks reach reassembly and saving. The input is split at
// line feeds; the first byte of each piece picks what it becomes:
//   'O' "FILE_OFFER:" + rest      'C' "FILE:" + rest      'A' the user accepts bob's pending offer
//   'G' a well-formed chunk of the accepted file built from the rest (see generated_chunk), so that
//       files do complete and get saved
// Traps when anything but Downloads/ appears in the folder, or a saved file is not the accepted size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sodium.h>

#include "relay/connection.h"
#include "relay/keys.h"
#include "tests/unit/relay_test_support.h"
#include "transfer/panel_actions.h"
#include "transfer/receiving.h"
#include "transfer/registry.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    std::string folder;
    Fixture() {
        if (sodium_init() < 0) __builtin_trap();
        char tmpl[] = "/tmp/brindle-transfer-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) __builtin_trap();
        folder = tmpl;
        fs::current_path(folder);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

void check_folder(std::uint64_t accepted_size, bool reoffered) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(".", ec))
        if (entry.path().filename() != DOWNLOAD_FOLDER) __builtin_trap();
    for (const auto& entry : fs::directory_iterator(DOWNLOAD_FOLDER, ec)) {
        if (entry.is_symlink() || !entry.is_regular_file()) __builtin_trap();
        // unless the input offered files itself, only f.bin can be saved, and only whole
        if (!reoffered && (entry.path().filename() != "f.bin" || entry.file_size() != accepted_size)) __builtin_trap();
        fs::remove(entry.path(), ec);
    }
}

// A chunk of f.bin at an index from rest[0], whose count and length are those the accepted size gives,
// or one off (by rest[1]); the bytes are rest's, repeated to the length.
std::string generated_chunk(const std::string& rest, std::uint64_t accepted) {
    if (rest.size() < 3) return "FILE:f.bin|0|0|";
    std::uint64_t count = chunk_count_for(accepted);
    std::uint64_t index = count ? static_cast<unsigned char>(rest[0]) % (count + 1) : 0;
    int skew = static_cast<unsigned char>(rest[1]) % 5 == 0 ? static_cast<unsigned char>(rest[1]) % 3 - 1 : 0;
    std::uint64_t length = chunk_length_for(accepted, index) + static_cast<std::uint64_t>(skew);
    if (length > FILE_CHUNK_SIZE + 8) length = 0;
    std::string pattern = rest.substr(2), data;
    while (data.size() < length) data += pattern;
    data.resize(static_cast<std::size_t>(length));
    return "FILE:f.bin|" + std::to_string(index) + "|" + std::to_string(count) + "|" +
           to_base64(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    transfer_registry.reset();
    std::string input(reinterpret_cast<const char*>(data), size);
    // The accepted size comes from the input too: up to 5 chunks, so generated chunks can complete it.
    std::uint64_t accepted = size >= 2 ? (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) % (5 * 8192) : 0;
    handle_file_offer("FILE_OFFER:f.bin|" + std::to_string(accepted) + "|x", "bob");
    accept_file_offer("bob");  // its answers go nowhere: there is no connection

    bool reoffered = false;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string piece = input.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        std::string rest = piece.substr(1);
        switch (piece[0]) {
            case 'O':
                handle_file_offer("FILE_OFFER:" + rest, "bob");
                reoffered = true;
                break;
            case 'C': handle_incoming_file_chunk("FILE:" + rest, "bob"); break;
            case 'A': accept_file_offer("bob"); break;
            case 'G': handle_incoming_file_chunk(generated_chunk(rest, accepted), "bob"); break;
            default: handle_incoming_file_chunk("FILE:" + piece, "bob"); break;
        }
    }
    check_folder(accepted, reoffered);
    return 0;
}
