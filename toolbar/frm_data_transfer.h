// The "Get Data" dialog: which annotations, where the data start, number formats,
// the chart, and the repeated-measurement schedule, edited for one DataTransfer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analyzer_server/interfaces.h"
#include "platform/automation/date.h"
#include "platform/ui/presenter.h"
#include "toolbar/data_transfer.h"
#include "toolbar/repeated_measurements.h"

namespace zeta::toolbar {

class frmDataTransfer : public ui::Presenter {
public:
    frmDataTransfer();

    // Set by the caller before the dialog is loaded and shown.
    IDispatch* m_app = nullptr;
    server::IZetaEZ* m_server = nullptr;
    DataTransfer* m_dataTransfer = nullptr;
    // Read by the caller afterwards.
    bool okSelected = false;

    // The schedule being edited.
    bool m_immediately = true;
    automation::DATE m_startDate = 0;
    std::int32_t m_interval = 0;
    std::int32_t m_numSamples = 1;
    std::int32_t m_duration = 0;
    bool m_SamplesSpecifiedAsDuration = false;
    bool m_getRepeatedData = false;

    ui::ListBox annotationsList{"annotationsList", "Labels:"};
    /// The multi-selection of annotationsList, one flag per item.
    std::vector<bool> annotationsSelected;
    ui::TextField startCell{"startCell", "Start Cell:"};
    ui::CheckBox EnableGetRepeatedMeasurements{"EnableGetRepeatedMeasurements", "Get Repeated Measurements"};
    ui::CheckBox incEngUnits{"incEngUnits", "Use Scientific Notation"};
    ui::CheckBox makeExcelGraphCheckBox{"makeExcelGraphCheckBox", "Make Simple Excel Graph"};
    ui::Button repMeasBtn{"repMeasBtn", "Repeated Measurements..."};
    ui::Label repMeasureLabel{"repMeasureLabel", ""};
    ui::Button getDataBtn{"getDataBtn", "Get Data"};
    ui::Button cancelButton{"cancelButton", "Cancel"};

    /// Loading: fills the parts from m_dataTransfer and the host (every time the
    /// dialog is shown anew).
    void Load();
    /// A click on "Get Repeated Measurements" after its box was set to checked.
    void repeated_toggled(bool checked);
    /// Selects or clears every annotation entry.
    void select_all_annotations(bool selected);
    /// The summary text of the schedule.
    std::string summary() const;

    /// What the Repeated Measurements dialog is given (tests may set its clock).
    std::function<void(FrmRepeatedMeasurements&)> prepare_repeated_dialog;

private:
    void get_data();
    void repeated_measurements();
};

}  // namespace zeta::toolbar
