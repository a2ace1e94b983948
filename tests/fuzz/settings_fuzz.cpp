// tests/fuzz/settings_fuzz.cpp — any config.json content is read and rewritten without crashing.
//
// The bytes go through the reader, then through the one-key rewrite; the rewritten text must itself be a
// readable object that holds the key just set, and rewriting it again must not change it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    Settings record;
    read_settings_text(text, record);
    settings_text(record);

    const std::string rewritten = config_text_with_key(text, "theme", 2);
    Settings reread;
    if (!read_settings_text(rewritten, reread) || reread.theme != 2) std::abort();
    if (config_text_with_key(rewritten, "theme", 2) != rewritten) std::abort();
    return 0;
}
