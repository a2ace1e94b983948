// web/prekey_api.cpp — the prekey requests (see prekey_api.h) over the account client's TLS exchange.
//
// The answer's status decides the outcome (200 as asked, 404 nothing published or a server without
// prekeys, 429 limited, any other answer refused); a 200 whose body does not hold what it must counts as
// no answer, so a caller never acts on half a bundle.
#include "web/prekey_api.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "protocol/base64.h"
#include "web/account_api.h"
#include "web/texts.h"

using nlohmann::json;

namespace {

// The most one-time prekeys one upload may carry (the service refuses more); larger uploads go in turns.
constexpr std::size_t ONE_TIME_PER_REQUEST = 200;
// More devices than any user can have: an answer listing more is not the service's.
constexpr std::size_t BUNDLE_DEVICES_MAX = 64;

template <std::size_t N>
std::string b64(const std::array<unsigned char, N>& bytes) { return to_base64(bytes.data(), bytes.size()); }

json public_key_json(const PrekeyPublicKey& key) { return json{{"id", key.id}, {"key", b64(key.key)}}; }

// [SECTION] Reading answers

std::optional<json> parse_object(const std::string& body) {
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

bool success_is_true(const json& object) {
    auto it = object.find("success");
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool read_u32(const json& object, const char* key, std::uint32_t& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = it->get<std::uint32_t>();
    return true;
}

template <std::size_t N>
bool read_bytes(const json& object, const char* key, std::array<unsigned char, N>& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    std::size_t written = 0;
    return from_base64(it->get<std::string>(), out.data(), out.size(), written) && written == N;
}

// The outcome an answer's status gives, with the service's "error" text (or a text of ours) for the caller.
PrekeyOutcome outcome_of(const WebAnswer& answer, std::string& error) {
    if (answer.status == 0) {
        error = texts::web::SERVER_UNREACHABLE;
        return PrekeyOutcome::Failed;
    }
    if (answer.status == 200) return PrekeyOutcome::Ok;
    error = texts::web::UNKNOWN_ERROR;
    if (auto object = parse_object(answer.body)) {
        auto it = object->find("error");
        if (it != object->end() && it->is_string()) error = it->get<std::string>();
    }
    if (answer.status == 404) return PrekeyOutcome::NotFound;
    if (answer.status == 429) return PrekeyOutcome::Limited;
    return PrekeyOutcome::Refused;
}

// A 200 whose body is not a success object holding what it must.
PrekeyOutcome unreadable(std::string& error) {
    error = texts::web::INVALID_RESPONSE_FROM_SERVER;
    return PrekeyOutcome::Failed;
}

std::optional<PrekeyBundle> read_bundle_device(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    PrekeyBundle b;
    auto spk = entry.find("signed_prekey");
    auto one_time = entry.find("one_time");
    if (!read_u32(entry, "device", b.device_id) || !read_bytes(entry, "identity_key", b.identity_key) ||
        spk == entry.end() || !spk->is_object() || !read_u32(*spk, "id", b.signed_prekey_id) ||
        !read_bytes(*spk, "key", b.signed_prekey) || !read_bytes(*spk, "signature", b.signed_prekey_signature))
        return std::nullopt;
    if (one_time != entry.end()) {
        if (!one_time->is_object() || !read_u32(*one_time, "id", b.one_time_prekey_id) ||
            !read_bytes(*one_time, "key", b.one_time_prekey))
            return std::nullopt;
        b.has_one_time_prekey = true;
    }
    return b;
}

// A user name in a query: every byte but the unreserved ones percent-encoded.
std::string query_escape(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (unreserved || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string upload_body(const PrekeyUpload& upload, std::size_t first, std::size_t count) {
    json one_time = json::array();
    for (std::size_t i = first; i < first + count; ++i) one_time.push_back(public_key_json(upload.one_time[i]));
    return json{{"device", upload.device_id},
                {"identity_key", b64(upload.identity_key)},
                {"signed_prekey", {{"id", upload.signed_prekey_id}, {"key", b64(upload.signed_prekey)},
                                   {"signature", b64(upload.signed_prekey_signature)}}},
                {"last_resort", public_key_json(upload.last_resort)},
                {"one_time", one_time}}
        .dump();
}

}  // namespace

PrekeyPublishAnswer publish_prekeys(const std::string& token, const PrekeyUpload& upload) {
    PrekeyPublishAnswer result;
    std::size_t sent = 0;
    // One request per ONE_TIME_PER_REQUEST one-time prekeys (at least one request); each repeats the signed and
    // last-resort prekeys, which the service simply stores again.
    do {
        const std::size_t count = std::min(ONE_TIME_PER_REQUEST, upload.one_time.size() - sent);
        const WebAnswer answer = authorized_exchange("POST", "/private/prekeys.php", upload_body(upload, sent, count), token);
        result.outcome = outcome_of(answer, result.error);
        if (result.outcome != PrekeyOutcome::Ok) return result;
        auto object = parse_object(answer.body);
        std::uint32_t left = 0;
        if (!object || !success_is_true(*object) || !read_u32(*object, "one_time_left", left)) {
            result.outcome = unreadable(result.error);
            return result;
        }
        result.one_time_left = left;
        sent += count;
    } while (sent < upload.one_time.size());
    return result;
}

PrekeyStatusAnswer fetch_prekey_status(const std::string& token, std::uint32_t device_id) {
    PrekeyStatusAnswer result;
    const WebAnswer answer =
        authorized_exchange("GET", "/private/prekeys.php?device=" + std::to_string(device_id), "", token);
    result.outcome = outcome_of(answer, result.error);
    if (result.outcome != PrekeyOutcome::Ok) return result;
    auto object = parse_object(answer.body);
    std::uint32_t left = 0;
    if (!object || !success_is_true(*object) || !read_u32(*object, "one_time_left", left) ||
        !read_u32(*object, "signed_prekey_id", result.signed_prekey_id)) {
        result.outcome = unreadable(result.error);
        return result;
    }
    result.one_time_left = left;
    return result;
}

BundleAnswer fetch_prekey_bundle(const std::string& token, const std::string& user) {
    BundleAnswer result;
    const WebAnswer answer = authorized_exchange("GET", "/private/bundle.php?user=" + query_escape(user), "", token);
    result.outcome = outcome_of(answer, result.error);
    if (result.outcome != PrekeyOutcome::Ok) return result;
    auto object = parse_object(answer.body);
    if (!object || !success_is_true(*object)) {
        result.outcome = unreadable(result.error);
        return result;
    }
    auto name = object->find("username");
    auto devices = object->find("devices");
    if (name == object->end() || !name->is_string() || devices == object->end() || !devices->is_array() ||
        devices->empty() || devices->size() > BUNDLE_DEVICES_MAX) {
        result.outcome = unreadable(result.error);
        return result;
    }
    for (const json& entry : *devices) {
        auto bundle = read_bundle_device(entry);
        if (!bundle) {
            result.devices.clear();
            result.outcome = unreadable(result.error);
            return result;
        }
        result.devices.push_back(*bundle);
    }
    result.username = name->get<std::string>();
    return result;
}
