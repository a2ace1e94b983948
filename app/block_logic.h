// app/block_logic.h — "Block" and "Unblock" (contact list and conversation list) and loading the block list
// after log-in, without a window.
//
// A block takes effect in this client at once (relay/blocklist.h: nothing from that user is shown) and is
// sent to the web service on a worker, which keeps the list for the account and has the relay drop the
// user's lines. A refused or failed request undoes the local change and says so. Frame thread only.
#pragma once
#include <functional>
#include <string>

#include "app/web_task.h"

using BlockRequest = std::function<std::string(const std::string&, const std::string&)>;  // (token, name)
using BlockListRequest = std::function<std::string(const std::string&)>;                  // (token)

// The block requests. Only the frame thread touches them; reset() forgets what is in flight.
struct BlockRequests {
    struct Data {
        WebTask block_task;         // one block or unblock in flight
        WebTask block_list_task;    // loading the list
        std::string pending_name;   // the user of the change in flight
        bool pending_block = false; // the change in flight blocks (true) or unblocks
    };
    Data data;
    void reset();
};
extern BlockRequests block_requests;

extern WebTask& block_task;
extern WebTask& block_list_task;

// Blocks (block = true) or unblocks the user; ignored for an empty name or while another change is in flight.
// The request defaults to the web service's.
void press_block(const std::string& name, bool block, const BlockRequest& request = nullptr, double now = web_clock());
// After log-in: asks the service for the list; the answer replaces this client's list.
void load_block_list(const BlockListRequest& request = nullptr, double now = web_clock());
// Every frame: applies answers that arrived.
void poll_block_requests(double now = web_clock());
// True when the user is blocked (for the buttons' labels).
bool user_is_blocked(const std::string& name);
