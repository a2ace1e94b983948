// protocol/names.cpp — user-name folding on ICU's normaliser and case folding.
#include "protocol/names.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace {

// Asks ICU only for the UTF-16 length, with no buffer: well-formed input then reports
// U_BUFFER_OVERFLOW_ERROR, or a success or warning status when nothing needs storing, while
// malformed bytes give a failure code.
bool is_valid_utf8(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace

std::string fold_user_name(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Any ICU setup failure or malformed input returns the name unchanged, so such a name folds
    // only to itself.
    if (U_FAILURE(status) || !nfc || !is_valid_utf8(name)) return name;
    icu::UnicodeString text = nfc->normalize(icu::UnicodeString::fromUTF8(name), status);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    icu::UnicodeString folded = nfc->normalize(text, status);  // folding can undo a composition
    // One check covers both normalisations and the conversion, because `status` carries an earlier
    // failure forward.
    if (U_FAILURE(status)) return name;
    std::string out;
    folded.toUTF8String(out);
    return out;
}
