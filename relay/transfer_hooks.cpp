// relay/transfer_hooks.cpp — placeholders for the file-transfer entry points until that subsystem exists:
// file payloads are accepted and dropped. The transfer subsystem replaces this file with its own definitions.
#include "relay/transfer_hooks.h"

void handle_incoming_file_chunk(const std::string&, const std::string&) {}
void handle_file_offer(const std::string&, const std::string&) {}
void handle_file_accept(const std::string&, const std::string&) {}
void handle_file_declined(const std::string&, const std::string&) {}
void reset_file_transfer_state() {}
