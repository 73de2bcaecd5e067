/*
 * Edits the settings of one DataTransfer through working copies held in the dialog. Load fills the
 * parts and the schedule fields from it, the handlers change only those copies, and get_data
 * checks the start cell against the host before it writes them back. Cancel therefore leaves the
 * DataTransfer as it was. annotationsSelected runs parallel to annotationsList.items, so both are
 * sized together and read by the same index.
 */
#include "toolbar/frm_data_transfer.h"

#include <fmt/format.h>

#include "platform/automation/error_info.h"
#include "platform/ui/message_box.h"
#include "platform/ui/modal.h"

namespace zeta::toolbar {

using namespace automation;

// The handlers capture this, so they stay valid only while the dialog remains at the same address.
frmDataTransfer::frmDataTransfer() : Presenter("frmDataTransfer") {
    set_caption("Get Data");
    for (ui::Part* p : std::initializer_list<ui::Part*>{&annotationsList, &startCell, &EnableGetRepeatedMeasurements,
                                                        &incEngUnits, &makeExcelGraphCheckBox, &repMeasBtn,
                                                        &repMeasureLabel, &getDataBtn, &cancelButton})
        add(*p);
    getDataBtn.is_default = true;
    cancelButton.is_cancel = true;
    getDataBtn.on_press = [this] { get_data(); };
    cancelButton.on_press = [this] { close(ui::DialogResult::Cancel); };
    repMeasBtn.on_press = [this] { repeated_measurements(); };
}

// Dereferences m_dataTransfer at once, so the caller must have set it. The schedule's fields are
// filled before summary() runs, because the label text is built from them.
void frmDataTransfer::Load() {
    okSelected = false;
    m_immediately = true;  // the start always reopens as "Immediately"
    annotationsList.items = annotation_names();
    annotationsList.selected.reset();
    annotationsSelected.assign(annotationsList.items.size(), false);
    DataTransfer& dt = *m_dataTransfer;
    // The flag is set by get_data, so until a first "Get Data" has succeeded the dialog proposes
    // all annotations and the host's active cell instead of stored choices.
    if (dt.m_DataTransferItemsSelected) {
        startCell.text = dt.get_startCell();
        for (std::size_t i = 0; i < annotationsList.items.size(); ++i)
            annotationsSelected[i] = dt.has_annotation(annotationsList.items[i]);
    } else {
        select_all_annotations(true);
        try {
            // The two False arguments ask for a relative address and 1 for A1 style, giving "B2"
            // rather than "$B$2".
            startCell.text = utf8_of(get(object(m_app, u"ActiveCell").get(), u"Address",
                                         {boolean(false), boolean(false), integer(1)}));
        } catch (const HResultError&) {
            startCell.text = "A1";  // no active cell: a sheet of charts, or no workbook
        }
    }
    makeExcelGraphCheckBox.checked = dt.m_makeExcelGraph;
    incEngUnits.checked = dt.m_includeEngUnits;
    if (dt.m_getRepeatedData) {
        EnableGetRepeatedMeasurements.checked = true;
        repMeasBtn.enabled = true;
        m_getRepeatedData = true;
        m_numSamples = dt.m_numSamples;
        m_interval = dt.m_interval;
        m_SamplesSpecifiedAsDuration = dt.m_SamplesSpecifiedAsDuration;
        // The duration is copied only when the user gave one; otherwise m_duration keeps its
        // former value and m_SamplesSpecifiedAsDuration tells readers to disregard it.
        if (m_SamplesSpecifiedAsDuration) m_duration = dt.m_duration;
        repMeasureLabel.label = summary();
        repMeasureLabel.visible = true;
    } else {
        EnableGetRepeatedMeasurements.checked = false;
        repMeasBtn.enabled = false;
        m_getRepeatedData = false;
        m_SamplesSpecifiedAsDuration = false;
        repMeasureLabel.visible = false;
    }
}

void frmDataTransfer::select_all_annotations(bool selected) {
    annotationsSelected.assign(annotationsList.items.size(), selected);
}

// Ticking and unticking both put the count and interval back to one sample and one second, so
// values set earlier in the Repeated Measurements dialog do not survive a click here.
void frmDataTransfer::repeated_toggled(bool checked) {
    EnableGetRepeatedMeasurements.checked = checked;
    m_numSamples = 1;
    m_interval = 1;
    m_SamplesSpecifiedAsDuration = false;
    m_getRepeatedData = checked;
    repMeasBtn.enabled = checked;
    repMeasureLabel.visible = checked;
    if (checked) repMeasureLabel.label = summary();
}

// Builds the label from the working copies and asks the server for its sweep mode on each call.
// Mode 1 reads as continuous; a missing server or a failed query falls back to the single sweep
// text instead of raising an error.
std::string frmDataTransfer::summary() const {
    const std::string indent = "     ";
    std::string s = "Start Time:\r\n" + indent + (m_immediately ? std::string("Immediately") : format_date_utf8(m_startDate));
    s += "\r\nInterval:\r\n" + indent + std::to_string(m_interval) + (m_interval == 1 ? " second" : " seconds");
    s += "\r\nNumber of measurements:\r\n" + indent + std::to_string(m_numSamples);
    server::NvlZeta_SweepMode mode{};
    SavedErrorInfo keep;
    const bool continuous = m_server && succeeded(m_server->get_SweepMode(&mode)) && static_cast<int>(mode) == 1;
    s += std::string("\r\nAnalyzer is in ") + (continuous ? "Continuous Sweep mode" : "Single Sweep mode");
    return s;
}

// Hands the schedule to a second dialog and takes it back only when that one was confirmed, so
// cancelling it changes nothing here.
void frmDataTransfer::repeated_measurements() {
    FrmRepeatedMeasurements dialog;
    // Runs before the fields are filled because a clock installed by this hook is already read for
    // the start date two lines on.
    if (prepare_repeated_dialog) prepare_repeated_dialog(dialog);
    dialog.m_immediately = m_immediately;
    dialog.m_startDate = m_immediately ? dialog.repMeasControl1.clock() : m_startDate;
    dialog.m_SamplesSpecifiedAsDuration = m_SamplesSpecifiedAsDuration;
    if (m_SamplesSpecifiedAsDuration) dialog.m_duration = m_duration;
    dialog.m_numSamples = m_numSamples;
    dialog.m_interval = m_interval;
    // Called after the fields are assigned and before the dialog is shown, so that it can work
    // from the values given above.
    dialog.Init();
    ui::run_modal(dialog);
    if (dialog.m_okSelected) {
        m_interval = dialog.m_interval;
        m_numSamples = dialog.m_numSamples;
        m_immediately = dialog.m_immediately;
        m_startDate = dialog.m_startDate;
        m_SamplesSpecifiedAsDuration = dialog.m_SamplesSpecifiedAsDuration;
        if (m_SamplesSpecifiedAsDuration) m_duration = dialog.m_duration;
        repMeasureLabel.label = summary();
    }
}

// Works in three stages: resolve the cell, probe for room below it, store the choices. A failure
// in any of them shows a message and returns with the dialog still open and okSelected false.
void frmDataTransfer::get_data() {
    const std::string cell = startCell.text;
    ComPtr<IDispatch> range, sheet;
    try {
        // The first worksheet serves only to let the host judge the address; nothing is written to
        // it.
        auto book = object(object(m_app, u"Workbooks").get(), u"Item", {integer(1)});
        sheet = object(object(book.get(), u"Worksheets").get(), u"Item", {integer(1)});
        range = object(sheet.get(), u"Range", {text(cell)});
    } catch (const HResultError&) {
        ui::show_message_box("\"" + cell + "\" is not a valid for a start Cell", "", ui::MessageBoxButtons::Ok);
        set_focus(startCell.name);
        return;
    }
    try {
        std::int32_t n = 0;
        check(m_server ? m_server->GetSweepNumPoints(&n) : E_POINTER);
        const std::int32_t row = get(range.get(), u"Row").as_i4();
        const std::int32_t column = get(range.get(), u"Column").as_i4();
        // Asking for the cell n rows below the start makes the host itself apply its row limit:
        // with start row 5 and 401 points, row 406 must exist. The returned object is dropped.
        object(sheet.get(), u"Cells", {integer(row + n), integer(column)});
    } catch (const HResultError&) {
        ui::show_message_box("Starting in Cell " + cell + " will not leave enough room for data", "",
                             ui::MessageBoxButtons::Ok);
        return;
    }
    try {
        std::vector<std::string> chosen;
        for (std::size_t i = 0; i < annotationsList.items.size(); ++i)
            if (i < annotationsSelected.size() && annotationsSelected[i]) chosen.push_back(annotationsList.items[i]);
        DataTransfer& dt = *m_dataTransfer;
        // With nothing selected this stores an empty list, which differs from an absent one: the
        // next Load then shows every entry cleared.
        dt.put_annotations(std::move(chosen));
        dt.m_DataTransferItemsSelected = true;
        dt.put_startCell(cell);
        dt.m_interval = m_interval;
        dt.m_numSamples = m_numSamples;
        dt.m_startDate = m_startDate;
        dt.m_immediately = m_immediately;
        dt.m_makeExcelGraph = makeExcelGraphCheckBox.checked;
        dt.m_includeEngUnits = incEngUnits.checked;
        dt.m_SamplesSpecifiedAsDuration = m_SamplesSpecifiedAsDuration;
        if (m_SamplesSpecifiedAsDuration) dt.m_duration = m_duration;
        dt.m_getRepeatedData = m_getRepeatedData;
    } catch (const HResultError& e) {
        ui::show_message_box(fmt::format("{}:Error Code ({})", e.what(), e.code()), "", ui::MessageBoxButtons::Ok);
        return;
    }
    // Set only after all values are stored, and before closing, so a caller that sees true can
    // rely on the DataTransfer being complete.
    okSelected = true;
    close(ui::DialogResult::Ok);
}

}  // namespace zeta::toolbar
