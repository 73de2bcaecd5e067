// Merging the cell formats of a scratch package into a workbook's styles (internal).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace zeta::office::package::detail {

/// Holds a workbook's styles part and merges the formats of new sheets into it:
/// number formats by their code, fonts, fills, borders and cell formats by their
/// content, each appended only when the workbook has no equal one.
class StylesMerger {
public:
    /// text: the workbook's styles part (parsed here; malformed_part on failure).
    explicit StylesMerger(const std::string& text);
    /// Merges a scratch styles part; the answer maps each scratch cell format index to
    /// the workbook's.
    std::vector<int> merge(const std::string& scratch_text);
    std::string text() const;
    bool changed() const noexcept { return changed_; }

private:
    struct Table {
        pugi::xml_node node;
        std::map<std::string, int> index;   // canonical text -> position
        int count = 0;
    };
    Table& table(const char* local, const char* before_hint);
    int add_or_find(Table& t, pugi::xml_node item);

    pugi::xml_document doc_;
    pugi::xml_node root_;
    std::string prefix_;
    std::map<std::string, Table> tables_;
    std::map<std::string, int> numfmt_by_code_;
    int max_numfmt_ = 163;
    bool changed_ = false;
};

}  // namespace zeta::office::package::detail
