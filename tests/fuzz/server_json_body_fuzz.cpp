// tests/fuzz/server_json_body_fuzz.cpp — the web service's request-body reader takes any bytes without
// crashing, and refuses whatever nests deeper than its limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/json_body.h"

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
    return 0;
}
