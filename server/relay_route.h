// server/relay_route.h — what the relay asks when a user it routes to is not connected to this node.
// Without one (a node on its own) the relay answers "not connected" as always; the cluster
// (server/cluster.h) implements it over Redis. Every call is made on the relay thread and returns at once
// or after one short round trip.
#pragma once
#include <string>
#include <vector>

namespace brindle::server {

class RemoteRoute {
public:
    virtual ~RemoteRoute() = default;

    enum class Where { nowhere, remote, unreachable };
    // Where the user whose routing key this is holds a connection: on no node, on another node (canonical
    // then holds the account's spelling), or unknown because the cluster state cannot be reached.
    virtual Where locate(const std::string& key, std::string& canonical) = 0;
    // Hands lines to the user's node, in order after every earlier call. note_sender: the receiver's
    // "last sender" becomes sender_key (key re-announcements go there). If the user has left that node,
    // the sender is told typed_target " is not connected." as on one node.
    virtual void deliver(const std::string& key, const std::string& typed_target, const std::string& sender_key,
                         bool note_sender, std::vector<std::string> lines) = 0;
    // The user signed in here: any connection on another node is closed. False when the cluster state
    // cannot be reached (the relay then refuses the sign-in, so one user never holds two connections).
    virtual bool claim(const std::string& key, const std::string& name) = 0;
    // The user's connection here closed (unless a newer one, anywhere, replaced it).
    virtual void release(const std::string& key) = 0;
};

}  // namespace brindle::server
