// PII masking for log records: e-mail addresses, phone numbers, payment-card numbers, national
// identity numbers and tax numbers are replaced by placeholders in the records of a logger before
// any handler (and so any formatter or output) sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace duvo_core {

// Installs the masking on the logger `logger_name` (the root logger when it is null or empty).
// It applies to the records that logger itself makes: its message, every text value among the
// record's extra attributes, the text and trace of the exception it carries (causes included) and
// its stack text. Installing is idempotent per logger; with `pii_regex_process_enabled` false
// nothing is installed.
void init_regex_pii_logging_handler(std::optional<std::string_view> logger_name,
                                    bool pii_regex_process_enabled = true);

// The masking itself, as the log filter applies it.
std::string mask_pii(std::string_view text);

inline constexpr std::string_view EMAIL_MASK = "[EMAIL]";
inline constexpr std::string_view PHONE_MASK = "[PHONE]";
inline constexpr std::string_view CARD_MASK = "[CARD_NUMBER]";
inline constexpr std::string_view NATIONAL_ID_MASK = "[NATIONAL_ID]";
inline constexpr std::string_view TAX_ID_MASK = "[TAX_ID]";

}  // namespace duvo_core
