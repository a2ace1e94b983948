// tests/integration/published_device.h — marks a device of a user as published (prekeys stored) straight
// through the store, for tests and benches that queue messages to it: the queue takes messages only for
// devices their user published. The store keeps what the web service would have checked; these keys are
// placeholders no client ever uses.
#pragma once
#include <string>

#include "server/accounts.h"
#include "server/prekeys.h"
#include "server/storage.h"

// db_url as the server's --database (a PostgreSQL one needs PGPASSFILE set). False when it could not be done.
inline bool publish_device_directly(const std::string& db_url, const std::string& name, uint32_t device) {
    std::string error;
    auto store = brindle::server::store_open(db_url, error);
    if (!store || !store->prepare_prekeys(error)) return false;
    auto user = store->find_user(name, error);
    if (!user) return false;
    brindle::server::PrekeyUploadRecord upload;
    upload.device.device = device;
    upload.device.identity_key = std::string(43, 'A') + "=";
    upload.device.signed_prekey_id = 1;
    upload.device.signed_prekey = std::string(43, 'B') + "=";
    upload.device.signature = std::string(86, 'C') + "==";
    upload.device.last_resort = {2, std::string(43, 'D') + "="};
    size_t left = 0;
    return store->put_prekeys(user->id, upload, brindle::server::unix_now(), left, error);
}
