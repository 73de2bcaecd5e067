/*
 * Runs a series of measurements one call at a time. DoDataTransfer obtains the schedule and the
 * first start time, then each StartTransfer performs one measurement and returns true with the
 * next start time while more remain. Waiting between calls is left to the caller. remaining_,
 * total_, interval_ and next_start_ carry the series from call to call, so DoDataTransfer has to
 * succeed first.
 */
#include "toolbar/measurement_series.h"

#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/ui/message_box.h"
#include "toolbar/repeated_measurements.h"

namespace zeta::toolbar {

using namespace automation;

namespace {

void critical(const std::string& text) {
    ui::show_message_box(text, "Error", ui::MessageBoxButtons::Ok, ui::MessageBoxIcon::Critical);
}

void not_supported() {
    critical("Data Transfer is not supported\r\nfor this measurement function\r\nor when a measurement personality "
             "is enabled.");
}

}  // namespace

MeasurementSeries::MeasurementSeries(DataConnection& connection, server::IZetaEZ* server)
    : connection_(connection), server_(server) {}

// Returns the instrument to front panel control. An I/O object without the GPIB interface is
// passed over silently.
void MeasurementSeries::go_to_local() {
    SavedErrorInfo keep;  // a failure here is ignored
    ComPtr<server::IUtilities> utilities;
    if (!server_ || failed(server_->get_Utilities(utilities.put())) || !utilities) return;
    ComPtr<IUnknown> io;
    if (succeeded(utilities->get_IO(io.put())) && io)
        if (auto gpib = io.try_query<io::IIOGpib>()) gpib->GoToLocal();
}

// Accepts a configuration text containing "SAN" or "NONE" anywhere; a failed query counts as
// unsupported. The instrument is released to local whatever the outcome.
bool MeasurementSeries::spectrum_analysis_check() {
    Bstr configuration;
    bool ok = false;
    {
        SavedErrorInfo keep;
        ok = succeeded(server_->get_InstrumentConfiguration(&configuration));
    }
    const std::string c = configuration.utf8();
    ok = ok && (c.find("SAN") != std::string::npos || c.find("NONE") != std::string::npos);
    go_to_local();
    return ok;
}

// False with last_error_ empty means an unsupported configuration or a false answer from the
// connection; a failure that threw leaves its text there.
bool MeasurementSeries::DoDataTransfer(DATE* startDate) {
    last_error_.clear();
    if (!spectrum_analysis_check()) {
        not_supported();
        return false;
    }
    try {
        bool immediate = false;
        DATE next = 0;
        std::int32_t count = 0, interval = 0;
        if (!connection_.DoDataTransfer(&immediate, &next, &count, &interval)) return false;
        remaining_ = total_ = count;
        interval_ = interval;
        interval_text_ = interval_text(interval);
        if (immediate) {
            next_start_ = *startDate = clock();
        } else {
            next_start_ = *startDate = next;
            std::string status = "Repeated Measurement(s) to start at " + format_date_utf8(next) +
                                 ", number of samples = " + std::to_string(count);
            if (count > 1) status += ", with " + std::to_string(interval_) + " second intervals";
            connection_.UpdateStatus(status);
        }
        // A single immediate measurement leaves the toolbar alone. One sample with a later start
        // still enters repeat mode, since it is pending until then.
        if (count > 1 || !immediate) {
            connection_.EnableRepeatMeaureButtons();
            connection_.SetInRepeatDataTransfer(true);
        }
        return true;
    } catch (const HResultError& e) {
        last_error_ = e.what();
        critical(std::string("Data Transfer Failure\r\nError Description: ") + e.what());
        return false;
    }
}

// Also called from a catch block, so it swallows its own failures and preserves the thread's error
// information.
void MeasurementSeries::end_series() {
    SavedErrorInfo keep;
    try {
        connection_.EnableSingleMeaureButtons();
        connection_.UpdateStatus("");
        connection_.SetInRepeatDataTransfer(false);
    } catch (const HResultError&) {
    }
}

// Any failure ends the whole series; the remaining measurements are not attempted.
bool MeasurementSeries::StartTransfer(DATE* startDate) {
    last_error_.clear();
    if (!spectrum_analysis_check()) {
        not_supported();
        end_series();
        return false;
    }
    try {
        connection_.TransferDataToApp();
        // Counted after the transfer: of 3, the first leaves 2 and the status reads "1 of 3". A
        // count of zero still yields one measurement, then ends.
        --remaining_;
        if (remaining_ < 1) {
            end_series();
            go_to_local();
            return false;
        }
        connection_.EnableRepeatMeaureButtons();
        if (total_ > 1)
            connection_.UpdateStatus("Repeated Measurement " + std::to_string(total_ - remaining_) + " of " +
                                     std::to_string(total_) + ", " + std::to_string(interval_) + " second intervals");
        // A DATE counts days, hence the division by 86400. The interval starts when the transfer
        // has finished, so a 60 second interval after a 10 second transfer puts starts about 70
        // seconds apart.
        next_start_ = *startDate = clock() + interval_ / 86400.0;
        go_to_local();
        return true;
    } catch (const HResultError& e) {
        last_error_ = e.what();
        critical(std::string("Failed to transfer data to Excel Spreadsheet\r\nError: ") + e.what());
        end_series();
        go_to_local();
        return false;
    }
}

// Passing false keeps the toolbar buttons as they are. The return value is the start time last
// handed out through startDate, even when clearing the status fails.
DATE MeasurementSeries::StopTransfer(bool changeToolbar) {
    SavedErrorInfo keep;
    try {
        if (changeToolbar) connection_.EnableSingleMeaureButtons();
        connection_.UpdateStatus("");
        connection_.SetInRepeatDataTransfer(false);
    } catch (const HResultError&) {
    }
    return next_start_;
}

}  // namespace zeta::toolbar
