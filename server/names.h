// server/names.h — the user-name profile (ICU): normal form, allowed characters, one script per name,
// confusable skeletons, and the case folding that every storage path keys names by.
//
// A new name is NFC, 3 to 32 bytes, made of letters, marks that follow a letter, digits, and "_", "-",
// ".", "'" (not first); every character is in Unicode's recommended identifier set (no invisible,
// formatting, fullwidth or compatibility characters); all of it belongs to one script (Japanese mixes of
// Han and kana count as one); and its confusable skeleton differs from every existing name's.
// Names stored before this profile keep working: the profile is checked at sign-up only.
#pragma once
#include <string>

namespace brindle::server {

// NFC form of valid UTF-8 (the input unchanged when it cannot be normalised).
std::string nfc_name(const std::string& name);

// Why a new name is refused, or "" when it fits the profile (the skeleton check is separate, as it
// needs the database).
std::string name_profile_error(const std::string& name);

// The confusable skeletons of a name: of its spelling as typed and of its case-folded form, so
// "AIice" meets "Alice" and "аlice" meets "alice".
struct NameSkeletons {
    std::string as_typed, folded;
};
NameSkeletons name_skeletons(const std::string& name);

}  // namespace brindle::server
