// protocol/names.h — the one folding of user names that client and server share: two spellings name the
// same account exactly when their folded forms are equal.
#pragma once
#include <string>

// NFC, full Unicode case folding (ICU's default folding), NFC again: "Bob", "BOB" and "bob" fold alike, so
// do "Élodie" and "ÉLODIE", and "Straße" and "STRASSE". Text that is not valid UTF-8 is returned as it is
// (it names no account the sign-up accepts, and so matches only itself). Any thread.
std::string fold_user_name(const std::string& name);
