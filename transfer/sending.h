// transfer/sending.h — the sending side: offering a file, and streaming it in sealed chunks once the peer
// accepts (handle_file_accept and handle_file_declined are declared in transfer/registry.h).
//
// send_file runs on the main thread; an accepted file is uploaded by a thread of its own, which queues its
// chunks on the connection's writer (relay/writer.h) as room frees up, so the receive thread keeps reading.
// Everything the user should know arrives as a "[SYSTEM]: " line.
#pragma once
#include <string>

#include "transfer/registry.h"

// Reads the file at path (at most MAX_FILE_SIZE bytes), keeps its bytes for active_chat_peer and sends
// "FILE_OFFER:" + name + "|" + size + "|" + media type to that peer.
void send_file(const std::string& path) EXCLUDES(chat_mutex, pending_file_mutex, transfer_mutex);
// The same for a named peer (empty: none selected); active_chat_peer is neither read nor written.
void send_file_to(const std::string& peer, const std::string& path) EXCLUDES(pending_file_mutex, transfer_mutex);

// Streams data as "FILE:" + name + "|" + index + "|" + count + "|" + base64 messages to peer, updating the
// peer's outgoing progress record; stops early when the connection or the session with the peer is gone,
// or the relay reports the peer not connected. Says the file was sent once its last chunk was written.
// Runs on the upload's thread (blocks while the writer's queue is full).
void send_file_chunks(const std::string& peer, const std::string& file_name, const std::string& data)
    EXCLUDES(pending_file_mutex, transfer_mutex);

// The media type announced for a file name, by its extension (ASCII case ignored); unknown or no
// extension gives "application/octet-stream".
std::string media_type_for(const std::string& file_name);

// Whether an accepted upload of this file to this peer is still going out (any thread).
bool is_upload_in_progress(const std::string& peer, const std::string& file_name) EXCLUDES(transfer_mutex);

// A file name the protocol can carry: not empty, no "|" (the field separator) and no control character.
bool is_sendable_file_name(const std::string& file_name);
