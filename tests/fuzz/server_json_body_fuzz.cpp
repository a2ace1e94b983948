// tests/fuzz/server_json_body_fuzz.cpp — the web service's request-body readers take any bytes without
// crashing, and refuse whatever nests deeper than their limit or breaks the prekey upload's bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/json_body.h"
#include "server/prekeys.h"

using namespace brindle::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto fields = parse_string_object(body, error);
    if (!fields && error.empty()) std::abort();
    if (fields && !json_depth_within(body, MAX_JSON_DEPTH)) std::abort();
    // The same bytes wrapped past the limit are refused before parsing.
    std::string deep = std::string(MAX_JSON_DEPTH + 1, '[') + body;
    if (parse_string_object(deep, error)) std::abort();
    if (parse_prekey_upload(deep, error)) std::abort();

    error.clear();
    auto upload = parse_prekey_upload(body, error);
    if (!upload && error.empty()) std::abort();
    if (upload && (upload->device.device == 0 || upload->one_time.size() > PREKEY_UPLOAD_ONE_TIME_MAX ||
                   upload->device.identity_key.size() != 44 || upload->device.signature.size() != 88))
        std::abort();
    if (upload) prekey_signature_valid(upload->device);
    return 0;
}
