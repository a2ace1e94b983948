// web/prekey_api.cpp — the prekey requests (see prekey_api.h).
#include "web/prekey_api.h"

PrekeyPublishAnswer publish_prekeys(const std::string&, const PrekeyUpload&) { return {}; }
PrekeyStatusAnswer fetch_prekey_status(const std::string&, std::uint32_t) { return {}; }
BundleAnswer fetch_prekey_bundle(const std::string&, const std::string&) { return {}; }
