// relay/transfer_hooks.h — what the receive loop hands to the file-transfer subsystem, which sits above the
// relay: the program installs the subsystem's entry points at start-up (install_file_transfer_listener in
// transfer/registry.h), so the relay calls them without depending on them. The loop calls them on the receive
// thread for sealed file payloads and relay notices, and connection_ended when a connection ends. Without a
// listener (a relay-only tool) file payloads are dropped.
#pragma once
#include <string>

struct FileTransferListener {
    // A sealed "FILE:" chunk: the whole plaintext and its sender.
    void (*file_chunk)(const std::string& plaintext, const std::string& sender) = nullptr;
    // A sealed "FILE_OFFER:": the whole plaintext and its sender.
    void (*file_offer)(const std::string& plaintext, const std::string& sender) = nullptr;
    // A sealed "FILE_ACCEPT:" + name: runs the whole upload before the loop reads its next line.
    void (*file_accept)(const std::string& file_name, const std::string& sender) = nullptr;
    // A sealed "FILE_SAVED:" (saved true) or "FILE_NOT_SAVED:" (false) + name: the receiver's report on a
    // file we sent it.
    void (*delivery_report)(const std::string& file_name, const std::string& sender, bool saved) = nullptr;
    // A sealed "FILE_DECLINED:" + name.
    void (*file_declined)(const std::string& file_name, const std::string& sender) = nullptr;
    // A "SYSTEM:" notice from the relay (after it went to on_message).
    void (*relay_notice)(const std::string& line) = nullptr;
    // The connection closed or was lost.
    void (*connection_ended)() = nullptr;
};

// Installs the listener (it must outlive every connection; nullptr removes it). Set before connecting.
void set_file_transfer_listener(const FileTransferListener* listener);

// The installed listener, or nullptr. Any thread.
const FileTransferListener* file_transfer_listener();

// Tells the listener, if any, that the connection ended.
void notify_file_transfers_connection_ended();
