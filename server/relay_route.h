// server/relay_route.h — what the relay asks when a user it routes to is not connected to this node, and
// what reaches it from other nodes. Without a route (a node on its own) the relay answers "not connected"
// as always; the cluster (server/cluster.h) implements it over Redis. The relay's thread never waits on
// Redis: it asks locate_now, and for a user not known yet locate_later, whose answer comes on another thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace asio {
class io_context;
}

namespace brindle::server {

// Lines another node routed to one of this node's users. The views point into the batch's payload.
struct RemoteDelivery {
    std::string_view key;          // the receiver's routing key
    std::string_view sender_key;   // "" for the relay's own notices
    std::string_view sender_name;  // the sender's account spelling ("" for notices)
    std::string_view origin;       // the sender's node
    std::string_view typed;        // the receiver's name as the sender wrote it
    bool note_sender = false;      // a real line (not typing): the receiver's last sender, counted for pacing
    size_t first_line = 0, line_count = 0;  // in RemoteBatch::lines
};

// One message from another node: many deliveries, in the order they were sent. `holder` keeps the
// storage the views point into.
struct RemoteBatch {
    std::shared_ptr<void> holder;
    std::vector<RemoteDelivery> deliveries;
    std::vector<std::string_view> lines;
};

class RemoteRoute {
public:
    virtual ~RemoteRoute() = default;

    enum class Where { nowhere, remote, unreachable };
    // Where the user whose routing key this is holds a connection: on no node, on another node (canonical
    // then holds the account's spelling), or unknown because the cluster state cannot be reached.
    // May wait for one round trip to the cluster state: not for the relay's thread.
    virtual Where locate(const std::string& key, std::string& canonical) = 0;
    // locate without waiting: false when the answer must be asked for (locate_later).
    virtual bool locate_now(const std::string& key, std::string& canonical, Where& where) {
        where = locate(key, canonical);
        return true;
    }
    // locate on a thread of the route's own; `done` runs there, once, with the answer.
    virtual void locate_later(const std::string& key, std::function<void(Where, std::string canonical)> done) {
        std::string canonical;
        Where where = locate(key, canonical);
        done(where, std::move(canonical));
    }
    // Hands lines to the user's node, in order after every earlier call. note_sender: a real line (the
    // receiver's "last sender" becomes sender_key, key re-announcements go there). If the user has left
    // that node or blocks the sender there, the sender is told typed_target " is not connected." as on
    // one node.
    virtual void deliver(const std::string& key, std::string_view typed_target, std::string_view sender_key,
                         std::string_view sender_name, bool note_sender, std::vector<std::string> lines) = 0;
    // A delivery from another node found its user gone from here (absent) or blocking the sender: the
    // sender is told, as on one node.
    virtual void undeliverable(const RemoteDelivery& d, bool absent) = 0;
    // Pacing across nodes: the reader here took `bytes` of the lines node `origin` sent it, which that node
    // may send again (it keeps at most a window of uncredited bytes in flight to each reader).
    virtual void credit(std::string_view origin, const std::string& reader_key, size_t bytes) = 0;
    // The user signed in here: any connection on another node is closed. False when the cluster state
    // cannot be reached (the relay then refuses the sign-in, so one user never holds two connections).
    virtual bool claim(const std::string& key, const std::string& name) = 0;
    // Closes the user's connection on whichever other node holds it, saying "SYSTEM: " notice there.
    virtual void kick(const std::string& key, const std::string& notice) = 0;
    // The user's connection here closed (unless a newer one, anywhere, replaced it).
    virtual void release(const std::string& key) = 0;
    // The route's links to other nodes run on the relay's thread, so what a turn of the relay sends leaves
    // together at its end and what comes in needs no other thread: attach once the relay's loop exists,
    // detach once its thread has stopped and before the loop goes. Until attached, what is sent waits.
    virtual void attach(asio::io_context& io) = 0;
    virtual void detach() = 0;
};

}  // namespace brindle::server
