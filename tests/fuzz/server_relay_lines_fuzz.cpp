// tests/fuzz/server_relay_lines_fuzz.cpp — the relay's readers of client bytes take any input safely:
// line forms, the queue's fields, the hello line, public keys, tokens and user names.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/accounts.h"
#include "server/relay_lines.h"

using namespace brindle::server;

namespace {
bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string_view line(text);

    RelayLine parsed = parse_relay_line(line);
    if (!inside(parsed.target, line) || !inside(parsed.payload, line)) std::abort();
    bool routed = parsed.kind == RelayLineKind::send || parsed.kind == RelayLineKind::key_offer ||
                  parsed.kind == RelayLineKind::reannounce;
    // A routed line always names someone, and the name cannot hold the separator.
    if (routed && (parsed.target.empty() || parsed.target.find('|') != std::string_view::npos)) std::abort();
    if (parsed.kind == RelayLineKind::empty && !line.empty()) std::abort();

    // A queue line's fields lie inside it, and one taken as well-formed holds what its answer repeats.
    QueueLine queued = parse_queue_line(line);
    if (!inside(queued.peer, line) || !inside(queued.message_id, line) || !inside(queued.payload, line)) std::abort();
    if (queued.verdict == QueueLine::Verdict::ok &&
        (queued.device == 0 || queued.message_id.size() != 32 || queued.payload.size() > QUEUE_PAYLOAD_MAX ||
         queued.payload.find('|') != std::string_view::npos || queued.peer.find('|') != std::string_view::npos))
        std::abort();
    int64_t entry = 0;
    if (parse_entry_id(line, entry) && (entry <= 0 || std::to_string(entry) != text)) std::abort();

    std::string name, token;
    if (parse_hello(line, name, token) && (name.empty() || token.empty() || name.find('|') != std::string::npos))
        std::abort();

    if (valid_public_key_text(line) && line.size() != 44) std::abort();

    static const TokenKey key{};
    auto claims = read_token(key, text, 0);
    // A token that verifies round-trips through make_token.
    if (claims && make_token(key, *claims) != text) std::abort();

    if (valid_user_name(text) && (!valid_utf8(text) || text.size() < 3 || text.size() > 32)) std::abort();
    return 0;
}
