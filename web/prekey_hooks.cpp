// web/prekey_hooks.cpp — the prekey requests through the web service (see prekey_hooks.h).
#include "web/prekey_hooks.h"

#include "web/prekey_api.h"

namespace {

PrekeyCall call_of(PrekeyOutcome outcome) {
    switch (outcome) {
        case PrekeyOutcome::Ok: return PrekeyCall::Ok;
        case PrekeyOutcome::NotFound: return PrekeyCall::NotFound;
        case PrekeyOutcome::Limited: return PrekeyCall::Limited;
        case PrekeyOutcome::Refused: return PrekeyCall::Refused;
        case PrekeyOutcome::Failed: break;
    }
    return PrekeyCall::Failed;
}

// The newest signed prekey, the last-resort prekey, and the one-time prekeys from `first` on (the server adds
// them to those it holds; publish_prekeys splits a long list into the uploads the service takes).
PrekeyCall publish(const std::string& token, const PrekeyState& state, const Key32& identity, std::uint32_t first) {
    if (state.signed_prekeys.empty()) return PrekeyCall::Refused;
    PrekeyUpload upload;
    upload.device_id = state.device_id;
    upload.identity_key = identity;
    const SignedPrekey& newest = state.signed_prekeys.back();
    upload.signed_prekey_id = newest.id;
    upload.signed_prekey = newest.pair.public_key;
    upload.signed_prekey_signature = newest.signature;
    upload.last_resort = PrekeyPublicKey{state.last_resort.id, state.last_resort.pair.public_key};
    for (const OneTimePrekey& key : state.one_time)
        if (key.id >= first) upload.one_time.push_back(PrekeyPublicKey{key.id, key.pair.public_key});
    return call_of(publish_prekeys(token, upload).outcome);
}

}  // namespace

PrekeyHooks web_prekey_hooks(const std::string& token) {
    PrekeyHooks hooks;
    hooks.publish = [token](const PrekeyState& state, const Key32& identity, std::uint32_t first) {
        return publish(token, state, identity, first);
    };
    hooks.status = [token](std::uint32_t device, std::size_t& left, std::uint32_t& signed_id) {
        PrekeyStatusAnswer answer = fetch_prekey_status(token, device);
        left = answer.one_time_left;
        signed_id = answer.signed_prekey_id;
        return call_of(answer.outcome);
    };
    hooks.bundle = [token](const std::string& user, std::vector<PrekeyBundle>& devices) {
        BundleAnswer answer = fetch_prekey_bundle(token, user);
        devices = std::move(answer.devices);
        return call_of(answer.outcome);
    };
    return hooks;
}
