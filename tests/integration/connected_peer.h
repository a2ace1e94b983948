// tests/integration/connected_peer.h — starting a brindle-peer for a gtest scenario and waiting until it is
// connected (kept apart from relay_peer_process.h, which the benchmarks include without gtest).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relay_peer_process.h"

// Starts brindle-peer as `name` (with prekeys unless told otherwise) and waits until it connected.
inline std::unique_ptr<PeerProcess> start_connected_peer(const TestServer& server, const std::string& name,
                                                         const std::string& password,
                                                         std::vector<std::string> extra = {}, bool prekeys = true) {
    auto p = std::make_unique<PeerProcess>();
    p->prekeys = prekeys;
    p->extra_args = std::move(extra);
    EXPECT_TRUE(p->start(server, name, password));
    EXPECT_NE(p->wait_for_prefix(texts::relay::connecting_to_host("127.0.0.1"), 20000), "") << name << ":\n"
                                                                                           << p->output();
    return p;
}
