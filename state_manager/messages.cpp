/*
 * Builds the sentences the state manager shows when a capture, restore, export or import goes
 * wrong. The text functions only put fixed wording and the caller's UTF-8 pieces together and
 * return a new string, mostly through join. Nothing appears on screen until a caller passes a
 * finished text to show_error.
 */
#include "state_manager/messages.h"

#include "platform/ui/message_box.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

namespace {

// An empty piece adds nothing, so a failure with an empty description still gives a well-formed
// text that ends after its heading.
std::string join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view p : pieces) out += p;
    return out;
}

}  // namespace

// The two line ends after "Error Details:" leave one blank line before the description;
// restore_failed_text keeps the same layout.
std::string capture_failed_text(std::string_view description) {
    return join({"Failed to Capture State from the Instrument", kCrLf, "Error Details:", kCrLf, kCrLf, description});
}

std::string restore_mismatch_text(std::string_view item_model, std::string_view item_version,
                                  std::string_view instrument_model, std::string_view instrument_version) {
    return join({"The saved state is for the ", item_model, ", version ", item_version, ".", kCrLf,
                 "The currently connected instrument is the ", instrument_model, ", version ", instrument_version,
                 ".", kCrLf, "Cannot restore state."});
}

std::string restore_failed_text(std::string_view description) {
    return join({"Failed to reset instrument to saved state", kCrLf, "Error Details:", kCrLf, kCrLf, description});
}

std::string export_failed_text(std::string_view description) {
    return join({"Failed to Export state to a file, Error = ", description});
}

std::string import_mismatch_text(std::string_view item_model, std::string_view item_version) {
    return join({"The imported state is for the ", item_model, ", version ", item_version, kCrLf,
                 "Cannot import state file."});
}

std::string invalid_state_file_text(std::string_view file_name) {
    return join({file_name, " does not appear to be a valid state file"});
}

std::string import_error_text(std::string_view description) { return join({"Error ", description}); }

std::string import_duplicate_text(std::string_view item_name) {
    return join({"Imported State \"", item_name, "\" is already in the list.", kCrLf, "You must rename it."});
}

std::string name_in_use_text(std::string_view entered_name) {
    return join({entered_name, " is already a Captured State"});
}

// The number comes from kMaxStates, the limit that CStateInfo::WriteProperties enforces, so the
// text follows a change of the limit.
std::string too_many_states_text() {
    return "The list already holds " + std::to_string(kMaxStates) +
           " states, the most a document can keep. Remove a state before you capture or import another.";
}

// The range is spelled out in the text, so a change to the names that are tried needs a change
// here too.
std::string no_free_name_text() { return "No free state name: State 1 to State 1000 are all taken."; }

void show_error(std::string_view text) noexcept {
    ui::show_message_box(text, kErrorTitle, ui::MessageBoxButtons::Ok, ui::MessageBoxIcon::Critical);
}

}  // namespace zeta::state
