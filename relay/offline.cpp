// relay/offline.cpp — the queue path of texts and receipts (see offline.h).
//
// Index: [SECTION] State, [SECTION] Worker, [SECTION] Log-in, [SECTION] Sending, [SECTION] Marks,
//        [SECTION] Receiving, [SECTION] Read receipts
#include "relay/offline.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <sodium.h>

#include "crypto/state_codec.h"
#include "platform/file_io.h"
#include "protocol/names.h"
#include "relay/blocklist.h"
#include "relay/capabilities.h"
#include "relay/connection.h"
#include "relay/conversation.h"
#include "relay/identity.h"
#include "relay/message_actions.h"
#include "relay/offline_state.h"
#include "relay/outgoing.h"
#include "relay/receipts.h"
#include "relay/texts.h"
#include "relay/writer.h"
#include "platform/wake.h"
#include "storage/chat_log.h"
#include "storage/settings.h"
#include "store/sessions.h"
#include "store/texts.h"

// [SECTION] State

namespace {

constexpr std::chrono::seconds NO_BUNDLE_REMEMBERED{60};  // a peer without prekeys is asked again after this
constexpr std::size_t SENT_REMEMBERED = 4096;             // own texts whose marks may still change
constexpr std::size_t UNREAD_KEPT = 2000;                 // per peer: ids a read receipt may still name

enum class Mark { None, Stored, Delivered, Read, NotDelivered };

struct SentText {
    std::string peer;
    std::string line;  // the own line without a mark ("" when none)
    Mark mark = Mark::None;
};

struct Received {
    std::string peer;
    std::string text;
    std::string id;
    std::string reply_to;
};

struct Batch {
    std::vector<Received> shown;
    std::vector<std::pair<std::string, std::string>> notes;  // peer, system line
    std::vector<std::string> acks;                           // entry ids
    std::map<std::string, std::vector<std::string>> delivered;  // peer -> ids to confirm
    std::vector<std::pair<std::string, SealedMessage>> receipts;
    std::map<std::string, Key32> presented;  // peers who started a session: the identity key it bound
    std::vector<std::pair<std::string, SealedMessage>> actions;  // reactions, edits, deletes
    std::map<std::string, std::string> capabilities;              // peer -> the list its sealed messages carry
    bool empty() const {
        return shown.empty() && notes.empty() && acks.empty() && receipts.empty() && actions.empty() &&
               capabilities.empty();
    }
};

// Everything below is guarded by offline_mutex: the main thread, the worker and the receive thread use it.
Mutex offline_mutex;
bool enabled GUARDED_BY(offline_mutex) = true;
bool logged_in GUARDED_BY(offline_mutex) = false;
std::string own_user GUARDED_BY(offline_mutex);
OwnDevice own GUARDED_BY(offline_mutex);
PrekeyHooks hooks GUARDED_BY(offline_mutex);
std::map<std::string, PeerRecord> records GUARDED_BY(offline_mutex);  // by folded peer name
std::set<std::string> dirty GUARDED_BY(offline_mutex);                // folded peers to save
bool prekeys_dirty GUARDED_BY(offline_mutex) = false;
std::map<std::string, std::chrono::steady_clock::time_point> no_bundle_until GUARDED_BY(offline_mutex);
std::map<std::string, SentText> sent GUARDED_BY(offline_mutex);  // own texts by message id
std::deque<std::string> sent_order GUARDED_BY(offline_mutex);
std::vector<std::pair<std::string, std::string>> unconfirmed GUARDED_BY(offline_mutex);  // id, queue line
std::map<std::string, std::vector<std::string>> unread GUARDED_BY(offline_mutex);  // folded peer -> ids
std::map<std::string, int> jobs_for GUARDED_BY(offline_mutex);                     // folded peer -> jobs waiting
Batch batch GUARDED_BY(offline_mutex);

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool active_locked() REQUIRES(offline_mutex) {
    return enabled && logged_in && capability_announcement_enabled &&
           hooks.bundle;
}

void report_error(const std::string& what) { std::cerr << texts::relay::CLIENT_ERROR << what << "\n"; }

// The peer's record, read from the profile on first use. Nullopt when its file exists but does not load:
// nothing is sealed or taken under a session that could not be trusted, and the file is left as it is.
PeerRecord* record_locked(const std::string& peer) REQUIRES(offline_mutex) {
    const std::string folded = fold_user_name(peer);
    auto it = records.find(folded);
    if (it != records.end()) return &it->second;
    bool damaged = false;
    std::optional<std::string> bytes = read_state_file(peer_record_path(own_user, peer), damaged);
    PeerRecord record;
    if (bytes) {
        std::optional<PeerRecord> loaded = load_peer_record(*bytes);
        if (!loaded) damaged = true;
        else record = std::move(*loaded);
    }
    if (damaged) {
        report_error(peer_record_path(own_user, peer) + ": cannot be read");
        return nullptr;
    }
    return &records.emplace(folded, std::move(record)).first->second;
}

bool save_prekeys_locked(std::string& error) REQUIRES(offline_mutex) {
    return write_file_atomically(offline_folder(own_user) + "/prekeys",
                                 serialize_prekeys(own.prekeys), error);
}

// Writes every changed record (and the prekeys when a one-time prekey was used up). False when any failed.
bool save_dirty_locked() REQUIRES(offline_mutex) {
    bool ok = true;
    std::string error;
    for (const std::string& folded : dirty) {
        auto it = records.find(folded);
        if (it == records.end()) continue;
        const std::string path = offline_folder(own_user) + "/" + hex_name(folded) + ".peer";
        if (!write_file_atomically(path, serialize_peer_record(it->second), error)) {
            report_error(error);
            ok = false;
        }
    }
    dirty.clear();
    if (prekeys_dirty && !save_prekeys_locked(error)) {
        report_error(error);
        ok = false;
    }
    prekeys_dirty = false;
    return ok;
}

}  // namespace

void set_prekey_hooks(PrekeyHooks installed) {
    MutexLock lock(offline_mutex);
    hooks = std::move(installed);
}

void set_offline_delivery_enabled(bool on) {
    MutexLock lock(offline_mutex);
    enabled = on;
}

bool offline_delivery_active() {
    MutexLock lock(offline_mutex);
    return active_locked();
}

// [SECTION] Worker
// One thread takes the jobs in order; started on the first job, never stopped (it sleeps when idle).

namespace {

// Never destroyed: the detached thread may still wait on it while the process exits.
struct Worker {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
};
Worker& worker = *new Worker;

void run_worker() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(worker.mutex);
            worker.busy = false;
            worker.changed.notify_all();
            worker.changed.wait(lock, [] { return !worker.jobs.empty(); });
            job = std::move(worker.jobs.front());
            worker.jobs.pop_front();
            worker.busy = true;
        }
        try {
            job();
        } catch (const std::exception& e) {
            report_error(e.what());
        }
    }
}

void post_job(std::function<void()> job) {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(run_worker).detach(); });
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.jobs.push_back(std::move(job));
    worker.changed.notify_all();
}

}  // namespace

bool wait_for_delivery_worker(int limit_ms) {
    std::unique_lock<std::mutex> lock(worker.mutex);
    return worker.changed.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                   [] { return worker.jobs.empty() && !worker.busy; });
}

// [SECTION] Log-in

namespace {

// Asks the server how many one-time prekeys it still holds; publishes everything when it holds no bundle
// for this device, else the signed and last-resort prekeys with a fresh batch when fewer than
// ONE_TIME_PREKEY_LOW are left. The local count cannot tell: keys handed out stay here until used.
void publish_own_prekeys() {
    PrekeyHooks calls;
    std::uint32_t device = 0;
    {
        MutexLock lock(offline_mutex);
        if (!active_locked()) return;
        calls = hooks;
        device = own.prekeys.device_id;
    }
    if (!calls.publish || !calls.status) return;
    std::size_t left = 0;
    std::uint32_t signed_id = 0;
    const PrekeyCall status = calls.status(device, left, signed_id);
    if (status != PrekeyCall::Ok && status != PrekeyCall::NotFound) return;  // try again at the next log-in
    PrekeyState state;
    Key32 identity{};
    std::uint32_t first = 0;
    {
        MutexLock lock(offline_mutex);
        PrekeyState& prekeys = own.prekeys;
        if (status == PrekeyCall::Ok && left < ONE_TIME_PREKEY_LOW) {
            first = prekeys.next_id;
            const std::size_t room = MAX_STORED_ONE_TIME_PREKEYS - ONE_TIME_PREKEY_BATCH;
            if (prekeys.one_time.size() > room)  // handed out long ago and never used: the oldest go
                prekeys.one_time.erase(prekeys.one_time.begin(),
                                       prekeys.one_time.end() - static_cast<std::ptrdiff_t>(room));
            for (std::size_t i = 0; i < ONE_TIME_PREKEY_BATCH; ++i)
                prekeys.one_time.push_back(OneTimePrekey{prekeys.next_id++, generate_dh_key_pair()});
            std::string error;
            if (!save_prekeys_locked(error)) return report_error(error);
        } else if (status == PrekeyCall::Ok) {
            first = prekeys.next_id;  // nothing new to add: the signed and last-resort prekeys only
        }
        state = prekeys;
        identity = own.identity.public_key;
    }
    if (calls.publish(state, identity, first) != PrekeyCall::Ok) report_error("prekeys could not be published");
}

}  // namespace

bool offline_log_in(const std::string& user, std::string& error) {
    std::optional<IdentityKeyPair> identity = own_identity_pair();
    if (!identity) {
        error = "no identity key";
        return false;
    }
    {
        MutexLock lock(offline_mutex);
        logged_in = false;
        records.clear();
        dirty.clear();
        own_user = user;
        if (!enabled) return true;
        if (!make_offline_folder(user, error)) return false;
        bool damaged = false;
        const std::string path = offline_folder(user) + "/prekeys";
        std::optional<std::string> bytes = read_state_file(path, damaged);
        std::optional<PrekeyState> loaded = bytes ? load_prekeys(*bytes) : std::nullopt;
        if (damaged || (bytes && !loaded)) {
            error = path + ": cannot be read";
            return false;
        }
        const std::int64_t now = now_seconds();
        if (loaded) {
            own.prekeys = std::move(*loaded);
            prekeys_dirty = rotate_signed_prekey(own.prekeys, *identity, now);
        } else {
            own.prekeys = make_prekey_state(*identity, FIRST_DEVICE_ID, now);
            prekeys_dirty = true;
        }
        own.identity = *identity;
        if (prekeys_dirty && !save_prekeys_locked(error)) return false;
        prekeys_dirty = false;
        logged_in = true;
    }
    post_job(publish_own_prekeys);
    return true;
}

std::uint32_t own_device_id() {
    MutexLock lock(offline_mutex);
    return logged_in ? own.prekeys.device_id : 0;
}

std::string make_own_device_line() {
    MutexLock lock(offline_mutex);
    return active_locked() ? make_device_line(own.prekeys.device_id) : "";
}

void offline_log_out() {
    message_book.reset();  // another user's messages are not this one's to react to
    MutexLock lock(offline_mutex);
    logged_in = false;
    sodium_memzero(own.identity.secret.data(), own.identity.secret.size());
    own = OwnDevice{};
    records.clear();
    dirty.clear();
    no_bundle_until.clear();
    sent.clear();
    sent_order.clear();
    unconfirmed.clear();
    unread.clear();
    batch = Batch{};
}

// [SECTION] Sending

namespace {

void mark_sent_text(const std::string& id, Mark mark);

// Seals plaintext for every device of the peer (starting sessions from `bundles` when there are none),
// saves the record, and returns the queue lines; empty when nothing could be sealed or saved.
std::vector<std::string> seal_locked(const std::string& peer, const std::string& id, const std::string& plaintext,
                                     const std::vector<PrekeyBundle>& bundles) REQUIRES(offline_mutex) {
    PeerRecord* record = record_locked(peer);
    if (!record) return {};
    std::vector<std::string> lines;
    if (record->sessions.empty()) {
        for (const PrekeyBundle& bundle : bundles) {
            auto started = start_device_session(own, bundle, plaintext);
            if (!started) continue;
            record->sessions.push_back(std::move(started->first));
            lines.push_back(make_queue_line(peer, bundle.device_id, id, started->second));
        }
    } else {
        for (DeviceSession& device : record->sessions)
            if (std::optional<std::string> payload = seal_for_device(device, plaintext))
                lines.push_back(make_queue_line(peer, device.device, id, *payload));
    }
    if (lines.empty()) return {};
    dirty.insert(fold_user_name(peer));
    if (!save_dirty_locked()) return {};  // the state must be on disk before the message leaves
    for (const std::string& line : lines) unconfirmed.emplace_back(id, line);
    return lines;
}

bool has_sessions_locked(const std::string& peer) REQUIRES(offline_mutex) {
    PeerRecord* record = record_locked(peer);
    return record && !record->sessions.empty();
}

void queue_lines(const std::vector<std::string>& lines, const std::string& peer) {
    for (const std::string& line : lines) queue_relay_line(line, OutgoingKind::Chat, peer);
}

// Seals and queues one sealed JSON message for peer (a receipt): only where a session exists.
void send_sealed_json(const std::string& peer, const std::string& id, const std::string& plaintext) {
    std::vector<std::string> lines;
    {
        MutexLock lock(offline_mutex);
        if (!active_locked() || !has_sessions_locked(peer)) return;
        lines = seal_locked(peer, id, plaintext, {});
    }
    queue_lines(lines, peer);
}

void give_up(const std::string& id, const std::string& peer, const std::string& reason) {
    mark_sent_text(id, Mark::NotDelivered);
    notify_in_conversation(peer, texts::relay::not_delivered(1, peer, reason));
}

// The bundle of a peer without a session: checked against the pin; false (and the user told) when it
// cannot be used. `fallback` is set when the peer published nothing (or no answer came).
bool fetch_trusted_bundles(const std::string& peer, const std::string& id, std::vector<PrekeyBundle>& bundles,
                           bool& fallback) {
    PrekeyHooks calls;
    {
        MutexLock lock(offline_mutex);
        calls = hooks;
    }
    const PrekeyCall call = calls.bundle ? calls.bundle(peer, bundles) : PrekeyCall::Failed;
    if (call == PrekeyCall::Limited) {
        give_up(id, peer, texts::relay::reason_prekeys_limited(peer));
        return false;
    }
    if (call != PrekeyCall::Ok || bundles.empty()) {
        fallback = true;
        if (call == PrekeyCall::NotFound) {
            MutexLock lock(offline_mutex);
            no_bundle_until[fold_user_name(peer)] = std::chrono::steady_clock::now() + NO_BUNDLE_REMEMBERED;
        }
        return false;
    }
    for (const PrekeyBundle& bundle : bundles) {
        if (!verify_bundle(bundle)) {
            mark_sent_text(id, Mark::NotDelivered);
            notify_in_conversation(peer, texts::relay::bundle_signature_invalid(peer));
            return false;
        }
        if (present_identity(peer, bundle.identity_key) == PinDecision::Changed) {
            mark_sent_text(id, Mark::NotDelivered);
            notify_in_conversation(peer, texts::relay::bundle_identity_changed(peer));
            return false;
        }
    }
    return true;
}

// The capability list sealed texts and receipts carry.
std::string sealed_capabilities() { return capability_announcement_enabled ? own_capability_list() : ""; }

// An own text that went out under the ratchet: remembered with its id, for replies, reactions and edits.
void remember_own_text(const std::string& peer, const std::string& own_name, const std::string& id,
                       const std::string& text, const std::string& shown_line, const std::string& reply_to) {
    if (shown_line.size() < text.size() || shown_line.compare(shown_line.size() - text.size(), text.size(), text) != 0)
        return;  // no own line to attach it to
    KnownMessage message;
    message.id = id;
    message.own = true;
    message.sender = own_name;
    message.sent_at = now_seconds();
    message.head = shown_line.substr(0, shown_line.size() - text.size());
    message.body = text;
    message.reply_to = reply_to;
    note_known_message(peer, std::move(message));
}

void send_text_job(const std::string& text, const std::string& peer, const std::string& id, const std::string& reply_to) {
    bool has_session = false;
    {
        MutexLock lock(offline_mutex);
        --jobs_for[fold_user_name(peer)];
        has_session = has_sessions_locked(peer);
    }
    std::vector<PrekeyBundle> bundles;
    bool fallback = false;
    if (!has_session && !fetch_trusted_bundles(peer, id, bundles, fallback)) {
        if (fallback) {
            {
                MutexLock lock(offline_mutex);
                sent.erase(id);
            }
            send_without_queue(text, peer);
        }
        return;
    }
    std::vector<std::string> lines;
    std::string shown_line, own_name;
    {
        MutexLock lock(offline_mutex);
        own_name = own_user;
        lines = seal_locked(peer, id, make_sealed_text(id, text, sealed_capabilities(), reply_to), bundles);
        auto it = sent.find(id);
        if (!lines.empty() && it != sent.end()) shown_line = it->second.line;
    }
    if (lines.empty()) return give_up(id, peer, texts::relay::reason_not_saved(peer));
    remember_own_text(peer, own_name, id, text, shown_line, reply_to);
    queue_lines(lines, peer);
}

}  // namespace

bool send_through_queue(const std::string& text, const std::string& peer, const std::string& shown_line,
                        const std::string& reply_to) {
    if (text.size() > MAX_SEALED_PLAINTEXT / 2 || !relay_connection_open()) return false;
    const std::string id = new_message_id();
    {
        MutexLock lock(offline_mutex);
        if (!active_locked()) return false;
        const std::string folded = fold_user_name(peer);
        auto no_bundle = no_bundle_until.find(folded);
        const bool known_without = no_bundle != no_bundle_until.end() &&
                                   std::chrono::steady_clock::now() < no_bundle->second;
        // A peer known to have published nothing takes the older path, unless texts to it still wait here
        // (they might overtake those).
        if (known_without && jobs_for[folded] <= 0 && !has_sessions_locked(peer)) return false;
        ++jobs_for[folded];
        sent[id] = SentText{peer, shown_line, Mark::None};
        sent_order.push_back(id);
        while (sent_order.size() > SENT_REMEMBERED) {
            sent.erase(sent_order.front());
            sent_order.pop_front();
        }
    }
    // A peer that does not understand replies gets the text alone.
    const std::string answered = message_actions_enabled && peer_understands_actions(peer) ? reply_to : "";
    post_job([text, peer, id, answered] { send_text_job(text, peer, id, answered); });
    return true;
}

void resume_queue_after_connect() {
    std::vector<std::pair<std::string, std::string>> again;
    {
        MutexLock lock(offline_mutex);
        again = unconfirmed;
    }
    for (const auto& [id, line] : again) queue_relay_line(line, OutgoingKind::Chat);
}

// [SECTION] Marks

namespace {

const char* mark_text(Mark mark) {
    switch (mark) {
        case Mark::Stored: return texts::relay::STORED_MARK;
        case Mark::Delivered: return texts::relay::DELIVERED_MARK;
        case Mark::Read: return texts::relay::READ_MARK;
        case Mark::NotDelivered: return texts::relay::NOT_DELIVERED_MARK;
        case Mark::None: break;
    }
    return "";
}

// Each mark replaces the one before; a later state never gives way to an earlier one (a delivered receipt
// may overtake the server's confirmation), and a refusal ends the line's story.
void mark_sent_text(const std::string& id, Mark mark) {
    std::string peer, line;
    Mark before = Mark::None;
    {
        MutexLock lock(offline_mutex);
        auto it = sent.find(id);
        if (it == sent.end()) return;
        before = it->second.mark;
        if (before == Mark::NotDelivered || (mark != Mark::NotDelivered && mark <= before)) return;
        it->second.mark = mark;
        peer = it->second.peer;
        line = it->second.line;
    }
    if (!line.empty()) replace_session_line(peer, line + mark_text(before), line + mark_text(mark));
}

void forget_unconfirmed(const std::string& id) {
    MutexLock lock(offline_mutex);
    auto& list = unconfirmed;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == id; }),
               list.end());
}

// An edit or delete changed a line of the conversation with peer: the shown line changes (an own line keeps
// its delivery mark, and later marks follow the new text) and so does the logged one, which a delete removes.
void change_shown_line(const std::string& peer, const std::string& target, const LineChange& change, bool deleted) {
    std::string mark;
    {
        MutexLock lock(offline_mutex);
        auto it = sent.find(target);
        if (it != sent.end() && !it->second.line.empty()) {
            mark = mark_text(it->second.mark);
            it->second.line = change.after;
        }
    }
    replace_session_line(peer, change.before + mark, change.after + mark);
    if (save_logs_enabled && has_log_key) queue_chat_log_rewrite(peer, change.before, deleted ? "" : change.after);
}

MessageAction action_of(const SealedMessage& sealed) {
    MessageAction action;
    action.kind = sealed.kind == "edit" ? ActionKind::Edit : sealed.kind == "delete" ? ActionKind::Delete : ActionKind::Reaction;
    action.target = sealed.target;
    action.emoji = sealed.emoji;
    action.body = sealed.body;
    return action;
}

std::string refusal_reason(const std::string& reason, const std::string& peer) {
    if (reason == "full") return texts::relay::reason_queue_full(peer);
    if (reason == "unknown") return texts::relay::reason_queue_unknown(peer);
    if (reason == "too-large") return texts::relay::REASON_QUEUE_TOO_LARGE;
    return texts::relay::REASON_QUEUE_MALFORMED;
}

// A text of ours that the relay answered for: only the peer it was sent to may be named in the answer.
bool sent_to(const std::string& id, const std::string& peer) {
    MutexLock lock(offline_mutex);
    auto it = sent.find(id);
    return it != sent.end() && same_user_name(it->second.peer, peer);
}

void handle_answer(const QueueLine& answer) {
    forget_unconfirmed(answer.message_id);
    if (!sent_to(answer.message_id, answer.peer)) return;
    if (answer.kind == QueueLineKind::Stored) return mark_sent_text(answer.message_id, Mark::Stored);
    if (answer.kind == QueueLineKind::Refused && answer.reason == "unknown") {
        // The device we hold a session with is gone (the peer made a new profile): the next text asks for
        // the peer's bundle afresh.
        MutexLock lock(offline_mutex);
        if (PeerRecord* record = record_locked(answer.peer)) {
            for (DeviceSession& d : record->sessions) record->previous.push_back(std::move(d));
            record->sessions.clear();
            dirty.insert(fold_user_name(answer.peer));
            save_dirty_locked();
        }
    }
    give_up(answer.message_id, answer.peer,
            answer.kind == QueueLineKind::Expired ? texts::relay::reason_queue_expired(answer.peer)
                                                  : refusal_reason(answer.reason, answer.peer));
}

void apply_receipt(const std::string& sender, const SealedMessage& receipt) {
    const bool read = receipt.state == "read";
    if (read && !read_receipts_enabled()) return;  // the user chose to see none
    for (const std::string& id : receipt.ids)
        if (sent_to(id, sender)) mark_sent_text(id, read ? Mark::Read : Mark::Delivered);
}

}  // namespace

// [SECTION] Receiving

namespace {

// Opens one queued message into the batch; the entry is acknowledged whatever happened to it, or the
// server would hand it out again for ever.
void take_queued_locked(const QueueLine& queued) REQUIRES(offline_mutex) {
    batch.acks.push_back(queued.entry_id);
    const std::string& sender = queued.peer;
    PeerRecord* record = record_locked(sender);
    if (!record) return;
    OpenedPayload opened = open_from_peer(own, *record, queued.sender_device, queued.payload, now_seconds());
    if (opened.result == PayloadOpen::Duplicate) return;
    if (opened.result != PayloadOpen::Opened) {
        batch.notes.emplace_back(sender, texts::relay::queued_unreadable(sender));
        return;
    }
    dirty.insert(fold_user_name(sender));
    if (opened.prekeys_changed) prekeys_dirty = true;
    if (opened.presented_identity) batch.presented[sender] = *opened.presented_identity;
    std::optional<SealedMessage> sealed = parse_sealed(opened.plaintext);
    if (!sealed || take_message_id(*record, sealed->id)) return;  // unknown forms and duplicates: dropped
    if (sealed->kind == "text" || sealed->kind == "receipt") batch.capabilities[sender] = sealed->caps;
    const bool action = sealed->kind == "reaction" || sealed->kind == "edit" || sealed->kind == "delete";
    if (action && message_actions_enabled) {
        batch.actions.emplace_back(sender, std::move(*sealed));
        return;
    }
    if (sealed->kind == "receipt") {
        batch.receipts.emplace_back(sender, std::move(*sealed));
        return;
    }
    if (sealed->kind != "text") return;  // a kind a later version sends: ignored
    batch.shown.push_back(
        Received{sender, sealed->body, sealed->id, message_actions_enabled ? sealed->reply_to : std::string()});
    batch.delivered[sender].push_back(sealed->id);
    auto& ids = unread[fold_user_name(sender)];
    ids.push_back(sealed->id);
    if (ids.size() > UNREAD_KEPT) ids.erase(ids.begin());
}

// A peer's text shown as `line`: remembered with its id, for replies, reactions and edits.
void remember_peer_text(const Received& r, const std::string& line) {
    if (line.size() < r.text.size()) return;
    KnownMessage message;
    message.id = r.id;
    message.sender = r.peer;
    message.sent_at = now_seconds();
    message.head = line.substr(0, line.size() - r.text.size());
    message.body = r.text;
    message.reply_to = r.reply_to;
    note_known_message(r.peer, std::move(message));
}

// A reaction, edit or delete from peer: applied only when it passes the checks (message_actions.h);
// anything else is a diagnostic, since a peer can send whatever it likes.
void apply_peer_action(const std::string& peer, const SealedMessage& sealed) {
    const MessageAction action = action_of(sealed);
    LineChange change;
    const ActionVerdict verdict = apply_known_action(peer, action, peer, false, now_seconds(), change);
    if (verdict == ActionVerdict::Applied && action.kind != ActionKind::Reaction)
        change_shown_line(peer, action.target, change, action.kind == ActionKind::Delete);
    if (verdict == ActionVerdict::Applied) request_redraw();
    else if (verdict != ActionVerdict::Unchanged)
        report_error("ignored a " + sealed.kind + " from " + peer + ": " + action_verdict_name(verdict));
}

}  // namespace

bool handle_queue_relay_line(const std::string& line) {
    if (line.rfind("QUEUE", 0) != 0) return false;
    std::optional<QueueLine> parsed = parse_queue_line(line);
    if (!parsed) return line.rfind("QUEUED:", 0) == 0 || line.rfind("QUEUE_", 0) == 0;  // malformed: dropped
    if (parsed->kind != QueueLineKind::Queued) {
        handle_answer(*parsed);
        return true;
    }
    MutexLock lock(offline_mutex);
    if (!logged_in) return true;
    if (is_blocked_user(parsed->peer)) {
        batch.acks.push_back(parsed->entry_id);  // let go without a look, as a routed line
        return true;
    }
    take_queued_locked(*parsed);
    return true;
}

void flush_queue_batch(const MessageCallback& on_message) {
    Batch taken;
    bool saved = true;
    {
        MutexLock lock(offline_mutex);
        if (batch.empty()) return;
        saved = save_dirty_locked();
        taken = std::move(batch);
        batch = Batch{};
    }
    // A session the peer started under another identity key than the pin is read, as a renewed session is,
    // with the same warning; the key can be confirmed on the identity panel.
    for (const auto& [peer, key] : taken.presented)
        if (present_identity(peer, key) == PinDecision::Changed)
            notify_in_conversation(peer, texts::store::system_line(texts::relay::identity_changed_warning(peer)));
    for (const auto& [peer, list] : taken.capabilities) note_sealed_capabilities(peer, list);
    for (const Received& r : taken.shown) {
        adopt_spellings_of(r.peer);
        remember_peer_text(r, show_peer_text(r.peer, r.text, on_message));
    }
    for (const auto& [peer, action] : taken.actions) apply_peer_action(peer, action);
    for (const auto& [peer, note] : taken.notes) notify_in_conversation(peer, note);
    // Unsaved, nothing is acknowledged: the server hands the messages out again and the ids drop them.
    if (saved)
        for (const std::string& entry : taken.acks) queue_relay_line(make_queue_ack_line(entry), OutgoingKind::Ordered);
    for (const auto& [sender, receipt] : taken.receipts) apply_receipt(sender, receipt);
    for (const auto& [peer, ids] : taken.delivered) {
        const std::string id = new_message_id();
        send_sealed_json(peer, id, make_sealed_receipt(id, "delivered", ids, sealed_capabilities()));
    }
}

// [SECTION] Read receipts (relay/receipts.h)

void mark_conversation_read(const std::string& peer) {
    std::vector<std::string> ids;
    {
        MutexLock lock(offline_mutex);
        // The chat screen asks each frame: with nothing unread anywhere, the name is not even folded.
        if (unread.empty()) return;
        auto it = unread.find(fold_user_name(peer));
        if (it == unread.end() || it->second.empty()) return;
        ids = std::move(it->second);
        unread.erase(it);
    }
    if (!read_receipts_enabled()) return;
    post_job([peer, ids] {
        const std::string id = new_message_id();
        send_sealed_json(peer, id, make_sealed_receipt(id, "read", ids, sealed_capabilities()));
    });
}

// [SECTION] Replies, reactions, edits and deletes

ActionSend send_message_action(const std::string& peer, const MessageAction& action) {
    if (!offline_delivery_active() || !message_actions_enabled) return ActionSend::Unavailable;
    if (!peer_understands_actions(peer)) {
        notify_in_conversation(peer, texts::relay::actions_not_understood(peer));
        return ActionSend::NotUnderstood;
    }
    std::string own;
    {
        MutexLock lock(offline_mutex);
        own = own_user;
    }
    LineChange change;
    const ActionVerdict verdict = apply_known_action(peer, action, own, true, now_seconds(), change);
    if (verdict == ActionVerdict::TooLate) notify_in_conversation(peer, texts::relay::TOO_LATE_TO_CHANGE);
    if (verdict != ActionVerdict::Applied) return ActionSend::Refused;
    if (action.kind != ActionKind::Reaction)
        change_shown_line(peer, action.target, change, action.kind == ActionKind::Delete);
    request_redraw();
    const std::string id = new_message_id();
    const std::string plaintext = action.kind == ActionKind::Edit     ? make_sealed_edit(id, action.target, action.body)
                                  : action.kind == ActionKind::Delete ? make_sealed_delete(id, action.target)
                                                                      : make_sealed_reaction(id, action.target, action.emoji);
    send_sealed_unchecked(peer, id, plaintext);
    return ActionSend::Sent;
}

void send_sealed_unchecked(const std::string& peer, const std::string& id, const std::string& plaintext) {
    post_job([peer, id, plaintext] { send_sealed_json(peer, id, plaintext); });
}
