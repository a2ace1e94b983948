// server/names.cpp — the user-name profile on ICU's normaliser, case folding and spoof checker.
#include "server/names.h"

#include "protocol/names.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <memory>
#include <mutex>

#include "server/accounts.h"
#include "server/storage.h"

namespace brindle::server {

namespace {

// Returns ICU's shared NFC normaliser, or nullptr when ICU cannot supply it; callers then treat
// the name as already normalised.
const icu::Normalizer2* nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Configured once; ICU allows concurrent checks on a configured checker.
USpoofChecker* spoof_checker() {
    // The lambda runs once, on first use, and every later call returns the same pointer. A failure
    // at any step leaves it nullptr for the life of the process, and callers then skip the spoof
    // checks.
    static USpoofChecker* checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* sc = uspoof_open(&status);
        if (U_FAILURE(status)) return static_cast<USpoofChecker*>(nullptr);
        uspoof_setRestrictionLevel(sc, USPOOF_SINGLE_SCRIPT_RESTRICTIVE);
        uspoof_setChecks(sc, USPOOF_RESTRICTION_LEVEL | USPOOF_INVISIBLE | USPOOF_CHAR_LIMIT | USPOOF_MIXED_NUMBERS |
                                 USPOOF_CONFUSABLE,
                         &status);
        // Copies the recommended identifier set so it can be extended with the four punctuation
        // characters the profile allows. The set is frozen before it is handed to the checker.
        icu::UnicodeSet allowed(*uspoof_getRecommendedUnicodeSet(&status));
        for (UChar32 c : {U'_', U'-', U'.', U'\''}) allowed.add(c);
        allowed.freeze();
        uspoof_setAllowedUnicodeSet(sc, &allowed, &status);
        return U_SUCCESS(status) ? sc : nullptr;
    }();
    return checker;
}

std::string skeleton_of(const std::string& text) {
    USpoofChecker* sc = spoof_checker();
    if (!sc) return text;
    UErrorCode status = U_ZERO_ERROR;
    char buf[512];
    // A length of -1 reads the text up to its NUL. An answer that would not fit the 512-byte
    // buffer is treated like any other failure, and the unchanged text stands in for the skeleton.
    int32_t n = uspoof_getSkeletonUTF8(sc, 0, text.c_str(), -1, buf, sizeof buf, &status);
    if (U_FAILURE(status) || n < 0 || n >= static_cast<int32_t>(sizeof buf)) return text;
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string nfc_name(const std::string& name) {
    const icu::Normalizer2* n = nfc();
    // Input that is not valid UTF-8 is returned unchanged rather than rewritten by the conversion.
    if (!n || !valid_utf8(name)) return name;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(icu::UnicodeString::fromUTF8(name), status);
    return U_SUCCESS(status) ? to_utf8(out) : name;
}

// The client folds with the same function, so a pin, a conversation and a route name one account alike.
std::string fold_name(const std::string& name) { return fold_user_name(name); }

std::string name_profile_error(const std::string& name) {
    const std::string rules =
        "Invalid username: 3 to 32 bytes of letters (one script), digits, and _ - . ' (not first); "
        "no blanks, symbols, invisible or look-alike characters";
    // The name must already be in NFC. For example, "e" followed by U+0301 normalises to the
    // single "é", so the comparison fails and the name is refused.
    if (!valid_user_name(name) || nfc_name(name) != name) return rules;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    bool after_letter = false;
    // `i` counts UTF-16 units. It advances by 2 for a supplementary character, so `char32At`
    // always starts on a whole code point.
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        int8_t type = u_charType(c);
        bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
                      type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
        bool mark = type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
        bool punctuation = c == '_' || c == '-' || c == '.' || c == '\'';
        // A mark is accepted only after a letter, or after marks that follow a letter, because
        // `after_letter` stays true through a run of marks. A digit or punctuation character in
        // between, as in "a1" followed by U+0301, causes the name to be refused.
        if (mark && !after_letter) return rules;
        if (!letter && !mark && !punctuation && type != U_DECIMAL_DIGIT_NUMBER) return rules;
        // Only the first position is barred. "_bob" is refused and "bo_b" passes.
        if (punctuation && i == 0) return rules;
        after_letter = letter || (mark && after_letter);
        i += U16_LENGTH(c);
    }
    USpoofChecker* sc = spoof_checker();
    // With no checker, a name that passes the loop is accepted without the script and invisibility
    // checks.
    if (!sc) return "";
    UErrorCode status = U_ZERO_ERROR;
    // ICU's restriction level counts "." and "'" outside identifiers; the loop above has placed them.
    std::string probe = name;
    // Each replaced character is one ASCII byte, so the UTF-8 stays valid and keeps its length.
    for (char& c : probe)
        if (c == '.' || c == '\'' || c == '-') c = '_';
    int32_t result = uspoof_check2UTF8(sc, probe.c_str(), -1, nullptr, &status);
    if (U_FAILURE(status)) return rules;
    // Single-script confusables are for the skeleton comparison, not a refusal of the name itself.
    if (result & ~USPOOF_CONFUSABLE & USPOOF_ALL_CHECKS) return rules;
    return "";
}

NameSkeletons name_skeletons(const std::string& name) {
    // Both skeletons come from the same checker. The first is taken from the NFC spelling and the
    // second from the case-folded form.
    return {skeleton_of(nfc_name(name)), skeleton_of(fold_name(name))};
}

}  // namespace brindle::server
