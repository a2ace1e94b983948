// relay/transfer_hooks.h — what the receive loop hands to the file-transfer subsystem. The loop calls these
// on the receive thread for sealed file payloads, and reset_file_transfer_state when a connection ends.
#pragma once
#include <string>

// A sealed "FILE:" chunk: the whole plaintext and its sender.
void handle_incoming_file_chunk(const std::string& plaintext, const std::string& sender);
// A sealed "FILE_OFFER:": the whole plaintext and its sender.
void handle_file_offer(const std::string& plaintext, const std::string& sender);
// A sealed "FILE_ACCEPT:" + name: runs the whole upload before the loop reads its next line.
void handle_file_accept(const std::string& file_name, const std::string& sender);
// A sealed "FILE_SAVED:" (saved true) or "FILE_NOT_SAVED:" (false) + name: the receiver's report on a
// file we sent it.
void handle_file_delivery_report(const std::string& file_name, const std::string& sender, bool saved);
// A sealed "FILE_DECLINED:" + name: drops the prepared file.
void handle_file_declined(const std::string& file_name, const std::string& sender);
// A "SYSTEM:" notice from the relay (after it went to on_message); an upload to a peer the relay reports
// not connected stops.
void note_relay_notice(const std::string& line);
// Clears the progress records of every transfer (connection closed or lost).
void reset_file_transfer_state();
