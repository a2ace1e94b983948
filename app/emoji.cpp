// app/emoji.cpp — the ":name:" table and completion, the picker's grid, inserting at the caret, and the
// composed display form of text.
#include "app/emoji.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstring>
#include <vector>

namespace {

// One row of the ":name:" table: a name without colons and its emoji, both UTF-8 string literals.
// Lookups compare the name exactly, so case matters.
struct NamedEmoji {
    const char* name;
    const char* emoji;
};

// The names people already type in other messengers; several names may give one emoji.
const NamedEmoji named_emoji[] = {
    {"smile", u8"😀"}, {"grinning", u8"😀"}, {"smiley", u8"😃"}, {"grin", u8"😁"}, {"laughing", u8"😆"},
    {"joy", u8"😂"}, {"rofl", u8"🤣"}, {"blush", u8"😊"}, {"innocent", u8"😇"}, {"slight_smile", u8"🙂"},
    {"upside_down", u8"🙃"}, {"wink", u8"😉"}, {"heart_eyes", u8"😍"}, {"kissing_heart", u8"😘"},
    {"yum", u8"😋"}, {"stuck_out_tongue", u8"😛"}, {"sunglasses", u8"😎"}, {"thinking", u8"🤔"},
    {"neutral_face", u8"😐"}, {"unamused", u8"😒"}, {"roll_eyes", u8"🙄"}, {"smirk", u8"😏"},
    {"pensive", u8"😔"}, {"confused", u8"😕"}, {"worried", u8"😟"}, {"cry", u8"😢"}, {"sob", u8"😭"},
    {"angry", u8"😠"}, {"rage", u8"😡"}, {"scream", u8"😱"}, {"flushed", u8"😳"}, {"sleeping", u8"😴"},
    {"mask", u8"😷"}, {"nerd", u8"🤓"}, {"hugs", u8"🤗"}, {"thumbsup", u8"👍"}, {"+1", u8"👍"},
    {"thumbsdown", u8"👎"}, {"-1", u8"👎"}, {"ok_hand", u8"👌"}, {"clap", u8"👏"}, {"wave", u8"👋"},
    {"pray", u8"🙏"}, {"muscle", u8"💪"}, {"raised_hands", u8"🙌"}, {"eyes", u8"👀"}, {"heart", u8"❤"},
    {"broken_heart", u8"💔"}, {"fire", u8"🔥"}, {"star", u8"⭐"}, {"sparkles", u8"✨"}, {"tada", u8"🎉"},
    {"gift", u8"🎁"}, {"cake", u8"🎂"}, {"coffee", u8"☕"}, {"beer", u8"🍺"}, {"pizza", u8"🍕"},
    {"rocket", u8"🚀"}, {"sunny", u8"☀"}, {"cloud", u8"☁"}, {"umbrella", u8"☔"}, {"zap", u8"⚡"},
    {"snowflake", u8"❄"}, {"white_check_mark", u8"✅"}, {"x", u8"❌"}, {"warning", u8"⚠"},
    {"question", u8"❓"}, {"100", u8"💯"}, {"skull", u8"💀"}, {"ghost", u8"👻"}, {"robot", u8"🤖"},
    {"cat", u8"🐱"}, {"dog", u8"🐶"}, {"poop", u8"💩"}, {"see_no_evil", u8"🙈"}, {"lock", u8"🔒"},
    {"key", u8"🔑"}, {"bulb", u8"💡"}, {"computer", u8"💻"}, {"iphone", u8"📱"}, {"email", u8"📧"},
    {"musical_note", u8"🎵"}, {"video_game", u8"🎮"}, {"trophy", u8"🏆"}, {"hourglass", u8"⌛"},
    {"alarm_clock", u8"⏰"}, {"zzz", u8"💤"},
};

// Longest name in the table; a colon further back than this cannot open a name.
constexpr std::size_t kLongestName = 16;

// The characters a name may contain. '+' and '-' let "+1" and "-1" scan. An upper-case letter
// stops the scan, so ":Smile:" gives no completion.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// True when no byte has its high bit set, and also for an empty string. ASCII is already composed,
// so display_form skips the conversion for such text.
bool all_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

const char* const picker_emoji[] = {
    u8"😀", u8"😂", u8"😊", u8"😉", u8"😍", u8"😘", u8"😎", u8"🤔", u8"😢", u8"😭", u8"😡", u8"😱", u8"😴", u8"🙄",
    u8"👍", u8"👎", u8"👌", u8"👏", u8"🙏", u8"💪", u8"👋", u8"👀", u8"❤", u8"💔", u8"🔥", u8"⭐", u8"✨", u8"🎉",
    u8"🎁", u8"🎂", u8"☕", u8"🍺", u8"🍕", u8"🚀", u8"✅", u8"❌", u8"⚠", u8"💯", u8"💩", u8"🤖",
};
// Derived from the array's size, so adding an emoji to the grid updates the count. The sizeof only
// works here, where the array's length is visible.
const std::size_t picker_emoji_count = sizeof(picker_emoji) / sizeof(picker_emoji[0]);

// Linear scan of the table. The first row whose name matches exactly wins. An empty name matches
// no row and gives "".
std::string emoji_for_name(const std::string& name) {
    for (const NamedEmoji& e : named_emoji)
        if (name == e.name) return e.emoji;
    return "";
}

// Example: text "hi :smile:" with caret 10. text[9] is ':'. The scan walks open back from 9 to 4
// and stops at the ':' at 3. The name is substr(4, 5) = "smile", so the result is {3, 10, emoji}.
// A caret inside a multi-byte sequence has a continuation byte before it, not ':', so it is
// refused here.
std::optional<EmojiCompletion> emoji_completion(const std::string& text, std::size_t caret) {
    if (caret < 2 || caret > text.size() || text[caret - 1] != ':') return std::nullopt;
    std::size_t open = caret - 1;
    while (open > 0 && caret - 1 - open <= kLongestName && name_char(text[open - 1])) --open;
    // open == 0 means no colon can precede the name. A non-colon before it means a space, an
    // upper-case letter or another byte ended the run. open == caret - 1 is an empty name ("::").
    // For "12:30:" the name is "30", which passes here but is not in the table.
    if (open == 0 || text[open - 1] != ':' || open == caret - 1) return std::nullopt;
    const std::string emoji = emoji_for_name(text.substr(open, caret - 1 - open));
    if (emoji.empty()) return std::nullopt;
    // The range covers both colons, so the whole ":name:" is replaced.
    return EmojiCompletion{open - 1, caret, emoji};
}

std::optional<std::size_t> insert_at_caret(char* buffer, std::size_t capacity, std::size_t caret,
                                           const std::string& insert) {
    // strnlen stops at capacity. A buffer with no terminator inside it reads as length == capacity
    // and is refused on the next line.
    const std::size_t length = strnlen(buffer, capacity);
    // The text, the insert and the terminator must all fit. Example: capacity 8, length 3, a
    // 4-byte emoji gives 3 + 4 + 1 = 8, which fits; a fifth byte would not.
    if (length >= capacity || length + insert.size() + 1 > capacity) return std::nullopt;
    if (caret > length) caret = length;
    while (caret > 0 && (static_cast<unsigned char>(buffer[caret]) & 0xC0) == 0x80) --caret;
    // memmove because source and target overlap. The +1 moves the terminator along with the tail.
    std::memmove(buffer + caret + insert.size(), buffer + caret, length - caret + 1);
    std::memcpy(buffer + caret, insert.data(), insert.size());
    // The offset just past the inserted bytes, which the caller uses as the new caret.
    return caret + insert.size();
}

std::string display_form(const std::string& utf8) {
    if (all_ascii(utf8)) return utf8;
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    // Measured first: ill-formed UTF-8 is refused here rather than turned into replacement characters.
    u_strFromUTF8(nullptr, 0, &units, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    // A measuring call with no buffer reports U_BUFFER_OVERFLOW_ERROR as its normal result, so
    // only other failures stop here. Status is then reset, because ICU calls do nothing when given
    // a status that already holds an error.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8;
    status = U_ZERO_ERROR;
    // One extra unit, because the second conversion writes a terminating zero after `units`.
    std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
    u_strFromUTF8(wide.data(), units + 1, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return utf8;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return utf8;
    const icu::UnicodeString text(wide.data(), units);
    // Text already in NFC comes back as its original bytes, with no round trip. If the check
    // itself fails, status is reset and normalize decides.
    if (nfc->isNormalized(text, status) && U_SUCCESS(status)) return utf8;
    status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_FAILURE(status)) return utf8;
    std::string out;
    // toUTF8String appends to `out`, which starts empty.
    composed.toUTF8String(out);
    return out;
}
