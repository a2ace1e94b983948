// tests/fuzz/web_responses_fuzz.cpp — every web-service answer reader takes any bytes without crashing.
//
// The same bytes go through each reader and through the request-side helpers that see outside text
// (time stamps, room names, body building); the few invariants checked are ones any input must keep.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/account_api.h"
#include "web/chatroom_api.h"
#include "web/prekey_api.h"
#include "web/responses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    AccountReply account = read_account_reply(body);
    account_result_text(account, "ok", "failed", "invalid");
    if (account.outcome != ReplyOutcome::success && account.token) std::abort();

    ContactsReply contacts = read_contacts_reply(body);
    contacts_load_text(contacts);
    if (!contacts.has_list && !contacts.contacts.empty()) std::abort();

    add_contact_result_text(body, "previous");
    delete_contact_result_text(body);
    read_post_reply(body);

    for (const ChatMessage& message : read_chatroom_messages(body))
        if (message.timestamp.size() > body.size()) std::abort();

    std::string stamp = format_timestamp(body);
    if (body.compare(0, stamp.size(), stamp) != 0) std::abort();  // always a prefix of its input
    std::string encoded = url_encode(body);
    if (encoded.find_first_of(" /?&#=") != std::string::npos) std::abort();

    BundleAnswer bundle = read_bundle_answer(body);
    if (bundle.outcome != PrekeyOutcome::Ok && !bundle.devices.empty()) std::abort();

    compact_json_object({{"username", body}, {"password", body}});
    is_header_safe_token(body);
    return 0;
}
