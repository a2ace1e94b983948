// storage/log_unlock.cpp — the logic behind the lobby's log password prompt and "Save chats" switch.
#include "storage/log_unlock.h"
#include "storage/texts.h"

#include <sodium.h>

#include <cstring>

#include "storage/chat_log.h"
#include "storage/settings.h"

namespace {

// Takes the text out of a field and wipes the field.
std::string take_field(char* field, std::size_t field_size) {
    // strnlen stops at field_size, so a field with no NUL is still read only within its buffer.
    std::string text(field, strnlen(field, field_size));
    sodium_memzero(field, field_size);
    return text;
}

}  // namespace

LogUnlockOutcome press_unlock_logs(char* field, std::size_t field_size, char* confirm, std::size_t confirm_size) {
    LogUnlockOutcome outcome;
    if (!field || field_size == 0) return outcome;
    std::string password = take_field(field, field_size);
    // Without a confirm field the password is compared with itself, so differ is false.
    std::string again = confirm && confirm_size > 0 ? take_field(confirm, confirm_size) : password;
    const bool differ = again != password;
    // The second copy is wiped right after the comparison, before any of the returns below.
    sodium_memzero(again.data(), again.size());
    if (password.empty()) {
        outcome.message = texts::storage::ENTER_LOG_PASSWORD;
        return outcome;
    }
    // A mismatch only stops anything while no log exists yet; for existing logs the confirm field
    // is ignored and init_log_key judges the password.
    if (differ && log_password_is_new()) {
        sodium_memzero(password.data(), password.size());
        outcome.message = texts::storage::NEW_LOG_PASSWORDS_DIFFER;
        return outcome;
    }
    // On failure init_log_key leaves its reason in message; success replaces it below.
    const LogKeyStatus status = init_log_key(password, outcome.message);
    sodium_memzero(password.data(), password.size());
    outcome.unlocked = status == LogKeyStatus::Ready;
    if (outcome.unlocked) outcome.message = texts::storage::LOGS_UNLOCKED;
    return outcome;
}

void set_save_chats(bool on) {
    // Both the stored setting and the live switch change, so log writers see it at once and
    // config.json keeps it.
    settings.save_chats = on ? 1 : 0;
    save_logs_enabled = on;
    save_settings();
}
