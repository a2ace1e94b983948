// tests/fuzz/crypto_wire_fuzz.cpp — hostile bytes where ratchet messages, initial messages, bundles and
// stored state are read. The first byte picks the route:
//   0: the rest through every parser and state loader
//   1: the rest as a line (base64 text) through both line parsers
//   2: the rest as a ratchet message's bytes opened in a live session: anything not sealed by the peer is
//      refused and leaves the session as it was
//   3: the rest as an initial message offered to a device's prekeys: refused, no prekey used
#include <cstddef>
#include <cstdint>
#include <string>

#include <sodium.h>

#include "crypto/session.h"
#include "crypto/state_codec.h"
#include "crypto/wire.h"

namespace {

struct Fixture {
    IdentityKeyPair bob;
    PrekeyState prekeys;
    RatchetSession session;
    std::string session_bytes, prekey_bytes;
    Fixture() {
        if (sodium_init() < 0) __builtin_trap();
        const IdentityKeyPair alice = identity_key_pair_from_seed(Key32{1});
        bob = identity_key_pair_from_seed(Key32{2});
        prekeys = make_prekey_state(bob, 7, 0);
        std::optional<SessionStart> start =
            start_session(alice, 1, bundle_for(prekeys, bob.public_key, &prekeys.one_time.front()), "hi");
        std::optional<SessionAccept> accepted = start ? accept_session(bob, prekeys, start->initial, 0) : std::nullopt;
        if (!accepted) __builtin_trap();
        session = accepted->session;
        session_bytes = serialize_session(session);
        prekey_bytes = serialize_prekeys(prekeys);
    }
};

void through_parsers(const std::string& bytes) {
    parse_ratchet_message(bytes);
    parse_initial_message(bytes);
    parse_prekey_bundle(bytes);
    load_session(bytes);
    load_prekeys(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: through_parsers(rest); break;
        case 1:
            parse_ratchet_message_line(rest);
            parse_initial_message_line(rest);
            break;
        case 2: {
            const std::optional<RatchetMessage> message = parse_ratchet_message(rest);
            if (!message) break;
            RatchetSession session = fixture.session;
            if (ratchet_open(session, *message, 0).result == OpenResult::Opened) __builtin_trap();
            if (serialize_session(session) != fixture.session_bytes) __builtin_trap();
            break;
        }
        default: {
            const std::optional<InitialMessage> message = parse_initial_message(rest);
            if (!message) break;
            PrekeyState prekeys = fixture.prekeys;
            if (accept_session(fixture.bob, prekeys, *message, 0)) __builtin_trap();
            if (serialize_prekeys(prekeys) != fixture.prekey_bytes) __builtin_trap();
            break;
        }
    }
    return 0;
}
