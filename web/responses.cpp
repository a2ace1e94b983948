// web/responses.cpp — the response-contract readers of the account, contact and chat-room answers.
#include "protocol/texts.h"
#include "web/responses.h"
#include "web/texts.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The body as a JSON value, or nullopt when it is not JSON (invalid UTF-8 included).
std::optional<json> parse_body(const std::string& body) {
    try {
        json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory on a huge body: as good as no answer
    }
}

std::optional<json> parse_object(const std::string& body) {
    std::optional<json> value = parse_body(body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

bool success_is_true(const json& object) {
    auto it = object.find("success");
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Reads an optional text member: nullopt when missing; false in *ok when present but not text.
std::optional<std::string> text_member(const json& object, const char* key, bool* ok) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_string()) {
        *ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// [SECTION] Account replies

bool is_no_answer(const std::string& body) { return body == texts::web::HTTP_REQUEST_FAILED; }

AccountReply read_account_reply(const std::string& body) {
    AccountReply reply;
    std::optional<json> object = parse_object(body);
    if (!object) return reply;
    bool ok = true;
    if (success_is_true(*object)) {
        reply.outcome = ReplyOutcome::success;
        reply.token = text_member(*object, "token", &ok);
        if (!ok) reply.token.reset();
        return reply;
    }
    reply.error = text_member(*object, "error", &ok);
    reply.outcome = ok ? ReplyOutcome::failure : ReplyOutcome::invalid;
    return reply;
}

std::string account_result_text(const AccountReply& reply, const std::string& success_text,
                                const std::string& failure_default, const std::string& invalid_text) {
    switch (reply.outcome) {
        case ReplyOutcome::success: return success_text;
        case ReplyOutcome::failure: return reply.error.value_or(failure_default);
        case ReplyOutcome::invalid: break;
    }
    return invalid_text;
}

// [SECTION] Contact list replies

namespace {

// Appends one Contact per element until the first element of the wrong shape; false on a fault.
bool read_contact_entries(const json& array, std::vector<Contact>* contacts) {
    for (const json& element : array) {
        if (!element.is_object()) return false;
        bool ok = true;
        std::optional<std::string> name = text_member(element, "username", &ok);
        std::optional<std::string> status = text_member(element, "status", &ok);
        if (!ok) return false;
        contacts->push_back({name.value_or(""), status.value_or("OFFLINE")});
    }
    return true;
}

}  // namespace

ContactsReply read_contacts_reply(const std::string& body) {
    ContactsReply reply;
    std::optional<json> object = parse_object(body);
    if (!object) {
        reply.malformed = true;
        return reply;
    }
    auto list = object->find("contacts");
    if (list != object->end() && list->is_array()) {
        reply.has_list = true;
        reply.malformed = !read_contact_entries(*list, &reply.contacts);
        return reply;
    }
    bool ok = true;
    reply.error = text_member(*object, "error", &ok);
    reply.malformed = !ok;
    return reply;
}

std::string contacts_load_text(const ContactsReply& reply) {
    if (reply.malformed) return texts::web::CONTACTS_UNREADABLE;
    if (!reply.has_list && reply.error) return *reply.error;
    return "";
}

// [SECTION] Add and delete contact replies

MessageReply read_message_reply(const std::string& body) {
    MessageReply reply;
    std::optional<json> object = parse_object(body);
    if (!object) {
        reply.malformed = true;
        return reply;
    }
    bool ok = true;
    reply.text = text_member(*object, "message", &ok);
    if (ok && !reply.text) reply.text = text_member(*object, "error", &ok);
    reply.malformed = !ok;
    if (!ok) reply.text.reset();
    return reply;
}

std::string add_contact_result_text(const std::string& body, const std::string& previous_text) {
    MessageReply reply = read_message_reply(body);
    if (reply.malformed) return texts::web::INVALID_RESPONSE_FROM_SERVER;
    return reply.text.value_or(previous_text);
}

bool add_contact_reloads_list(const std::string& result_text) {
    return result_text == texts::protocol::CONTACT_ADDED || result_text == texts::protocol::ALREADY_IN_CONTACTS;
}

std::string delete_contact_result_text(const std::string& body) {
    MessageReply reply = read_message_reply(body);
    if (reply.malformed) return texts::web::DELETE_UNREADABLE;
    return reply.text.value_or(texts::web::UNKNOWN_ERROR);
}

// [SECTION] Chat-room replies

bool read_post_reply(const std::string& body) {
    std::optional<json> object = parse_object(body);
    return object && success_is_true(*object);
}

std::vector<ChatMessage> read_chatroom_messages(const std::string& body) {
    std::vector<ChatMessage> messages;
    std::optional<json> value = parse_body(body);
    if (!value) return messages;
    // Range-for gives exactly the walking order wanted: array items, object values in key order,
    // nothing for null and the value itself for a scalar (which then fails the shape check).
    for (const json& element : *value) {
        if (!element.is_object()) break;
        auto name = element.find("username");
        auto text = element.find("message");
        auto stamp = element.find("timestamp");
        if (name == element.end() || text == element.end() || stamp == element.end()) break;
        if (!name->is_string() || !text->is_string() || !stamp->is_string()) break;
        messages.push_back({name->get<std::string>(), text->get<std::string>(),
                            format_timestamp(stamp->get<std::string>())});
    }
    return messages;
}

std::optional<std::vector<std::string>> read_block_list(const std::string& body) {
    std::optional<json> object = parse_object(body);
    if (!object || !object->contains("success") || (*object)["success"] != true) return std::nullopt;
    const json& list = (*object)["blocked"];
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const json& entry : list) {
        if (!entry.is_string()) return std::nullopt;
        names.push_back(entry.get<std::string>());
    }
    return names;
}
