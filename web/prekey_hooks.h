// web/prekey_hooks.h — the relay client's prekey requests (relay/offline.h) answered by the web service's
// own (web/prekey_api.h). The program and brindle-peer install them at each log-in.
#pragma once
#include <string>

#include "relay/offline.h"

// The requests under the log-in's bearer token (kept by value: a later log-in installs new ones).
PrekeyHooks web_prekey_hooks(const std::string& token);
