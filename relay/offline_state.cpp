// relay/offline_state.cpp — records, files, sealing and lines of offline delivery (see offline_state.h).
//
// Index: [SECTION] Files, [SECTION] Sealing and opening, [SECTION] Sealed JSON, [SECTION] Queue lines
#include "relay/offline_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "crypto/session.h"
#include "crypto/state_codec.h"
#include "protocol/names.h"

// [SECTION] Files
// A peer record: "BWPR", the version, the current sessions, the previous ones, the taken ids (16 bytes
// each), then the checksum the crypto state forms end with.

namespace {

// Upper bound on the count read for either session list of a peer record, checked before any entry
// is read so a damaged count cannot drive the loop.
constexpr std::size_t MAX_RECORD_SESSIONS = 64;

// Field order here must match read_device_session exactly; the ratchet session goes last behind a
// u32 length so the reader can cut out exactly its bytes.
void write_device_session(ByteWriter& w, const DeviceSession& d) {
    w.u32(d.device);
    w.u8(d.awaiting_reply ? 1 : 0);
    w.u32(d.initial.sender_device);
    w.u32(d.initial.recipient_device);
    w.bytes(d.initial.identity_key);
    w.bytes(d.initial.ephemeral_key);
    w.u32(d.initial.signed_prekey_id);
    w.u8(d.initial.has_one_time_prekey ? 1 : 0);
    w.u32(d.initial.one_time_prekey_id);
    w.bytes(d.started_by);
    const std::string session = serialize_session(d.session);
    w.u32(static_cast<std::uint32_t>(session.size()));
    w.raw(session);
}

// Reads the fields in the order write_device_session wrote them; nullopt rejects the whole record
// in read_sessions.
std::optional<DeviceSession> read_device_session(ByteReader& r) {
    DeviceSession d;
    d.device = r.u32();
    d.awaiting_reply = r.flag();
    d.initial.sender_device = r.u32();
    d.initial.recipient_device = r.u32();
    r.bytes(d.initial.identity_key);
    r.bytes(d.initial.ephemeral_key);
    d.initial.signed_prekey_id = r.u32();
    d.initial.has_one_time_prekey = r.flag();
    d.initial.one_time_prekey_id = r.u32();
    r.bytes(d.started_by);
    const std::uint32_t length = r.u32();
    // The length is checked against the bytes still unread, so a corrupt length cannot slice past
    // the end of the body.
    if (!r.ok || length > r.left()) return std::nullopt;
    const std::string bytes = r.in.substr(r.pos, length);
    r.take(length);
    // A session that load_session cannot rebuild makes the entry, and therefore the record,
    // unreadable.
    std::optional<RatchetSession> session = load_session(bytes);
    if (!session) return std::nullopt;
    d.session = std::move(*session);
    return d;
}

// A u32 count followed by that many entries, appended to out; one bad entry fails the whole list.
bool read_sessions(ByteReader& r, std::vector<DeviceSession>& out) {
    const std::uint32_t count = r.u32();
    if (!r.ok || count > MAX_RECORD_SESSIONS) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::optional<DeviceSession> d = read_device_session(r);
        if (!d) return false;
        out.push_back(std::move(*d));
    }
    return true;
}

}  // namespace

// Two lowercase hex digits per byte, high nibble first, so any name becomes a path component of
// only [0-9a-f]: "ab" (0x61 0x62) gives "6162".
std::string hex_name(const std::string& name) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Names that fold_user_name maps to the same string share one folder.
std::string offline_folder(const std::string& own_user) { return "ratchet/" + hex_name(fold_user_name(own_user)); }

// One record file per peer inside the own user's folder, named by the hex of the peer's folded
// name.
std::string peer_record_path(const std::string& own_user, const std::string& peer) {
    return offline_folder(own_user) + "/" + hex_name(fold_user_name(peer)) + ".peer";
}

// Layout: "BWPR", the version byte, the current and then the previous list each behind a u32
// count, then the taken ids as 16 raw bytes each; seal_state closes it with the checksum.
std::string serialize_peer_record(const PeerRecord& record) {
    ByteWriter w;
    w.raw("BWPR");
    w.u8(STATE_VERSION);
    for (const auto* list : {&record.sessions, &record.previous}) {
        w.u32(static_cast<std::uint32_t>(list->size()));
        for (const DeviceSession& d : *list) write_device_session(w, d);
    }
    w.u32(static_cast<std::uint32_t>(record.taken_ids.size()));
    for (const std::string& id : record.taken_ids) {
        unsigned char raw[16] = {};
        sodium_hex2bin(raw, sizeof raw, id.data(), id.size(), nullptr, nullptr, nullptr);
        w.out.append(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    return seal_state(w);
}

// open_state checks the "BWPR" form before any field is parsed; nullopt here means the file is not
// a usable record.
std::optional<PeerRecord> load_peer_record(const std::string& bytes) {
    const std::optional<std::string> opened = open_state(bytes, "BWPR");
    if (!opened) return std::nullopt;
    const std::string& body = *opened;
    ByteReader r(body);
    // Skips the four magic bytes and the version byte.
    r.take(5);
    PeerRecord record;
    if (!read_sessions(r, record.sessions) || !read_sessions(r, record.previous)) return std::nullopt;
    const std::uint32_t ids = r.u32();
    // The ids must be the last thing in the body: exactly ids * 16 bytes may remain, so trailing
    // bytes reject the record; the size_t product cannot wrap.
    if (!r.ok || ids > TAKEN_IDS_KEPT || r.left() != std::size_t{ids} * 16) return std::nullopt;
    for (std::uint32_t i = 0; i < ids; ++i) {
        // 32 hex digits plus the terminator that sodium_bin2hex writes.
        char hex[33];
        sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(body.data() + r.pos), 16);
        r.take(16);
        record.taken_ids.emplace_back(hex);
    }
    return record;
}

// A missing file is nullopt with damaged false (no state yet); any other stat error, a non-regular
// file or an unopenable one sets damaged. lstat does not follow a symbolic link, so a link fails
// S_ISREG.
std::optional<std::string> read_state_file(const std::string& path, bool& damaged) {
    damaged = false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        damaged = errno != ENOENT;
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!S_ISREG(info.st_mode) || !in) {
        damaged = true;
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates "ratchet" first and then the user's folder inside it; an existing folder is accepted and
// still narrowed to 0700 by chmod.
bool make_offline_folder(const std::string& own_user, std::string& error) {
    for (const std::string& folder : {std::string("ratchet"), offline_folder(own_user)}) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = folder + ": " + std::strerror(errno);
            return false;
        }
        ::chmod(folder.c_str(), 0700);
    }
    return true;
}

// [SECTION] Sealing and opening

std::optional<std::string> seal_for_device(DeviceSession& device, const std::string& plaintext) {
    // While awaiting_reply the peer has not answered yet, so each message is wrapped in the stored
    // initial header, letting the peer build the session from any of them; afterwards it is a
    // plain ratchet line.
    std::optional<RatchetMessage> message = ratchet_seal(device.session, plaintext);
    if (!message) return std::nullopt;
    if (!device.awaiting_reply) return ratchet_message_line(*message);
    InitialMessage initial = device.initial;
    initial.first = std::move(*message);
    return initial_message_line(initial);
}

// Starts a session from a fetched bundle and returns it with the first line to send; started_by
// keeps the ephemeral key so repeated headers can be matched back to this session by
// session_started_by.
std::optional<std::pair<DeviceSession, std::string>> start_device_session(const OwnDevice& own,
                                                                          const PrekeyBundle& bundle,
                                                                          const std::string& plaintext) {
    std::optional<SessionStart> start = start_session(own.identity, own.prekeys.device_id, bundle, plaintext);
    if (!start) return std::nullopt;
    DeviceSession device;
    device.device = bundle.device_id;
    device.session = std::move(start->session);
    device.awaiting_reply = true;
    device.initial = start->initial;
    device.started_by = start->initial.ephemeral_key;
    // The line is built before initial.first is cleared, so the stored header carries no message
    // and seal_for_device fills in a fresh one each time.
    std::string line = initial_message_line(start->initial);
    device.initial.first = RatchetMessage{};
    return std::make_pair(std::move(device), std::move(line));
}

namespace {

OpenedPayload opened(PayloadOpen result, std::string plaintext = {}) {
    OpenedPayload out;
    out.result = result;
    out.plaintext = std::move(plaintext);
    return out;
}

// Any ratchet result other than Opened or Duplicate is reported as Unreadable.
PayloadOpen from_ratchet(OpenResult result) {
    switch (result) {
        case OpenResult::Opened: return PayloadOpen::Opened;
        case OpenResult::Duplicate: return PayloadOpen::Duplicate;
        default: return PayloadOpen::Unreadable;
    }
}

// Appends and then drops the oldest; one push makes the list at most one over
// PREVIOUS_SESSIONS_KEPT, so one erase keeps it within the limit.
void retire(PeerRecord& record, DeviceSession session) {
    record.previous.push_back(std::move(session));
    if (record.previous.size() > PREVIOUS_SESSIONS_KEPT) record.previous.erase(record.previous.begin());
}

// A ratchet message: the device's current session first, then its older ones.
OpenedPayload open_ratchet(PeerRecord& record, std::uint32_t device, const RatchetMessage& message, std::int64_t now) {
    // Current sessions are tried before previous ones, newest first in each list; the first to
    // open wins, and Duplicate is reported only when none opens.
    PayloadOpen best = PayloadOpen::Unreadable;
    for (auto* list : {&record.sessions, &record.previous}) {
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
            if (it->device != device) continue;
            OpenOutcome outcome = ratchet_open(it->session, message, now);
            if (outcome.result == OpenResult::Opened) {
                // Reading from the current session shows the peer has answered, so further seals
                // drop the initial header.
                if (list == &record.sessions) it->awaiting_reply = false;
                return opened(PayloadOpen::Opened, std::move(outcome.plaintext));
            }
            if (outcome.result == OpenResult::Duplicate) best = PayloadOpen::Duplicate;
        }
    }
    return opened(best);
}

// Looks through current then previous sessions for the device; the key comparison uses
// sodium_memcmp.
DeviceSession* session_started_by(PeerRecord& record, std::uint32_t device, const Key32& ephemeral) {
    for (auto* list : {&record.sessions, &record.previous})
        for (DeviceSession& d : *list)
            if (d.device == device && sodium_memcmp(d.started_by.data(), ephemeral.data(), ephemeral.size()) == 0)
                return &d;
    return nullptr;
}

// Both sides started a session before either read the other's: the one started by the smaller identity key
// wins on both sides, so they settle on the same session; the other is kept to read what it carried.
bool own_start_wins(const OwnDevice& own, const DeviceSession& current, const Key32& peer_identity) {
    // Only an own session still waiting for a reply can win, and only when the own identity key
    // sorts lower: own key 0x01… against peer 0x02… keeps ours, while the peer, comparing 0x02…
    // with 0x01…, gets false and takes ours too.
    return current.awaiting_reply && std::lexicographical_compare(own.identity.public_key.begin(),
                                                                  own.identity.public_key.end(),
                                                                  peer_identity.begin(), peer_identity.end());
}

OpenedPayload open_initial(OwnDevice& own, PeerRecord& record, std::uint32_t device, const InitialMessage& message,
                           std::int64_t now) {
    // The device in the header must agree with the device the queue line names.
    if (message.sender_device != device) return opened(PayloadOpen::Unreadable);
    // A header whose ephemeral key is already known is not accepted again; its message is opened
    // in that session.
    if (DeviceSession* known = session_started_by(record, device, message.ephemeral_key)) {
        // Another message of a session already started: the header repeats until the peer hears back.
        OpenOutcome outcome = ratchet_open(known->session, message.first, now);
        return opened(from_ratchet(outcome.result), std::move(outcome.plaintext));
    }
    // accept_session works on a copy, so own.prekeys changes (for example a used one-time prekey)
    // only when the accept succeeds.
    PrekeyState prekeys = own.prekeys;
    std::optional<SessionAccept> accepted = accept_session(own.identity, prekeys, message, now);
    if (!accepted) return opened(PayloadOpen::Unreadable);
    own.prekeys = std::move(prekeys);
    DeviceSession fresh;
    fresh.device = device;
    fresh.session = std::move(accepted->session);
    fresh.started_by = message.ephemeral_key;
    // At most the first current session of this device is considered for replacement.
    auto current = std::find_if(record.sessions.begin(), record.sessions.end(),
                                [&](const DeviceSession& d) { return d.device == device; });
    if (current == record.sessions.end()) {
        record.sessions.push_back(std::move(fresh));
    } else if (own_start_wins(own, *current, message.identity_key)) {
        retire(record, std::move(fresh));
    } else {
        retire(record, std::move(*current));
        *current = std::move(fresh);
    }
    OpenedPayload out = opened(PayloadOpen::Opened, std::move(accepted->plaintext));
    // Tells the caller the prekeys changed and must be saved, and passes on the identity key the
    // peer presented.
    out.prekeys_changed = true;
    out.presented_identity = message.identity_key;
    return out;
}

}  // namespace

// Payloads over MAX_QUEUED_PAYLOAD are refused before parsing; a ratchet line is tried first, then
// an initial message, and anything else is Unreadable.
OpenedPayload open_from_peer(OwnDevice& own, PeerRecord& record, std::uint32_t sender_device,
                             const std::string& payload, std::int64_t now) {
    if (payload.size() > MAX_QUEUED_PAYLOAD) return opened(PayloadOpen::Unreadable);
    if (std::optional<RatchetMessage> message = parse_ratchet_message_line(payload))
        return open_ratchet(record, sender_device, *message, now);
    if (std::optional<InitialMessage> initial = parse_initial_message_line(payload))
        return open_initial(own, record, sender_device, *initial, now);
    return opened(PayloadOpen::Unreadable);
}

// True when the id was already seen, so the caller can drop the duplicate; otherwise it is
// recorded and the oldest ids are dropped past TAKEN_IDS_KEPT.
bool take_message_id(PeerRecord& record, const std::string& id) {
    if (std::find(record.taken_ids.begin(), record.taken_ids.end(), id) != record.taken_ids.end()) return true;
    record.taken_ids.push_back(id);
    while (record.taken_ids.size() > TAKEN_IDS_KEPT) record.taken_ids.pop_front();
    return false;
}

// [SECTION] Sealed JSON

std::string new_message_id() {
    // 16 random bytes as 32 lowercase hex digits, the form valid_message_id accepts.
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

// Exactly 32 lowercase hex digits; uppercase is refused.
bool valid_message_id(const std::string& id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

std::string dump_sealed(const nlohmann::json& doc) {
    // Compact output; invalid UTF-8 in a string is replaced with U+FFFD instead of making dump
    // throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string field that must hold a message id; false when it is missing or not one.
bool read_id_field(const nlohmann::json& doc, const char* name, std::string& out) {
    const auto field = doc.find(name);
    if (field == doc.end() || !field->is_string() || !valid_message_id(field->get<std::string>())) return false;
    out = field->get<std::string>();
    return true;
}

bool read_string_field(const nlohmann::json& doc, const char* name, std::string& out) {
    const auto field = doc.find(name);
    if (field == doc.end() || !field->is_string()) return false;
    out = field->get<std::string>();
    return true;
}

}  // namespace

// reply_to and caps are written only when non-empty, so a text without them carries just v, id,
// kind and body.
std::string make_sealed_text(const std::string& id, const std::string& body, const std::string& caps,
                             const std::string& reply_to) {
    nlohmann::json doc{{"v", 1}, {"id", id}, {"kind", "text"}, {"body", body}};
    if (!reply_to.empty()) doc["reply_to"] = reply_to;
    if (!caps.empty()) doc["caps"] = caps;
    return dump_sealed(doc);
}

std::string make_sealed_receipt(const std::string& id, const std::string& state, const std::vector<std::string>& ids,
                                const std::string& caps) {
    nlohmann::json doc{{"v", 1}, {"id", id}, {"kind", "receipt"}, {"state", state}, {"ids", ids}};
    if (!caps.empty()) doc["caps"] = caps;
    return dump_sealed(doc);
}

std::string make_sealed_reaction(const std::string& id, const std::string& target, const std::string& emoji) {
    return dump_sealed({{"v", 1}, {"id", id}, {"kind", "reaction"}, {"target", target}, {"emoji", emoji}});
}

std::string make_sealed_edit(const std::string& id, const std::string& target, const std::string& body) {
    return dump_sealed({{"v", 1}, {"id", id}, {"kind", "edit"}, {"target", target}, {"body", body}});
}

std::string make_sealed_delete(const std::string& id, const std::string& target) {
    return dump_sealed({{"v", 1}, {"id", id}, {"kind", "delete"}, {"target", target}});
}

// Parses without exceptions; a parse failure or a document that is not an object gives nullopt.
std::optional<SealedMessage> parse_sealed(const std::string& plaintext) {
    const nlohmann::json doc = nlohmann::json::parse(plaintext, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto version = doc.find("v"), kind = doc.find("kind");
    // The version must equal the number 1, and kind must be a string.
    if (version == doc.end() || *version != 1 || kind == doc.end() || !kind->is_string()) return std::nullopt;
    SealedMessage out;
    out.kind = kind->get<std::string>();
    if (!read_id_field(doc, "id", out.id)) return std::nullopt;
    // Ignoring the result keeps the message valid when caps is missing or not a string; caps then
    // stays empty.
    read_string_field(doc, "caps", out.caps);  // optional; anything but a string is no list
    if (out.kind == "text") {
        if (!read_string_field(doc, "body", out.body)) return std::nullopt;
        // A reply whose reference is not an id is still the sender's text: shown, without a quote.
        if (doc.contains("reply_to") && !read_id_field(doc, "reply_to", out.reply_to)) out.reply_to.clear();
    } else if (out.kind == "receipt") {
        // A receipt needs state "delivered" or "read" and an array of ids; a single id that is not
        // a valid message id rejects the whole receipt.
        const auto ids = doc.find("ids");
        if (!read_string_field(doc, "state", out.state) || ids == doc.end() || !ids->is_array()) return std::nullopt;
        if (out.state != "delivered" && out.state != "read") return std::nullopt;
        for (const auto& each : *ids) {
            if (!each.is_string() || !valid_message_id(each.get<std::string>())) return std::nullopt;
            out.ids.push_back(each.get<std::string>());
        }
    } else if (out.kind == "reaction" || out.kind == "edit" || out.kind == "delete") {
        // Reactions, edits and deletes all need a target id; a reaction also needs an emoji of at
        // most MAX_REACTION_BYTES, an edit a body. Any other kind returns with only id and caps
        // filled.
        if (!read_id_field(doc, "target", out.target)) return std::nullopt;
        if (out.kind == "reaction" &&
            (!read_string_field(doc, "emoji", out.emoji) || out.emoji.size() > MAX_REACTION_BYTES))
            return std::nullopt;
        if (out.kind == "edit" && !read_string_field(doc, "body", out.body)) return std::nullopt;
    }
    return out;
}

// [SECTION] Queue lines

std::string make_queue_line(const std::string& peer, std::uint32_t device, const std::string& id,
                            const std::string& payload) {
    // Fields joined by '|' with the payload last, matching the five-field QUEUED form that
    // parse_queue_line reads, where the last field keeps every remaining byte.
    return "QUEUE:" + peer + "|" + std::to_string(device) + "|" + id + "|" + payload + "\n";
}

std::string make_queue_ack_line(const std::string& entry_id) { return "QUEUE_ACK:" + entry_id + "\n"; }

std::string make_device_line(std::uint32_t device) { return "DEVICE:" + std::to_string(device) + "\n"; }

namespace {

// Splits at the first count - 1 bars; the last field takes the rest, bars included: count 3 on
// "a|b|c|d" gives "a", "b", "c|d". Too few bars gives an empty vector.
std::vector<std::string> split_fields(const std::string& text, std::size_t count) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() + 1 < count) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string::npos) return {};
        fields.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    fields.push_back(text.substr(start));
    return fields;
}

// Non-empty, at most max characters and digits only; no range check, which callers add where
// needed.
bool all_digits(const std::string& text, std::size_t max) {
    return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The first prefix that matches decides the form, with no fallback to another. QUEUED is
// peer|device|entry id|message id|payload; the others are peer|message id, with a reason added for
// QUEUE_REFUSED. "QUEUE_OK:alice|" followed by 32 hex digits gives a Stored line for alice.
std::optional<QueueLine> parse_queue_line(const std::string& line) {
    struct Form {
        const char* prefix;
        QueueLineKind kind;
        std::size_t fields;
    };
    static const Form forms[] = {{"QUEUE_OK:", QueueLineKind::Stored, 2},
                                 {"QUEUE_REFUSED:", QueueLineKind::Refused, 3},
                                 {"QUEUE_EXPIRED:", QueueLineKind::Expired, 2},
                                 {"QUEUED:", QueueLineKind::Queued, 5}};
    for (const Form& form : forms) {
        const std::size_t length = std::strlen(form.prefix);
        if (line.compare(0, length, form.prefix) != 0) continue;
        const std::vector<std::string> f = split_fields(line.substr(length), form.fields);
        if (f.empty() || f[0].empty()) return std::nullopt;
        QueueLine out;
        out.kind = form.kind;
        out.peer = f[0];
        if (form.kind == QueueLineKind::Queued) {
            // Ten digits can exceed a u32, so the value is checked against 0xffffffff before the
            // cast; the entry id stays text and only its digits and length are checked.
            if (!all_digits(f[1], 10) || std::stoull(f[1]) > 0xffffffffULL || !all_digits(f[2], 20)) return std::nullopt;
            out.sender_device = static_cast<std::uint32_t>(std::stoul(f[1]));
            out.entry_id = f[2];
            out.message_id = f[3];
            out.payload = f[4];
        } else {
            out.message_id = f[1];
            if (form.kind == QueueLineKind::Refused) out.reason = f[2];
        }
        // Every form needs a valid message id; for the two-field forms an extra bar ends up inside
        // that field and so rejects the line.
        if (!valid_message_id(out.message_id)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}
