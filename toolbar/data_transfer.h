// DataTransfer: what the user chose for "Get Data" in a workbook (start cell,
// annotations, number formats, chart, the schedule of repeated measurements), kept
// in the toolbar's property bag, and the transfer of one measurement onto a new
// worksheet with its chart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer_server/interfaces.h"
#include "platform/automation/date.h"
#include "platform/automation/property_bag.h"
#include "toolbar/host_calls.h"

namespace zeta::toolbar {

/// The annotation names in the order the dialog lists them and the transfer writes them.
const std::vector<std::string>& annotation_names();

/// The units written for the analyzer's UnitsOfMeasure value and the 1-based position
/// of the character drawn in the "Symbol" font (0: none).
struct WrittenUnits {
    std::string text;
    int symbol_position = 0;
};
WrittenUnits written_units(std::string_view analyzer_units);

/// The sheet name of a transfer begun at t (local time): "Dec 20, 2000 16h 5m 8s".
std::string sheet_name_for(automation::DATE t);
/// name, or when taken (compared without regard to case) name + " (2)", " (3)", ...,
/// the base shortened so that the whole stays within the host's 31 characters.
std::string free_sheet_name(const std::string& name, const std::vector<std::string>& taken);

/// The x axis of a transfer: N values from x0 to x1, the last exactly x1.
std::vector<double> x_axis_values(double x0, double x1, std::int32_t n);

/// Numbers the transfer derived while it ran, for the caller and its tests.
struct TransferRecord {
    std::string sheet_name;
    std::int32_t points = 0;
    std::vector<int> visible_traces;   ///< trace numbers written, in order
    bool used_all_traces = false;      ///< one GetAllTraces instead of GetTrace per trace
    bool timeout_raised = false;
    double running_max = 0, running_min = 0;
};

class DataTransfer {
public:
    DataTransfer();

    // Public fields, as a caller reads and writes them.
    bool m_immediately = false;
    std::int32_t m_interval = 0;
    std::int32_t m_numSamples = 1;
    automation::DATE m_startDate = 0;
    bool m_makeExcelGraph = true;
    bool m_includeEngUnits = true;
    std::int32_t m_duration = 0;
    bool m_SamplesSpecifiedAsDuration = false;
    bool m_getRepeatedData = false;
    bool m_DataTransferItemsSelected = false;

    /// The annotation names chosen (absent until the user chose; keyed by themselves).
    const std::optional<std::vector<std::string>>& get_annotations() const { return annotations_; }
    void put_annotations(std::optional<std::vector<std::string>> names) { annotations_ = std::move(names); }
    /// True when name is an item of the collection (by key, without regard to case).
    bool has_annotation(std::string_view name) const;

    const std::string& get_startCell() const { return start_cell_; }
    void put_startCell(std::string cell) { start_cell_ = std::move(cell); }

    // Values recorded by the last transfer.
    std::int32_t start_column() const { return start_column_; }
    std::int32_t start_row() const { return start_row_; }
    double start_frequency() const { return start_frequency_; }
    double stop_frequency() const { return stop_frequency_; }
    const std::string& measurement_time() const { return measurement_time_; }

    /// The entries of the property bag, in order. Failures of the bag propagate
    /// (HResultError).
    void WriteProperties(automation::PropertyBag& bag) const;
    void ReadProperties(const automation::PropertyBag& bag);

    /// One transfer into the active workbook of app with the analyzer server:
    /// a new worksheet with the x axis, the visible traces, the chosen annotations
    /// and, when chosen, the chart. Failures propagate (HResultError with the host's
    /// or server's description); what was written stays on the new sheet.
    TransferRecord DoDataTransfer(IDispatch* app, server::IZetaEZ* server);

    /// The clock the transfer names its sheet and measurement time by (tests).
    std::function<automation::DATE()> clock = [] { return automation::date_now(); };

private:
    std::optional<std::vector<std::string>> annotations_;
    std::string start_cell_ = "A1";
    std::int32_t start_column_ = 1;
    std::int32_t start_row_ = 1;
    double start_frequency_ = 0;
    double stop_frequency_ = 0;
    std::string measurement_time_;
};

}  // namespace zeta::toolbar
