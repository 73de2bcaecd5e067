// A type library as text, one line per fact, for golden files under tests/golden/
// (<Library>.typelib.txt): names, identifiers, dispatch identifiers, parameters,
// flags, help strings and help contexts, in declaration order. A change to a library
// shows as a diff of its golden file in review.
//
// To regenerate the golden files after a deliberate change, run the golden tests with
// ZETA_UPDATE_GOLDEN=1, then review the diff:
//
//   ZETA_UPDATE_GOLDEN=1 ctest --preset default -R TypeLibraryGolden && git diff tests/golden
#pragma once

#include <string>

#include "platform/automation/type_info.h"

namespace zeta::testing {

/// The whole library as text.
std::string dump_type_library(const automation::LibraryDesc& lib);

/// Compares text with tests/golden/<name>.typelib.txt; with ZETA_UPDATE_GOLDEN=1 in
/// the environment writes the file instead. A difference fails the test with the
/// first differing line, and the text is left in the build directory (ZETA_BUILD_DIR,
/// else the temporary directory) as <name>.typelib.txt.actual.
void expect_golden_type_library(const std::string& name, const std::string& text);

}  // namespace zeta::testing
