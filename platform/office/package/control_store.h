// Where embedded controls keep their property bags inside a package (internal).
//
// Workbooks: a very hidden sheet (kControlSheetName); row 1 names the layout, then one
// row per control: program identifier, sheet, name, byte count, then the bag in
// base64, cut into cells of kControlChunkChars characters.
// Documents: custom document properties "ZetaControl.<n>.ProgId", ".Name", ".Size",
// ".Bag.<k>" (chunks of kControlChunkChars), and "ZetaControl.Count".
// Both places survive a re-save by the office programs that do not know them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/office/package/package_types.h"

namespace zeta::office::package::detail {

inline constexpr const char* kControlSheetName = "ZetaControls";
inline constexpr std::size_t kControlChunkChars = 30000;

std::string base64_encode(const std::vector<std::uint8_t>& bytes);
/// malformed_part (with what) on bad input.
std::vector<std::uint8_t> base64_decode(const std::string& text, const std::string& what);

/// The controls sheet's worksheet part.
std::string control_sheet_xml(const std::vector<EmbeddedControl>& controls);
/// Reads the controls sheet; shared_string(i) gives a shared string by its index.
std::vector<EmbeddedControl> read_control_sheet(const std::string& sheet_xml, const std::string& part,
                                                const std::function<std::string(int)>& shared_string);

/// A custom properties part with the controls: the others of existing_text (empty:
/// none) are kept.
std::string custom_properties_xml(const std::string& existing_text, const std::vector<EmbeddedControl>& controls);
std::vector<EmbeddedControl> read_custom_properties(const std::string& text, const std::string& part);

/// "A", "B", ..., "AA" for 1-based columns.
std::string column_letters(int column);

}  // namespace zeta::office::package::detail
