// The texts the state manager shows. Every one goes into a message box titled "Error"
// with the critical icon (show_error). Texts are UTF-8; CRLF is "\r\n".
#pragma once

#include <string>
#include <string_view>

namespace zeta::state {

inline constexpr std::string_view kErrorTitle = "Error";
inline constexpr std::string_view kCrLf = "\r\n";

/// Any failure while capturing a state (setup interface, name, instrument read).
std::string capture_failed_text(std::string_view description);
/// Restore refused: the saved state is for another model or firmware version.
std::string restore_mismatch_text(std::string_view item_model, std::string_view item_version,
                                  std::string_view instrument_model, std::string_view instrument_version);
/// Any failure while restoring a state.
std::string restore_failed_text(std::string_view description);
/// Any failure while exporting a state to a file.
std::string export_failed_text(std::string_view description);
/// Import refused: the file's state is for another model or firmware version.
std::string import_mismatch_text(std::string_view item_model, std::string_view item_version);
/// The chosen file is neither a state file nor an older-product state file.
std::string invalid_state_file_text(std::string_view file_name);
/// A failure while preparing the import dialog, taking the extension, or reading the
/// models and versions for the check.
std::string import_error_text(std::string_view description);
/// The imported state's name is in the list already (the name dialog follows).
std::string import_duplicate_text(std::string_view item_name);
/// The name dialog: the entered name is used by another state.
std::string name_in_use_text(std::string_view entered_name);
/// The description of the failure when the list is full (capture and import).
std::string too_many_states_text();
/// The description of NextFreeStateName's failure.
std::string no_free_name_text();

/// Shows text in a message box titled "Error" with the critical icon.
void show_error(std::string_view text) noexcept;

}  // namespace zeta::state
