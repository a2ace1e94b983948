// tests/unit/texts_test.cpp — pins the exact bytes of the catalogued texts that other parties rely on: the
// relay's notices (read by clients of every version), the display-line markers (kept in chat logs), and the
// lines users and their scripts know by heart. Every other test uses the catalogue itself, so a typo there
// would pass them all; here it fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/texts.h"
#include "crt/texts.h"
#include "games/texts.h"
#include "protocol/texts.h"
#include "relay/texts.h"
#include "storage/texts.h"
#include "store/texts.h"
#include "transfer/texts.h"
#include "web/texts.h"

namespace {

// Pairs the text the catalogue produces with the literal it must equal. The literal is typed out
// here, not built from the catalogue, so any change to a catalogued text fails this comparison
// instead of being mirrored.
struct Pin {
    // Held as std::string so that both plain constants and the results of catalogue functions,
    // which are assembled from their arguments, fit in one list.
    std::string catalogued;
    // Compared byte for byte. The escaped bytes in some literals must come out of the catalogue
    // exactly as written; a different byte sequence that looks the same on screen fails.
    const char* exact;
};

// Uses EXPECT_EQ rather than ASSERT_EQ, so every mismatched pin in a list is reported in a single
// run, not just the first one.
void expect_pinned(const std::vector<Pin>& pins) {
    for (const Pin& pin : pins) EXPECT_EQ(pin.catalogued, pin.exact);
}

// The function entries check how arguments are placed. For example, lines_dropped("eve", 3)
// wrapped by notice_line must give the SYSTEM-prefixed sentence with the name twice and the count
// once. The constants are checked as they stand.
TEST(Texts, RelayNoticesAreTheBytesOnTheWire) {
    namespace t = texts::protocol;
    // The last four entries come from the same protocol namespace as the relay notices, so they
    // are pinned in the same list.
    expect_pinned({
        {t::not_connected_notice("bob"), "SYSTEM: bob is not connected."},
        {t::notice_line(t::lines_dropped("eve", 3)), "SYSTEM: eve stopped reading; 3 of your lines to eve were dropped."},
        {t::cannot_be_reached("nora"), "nora cannot be reached right now; try again shortly."},
        {t::only_sealed_forwarded("dan"), "Only sealed messages are forwarded; your line to dan was not sent."},
        {t::TOO_MANY_KEY_EXCHANGES, "Too many key exchanges; wait a moment and try again."},
        {t::UNKNOWN_LINE, "Unknown line; expected TO:name|message."},
        {t::INVALID_CAPABILITY_LIST, "Invalid capability list; ignored."},
        {t::INVALID_PUBLIC_KEY, "Invalid public key; not forwarded."},
        {t::EXPECTED_HELLO, "Expected a hello line: name|token."},
        {t::AUTHENTICATION_FAILED, "Authentication failed; please log in again."},
        {t::CLUSTER_UNREACHABLE, "The server cannot reach the rest of its cluster; please try again shortly."},
        {t::SIGNED_IN_ELSEWHERE, "Signed in from another connection; this one is closed."},
        {t::LINE_TOO_LONG, "Line too long; connection closed."},
        {t::NO_HELLO_IN_TIME, "No hello within 10 seconds; connection closed."},
        {t::SERVER_SHUTTING_DOWN, "Server shutting down."},
        // The web service's answers the client recognises.
        {t::ACCOUNT_CREATED, "Account created"},
        {t::CONTACT_ADDED, "Contact added"},
        {t::ALREADY_IN_CONTACTS, "Already in contacts"},
        {t::CONTACT_REMOVED, "Contact removed"},
    });
}

// The client reads one notice back; a name that merely ends like the notice is not it.
TEST(Texts, NotConnectedNoticeIsReadBackToItsPeer) {
    // peer is std::nullopt where the text must not be taken for the notice at all. Otherwise it is
    // the name expected back, which may contain spaces ("bob smith").
    struct Case { const char* text; std::optional<std::string> peer; };
    // An empty name (" is not connected."), a missing final period, an unrelated notice and the
    // empty string each yield nothing. Only a non-empty name followed by the exact ending yields a
    // peer.
    const Case cases[] = {
        {"bob is not connected.", "bob"},
        {"bob smith is not connected.", "bob smith"},
        {" is not connected.", std::nullopt},
        {"bob is not connected", std::nullopt},
        {"Server shutting down.", std::nullopt},
        {"", std::nullopt},
    };
    // Streams the text into the failure message, so a failing case can be identified inside the
    // loop.
    for (const Case& c : cases) EXPECT_EQ(texts::protocol::not_connected_peer(c.text), c.peer) << c.text;
}

// system_line("hello") must be SYSTEM_MARKER, one space, then the text. typing_marker places the
// name between the colon and the closing bracket with no padding.
TEST(Texts, DisplayLineMarkers) {
    namespace t = texts::store;
    expect_pinned({
        {t::SYSTEM_MARKER, "[SYSTEM]:"},
        {t::system_line("hello"), "[SYSTEM]: hello"},
        {t::typing_marker("alice"), "[TYPING_SIGNAL:alice]"},
    });
}

// connecting_to adds " (TLS)" after host:port only when its third argument is true, as the
// 6001/6000 pair shows. sign_key_short(31) puts its count into a sentence that names 32 as the
// size expected.
TEST(Texts, RelayClientLines) {
    namespace t = texts::relay;
    // WAITING_MARK and NOT_DELIVERED_MARK carry their own leading space, since "hi" plus the mark
    // gives "hi [waiting]". not_delivered pluralises from its count ("1 message", "2 messages")
    // and embeds the reason sentence whole.
    expect_pinned({
        {t::connecting_to("127.0.0.1", 6001, true, "carol"), "Connecting to 127.0.0.1:6001 (TLS) as carol"},
        {t::connecting_to("127.0.0.1", 6000, false, "dan"), "Connecting to 127.0.0.1:6000 as dan"},
        {t::SIGN_KEY_NOT_OPENED, "[SYSTEM]: relay_sign_pub.key could not be opened."},
        {t::sign_key_short(31), "[SYSTEM]: relay_sign_pub.key read only 31 bytes instead of 32."},
        {t::SIGN_KEY_LOADED, "relay_sign_pub.key loaded successfully."},
        {t::FAILED_TO_CONNECT, "[SYSTEM]: Failed to connect."},
        {t::DISCONNECTED_FROM_RELAY, "[SYSTEM]: Disconnected from relay."},
        {t::UNKNOWN_MESSAGE_FORMAT, "[SYSTEM]: Unknown message format."},
        {t::RECEIVER_DISCONNECTED, "[SYSTEM]: Receiver disconnected \xE2\x80\x94 file send aborted."},
        {t::PLEASE_RECONNECT, "[SYSTEM]: Please reconnect to client."},
        {t::PEER_HAS_DISCONNECTED, "[SYSTEM]: Peer has disconnected."},
        {t::resent_public_key("bob"), "[SYSTEM]: Re-sent public key to bob (peer reconnected)."},
        {t::failed_to_resend_key("bob"), "[SYSTEM]: Failed to re-send key exchange to bob."},
        {t::CLIENT_ERROR, "[CLIENT ERROR] "},
        {t::CLIENT_RECEIVE_ERROR, "[CLIENT RECEIVE ERROR] "},
        {t::send_attempt_failed(2, "reset"), "[CLIENT] Send attempt 2 failed: reset"},
        {t::failed_to_send_key("bob"), "[SYSTEM]: Failed to send key exchange to bob."},
        {t::sent_public_key("bob"), "[SYSTEM]: Sent my public key to bob (establishing secure session \xE2\x80\x94 "
                                    "your message will follow once it is ready)."},
        {t::SIGNED_KEY_UNDECODABLE, "[SYSTEM]: Failed to decode signed key exchange from relay."},
        {t::INVALID_SIGNATURE, "[SYSTEM]: Invalid signature on key exchange."},
        {t::UNEXPECTED_SIGNED_PAYLOAD, "[SYSTEM]: Unexpected payload in signed message."},
        {t::invalid_public_key("bob"), "[SYSTEM]: Invalid public key from bob"},
        {t::session_established("bob"), "[SYSTEM]: Encrypted session established with bob"},
        {t::DECRYPTION_BASE64_ERROR, "[SYSTEM]: Decryption failed: base64 error."},
        {t::DECRYPTION_FAILED, "[SYSTEM]: Decryption failed."},
        {t::no_key_for_peer("bob"), "[SYSTEM]: Cannot decrypt \xE2\x80\x94 no key for peer 'bob'."},
        {t::NO_ACTIVE_PEER, "[SYSTEM]: No active chat peer selected \xE2\x80\x94 cannot send."},
        {t::CANNOT_SEND_CLOSED, "[SYSTEM]: Cannot send \xE2\x80\x94 connection closed."},
        {t::FAILED_TO_SEND_NOT_CONNECTED, "[SYSTEM]: Failed to send \xE2\x80\x94 not connected."},
        {t::failed_control_message("bob"), "[SYSTEM]: Failed to send control message to bob."},
        {t::encryption_not_ready("bob"), "[SYSTEM]: Cannot send message \xE2\x80\x94 encryption not ready for bob."},
        {t::encryption_for("bob"), "[SYSTEM]: Could not encrypt the message for bob; it was not sent."},
        {t::DELIVERY_FAILED, "[SYSTEM]: Failed to deliver message after 3 attempts."},
        {std::string("hi") + t::WAITING_MARK, "hi [waiting]"},
        {std::string("hi") + t::NOT_DELIVERED_MARK, "hi [NOT DELIVERED]"},
        {t::not_delivered(1, "carol", t::reason_not_connected("carol")),
         "[SYSTEM]: 1 message to carol not delivered: carol is not connected. Send again later."},
        {t::not_delivered(2, "zed", t::reason_no_session("zed", 30)),
         "[SYSTEM]: 2 messages to zed not delivered: no secure session with zed within 30 seconds. Send again later."},
    });
}

// offer_dialog takes the size already formatted ("2.00") and adds " KB" itself, with the name and
// type on separate lines. TOO_LARGE names 12 MB in words.
TEST(Texts, TransferLines) {
    namespace t = texts::transfer;
    // Most lines carry the "[SYSTEM]: " prefix. sending_progress, receiving_progress and
    // offer_dialog are shown in the panel and the dialog instead, so they have no prefix.
    expect_pinned({
        {t::NO_ACTIVE_PEER, "[SYSTEM]: No active chat peer selected \xE2\x80\x94 cannot send file."},
        {t::NO_ACTIVE_CHAT, "[SYSTEM]: No active chat selected \xE2\x80\x94 cannot send file."},
        {t::cannot_open("a.bin"), "[SYSTEM]: Failed to open file: a.bin"},
        {t::size_unknown("a.bin"), "[SYSTEM]: Failed to determine file size for a.bin"},
        {t::TOO_LARGE, "[SYSTEM]: File too large. Max size is 12 MB."},
        {t::offer_sent("a.png", 12, "image/png"), "[SYSTEM]: Sent file offer for a.png (12 bytes, type: image/png)."},
        {t::data_missing("a.bin"), "[SYSTEM]: Cannot send file \xE2\x80\x94 data missing for a.bin"},
        {t::no_outgoing_transfer("bob"), "[SYSTEM]: No outgoing transfer for bob"},
        {t::peer_declined("a.bin"), "[SYSTEM]: Peer declined file: a.bin"},
        {t::sent("a.bin", "bob"), "[SYSTEM]: File a.bin sent to bob."},
        {t::delivered("bob", "a.bin"), "[SYSTEM]: File transfer to bob complete \xE2\x80\x94 a.bin was saved by bob."},
        {t::malformed_offer("FILE_OFFER:x"), "[SYSTEM]: Malformed file offer: FILE_OFFER:x"},
        {t::offer_missing_fields("\"FILE_OFFER:|1|t\""),
         "[SYSTEM]: Malformed file offer: missing filename or size. Raw: \"FILE_OFFER:|1|t\""},
        {t::offer_bad_size("\"abc\""), "[SYSTEM]: Invalid file size received in file offer: \"abc\""},
        {t::chunk_undecodable("a.bin"), "[SYSTEM]: Failed to decode chunk for a.bin"},
        {t::malformed_chunk("FILE:x"), "[SYSTEM]: Malformed FILE message: FILE:x"},
        {t::chunk_not_accepted("a.bin"), "[SYSTEM]: Refusing chunk \xE2\x80\x94 file not accepted: a.bin"},
        {t::chunk_bad_index("a.bin"), "[SYSTEM]: Invalid chunk index for: a.bin"},
        {t::saved_as("Downloads/a.bin"), "[SYSTEM]: File received and saved as Downloads/a.bin"},
        {t::sending_progress("a.bin"), "Sending file: a.bin"},
        {t::receiving_progress("a.bin"), "Receiving file: a.bin"},
        {t::offer_dialog("alice", "a.png", "2.00", "image/png"), "Incoming file from alice:\na.png (2.00 KB)\nType: image/png"},
    });
}

// None of the web client's texts carry a prefix.
TEST(Texts, WebClientLines) {
    namespace t = texts::web;
    // UNKNOWN_ERROR has no final period, unlike the sentences around it. The pin holds it that
    // way.
    expect_pinned({
        {t::HTTP_REQUEST_FAILED, "HTTP request failed"},
        {t::SERVER_UNREACHABLE, "Cannot reach the server. Check your connection and try again."},
        {t::SERVER_TIMEOUT, "The server did not answer in time. Try again."},
        {t::INVALID_RESPONSE_FROM_SERVER, "Invalid response from server."},
        {t::CONTACTS_UNREADABLE, "Failed to parse contact list."},
        {t::DELETE_UNREADABLE, "Failed to parse delete response."},
        {t::UNKNOWN_ERROR, "Unknown error"},
    });
}

// Of the storage texts, only WRONG_PASSWORD_OR_CORRUPTED carries the "[SYSTEM]: " prefix. The rest
// are diagnostic results, paired as OK and failed lines.
TEST(Texts, StorageLines) {
    namespace t = texts::storage;
    expect_pinned({
        {t::KEY_DERIVATION_FAILED, "Key derivation failed"},
        {t::WRONG_PASSWORD_OR_CORRUPTED, "[SYSTEM]: Wrong password or corrupted log file."},
        {t::SODIUM_OK, "libsodium OK."},
        {t::SODIUM_FAILED, "libsodium initialization failed."},
        {t::PWHASH_OK, "crypto_pwhash OK."},
        {t::PWHASH_FAILED, "crypto_pwhash failed (resource constrained?)."},
        {t::SEAL_FAILED, "crypto_secretbox_easy failed."},
        {t::OPEN_FAILED, "crypto_secretbox_open_easy failed."},
        {t::SECRETBOX_OK, "crypto_secretbox encrypt/decrypt OK."},
        {t::SALT_NOT_FOUND, "salt file not found."},
        {t::SALT_UNREADABLE, "salt file exists but not readable (permission issue)."},
        {t::SALT_OK, "salt file OK."},
        {t::SALT_SHORT, "salt file exists but could not be fully read."},
    });
}

// TOO_LONG_ON_ENTER and TOO_LONG_ON_SEND name different limits, 2048 and 2047. Each is pinned on
// its own, so changing one does not silently change the other.
TEST(Texts, ScreenLogicLines) {
    namespace t = texts::app;
    // The passed and failed lines for the same check begin with "* " and "X " respectively, so
    // each pass/fail pair is pinned together.
    expect_pinned({
        {t::ACCOUNT_CREATED, "Account created successfully!"},
        {t::SIGNUP_FAILED, "Signup failed."},
        {t::LOGIN_FAILED, "Login failed"},
        {t::INVALID_RESPONSE, "Invalid response"},
        {t::ACCOUNT_DELETED, "Account deleted."},
        {t::FAILED_TO_DELETE, "Failed to delete"},
        {t::PASSWORD_UPDATED, "Password updated successfully."},
        {t::UPDATE_FAILED, "Update failed."},
        {t::NAMES_REQUIRED, "[SYSTEM]: Username and peer name are required."},
        {t::CONTACTS_NOT_REFRESHED, "Failed to refresh contacts."},
        {t::CONTACTS_NOT_REFRESHED_AFTER_DELETE, "Failed to refresh contacts after delete."},
        {t::SODIUM_PASSED, "* Libsodium initialized OK"},
        {t::SODIUM_FAILED, "X Libsodium failed"},
        {t::PWHASH_PASSED, "* Password hash (Argon2) OK"},
        {t::PWHASH_FAILED, "X crypto_pwhash failed"},
        {t::SECRETBOX_PASSED, "* Encryption (secretbox) OK"},
        {t::SECRETBOX_FAILED, "X Encryption/decryption failed"},
        {t::SALT_PASSED, "* Salt file OK"},
        {t::SALT_FAILED, "X Salt file missing/corrupt"},
        {t::NO_ACTIVE_CONVERSATION, "[SYSTEM]: No active conversation."},
        {t::NO_ACTIVE_CHAT, "[SYSTEM]: No active chat selected."},
        {t::TOO_LONG_ON_ENTER, "[SYSTEM]: Message too long (2048 characters max)."},
        {t::TOO_LONG_ON_SEND, "[SYSTEM]: Message too long (2047 characters max)."},
        {t::DISCONNECTED, "[SYSTEM]: Disconnected."},
    });
}

// Mixes the crt and games catalogues in one list. pong_score(3, 10) puts two spaces on each side
// of the colon.
TEST(Texts, AudioAndGameLines) {
    expect_pinned({
        {texts::crt::THEME_MUSIC_NOT_LOADED, "Theme music not loaded!"},
        {texts::games::PAUSED, "Paused - Press P to resume"},
        {texts::games::SNAKE_WON, "You win!"},
        {texts::games::SNAKE_LOST, "GAME OVER - Press Enter"},
        {texts::games::snake_score(12), "Score: 12"},
        {texts::games::PONG_SERVE, "Press Enter to Serve"},
        {texts::games::pong_score(3, 10), "3  :  10"},
    });
}

}  // namespace
