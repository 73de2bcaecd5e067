// A series of Get Data measurements as the toolbar control runs it for the host that
// schedules: DoDataTransfer asks for the settings and answers the first start time,
// StartTransfer takes one measurement and answers whether more follow and when the
// next starts, StopTransfer ends the series early. Status texts and button sets go
// to the data connection; the instrument returns to local control after every
// command that talked to it.
#pragma once

#include <cstdint>
#include <string>

#include "analyzer_server/interfaces.h"
#include "platform/automation/date.h"
#include "toolbar/data_connection.h"

namespace zeta::toolbar {

class MeasurementSeries {
public:
    MeasurementSeries(DataConnection& connection, server::IZetaEZ* server);

    /// The Get Data dialog; doTransfer and the first start (now when immediate).
    /// Failures are shown to the user ("Data Transfer Failure") and answer False.
    bool DoDataTransfer(automation::DATE* startDate);
    /// One measurement; *startDate is the next start while more follow. A failure
    /// is shown ("Failed to transfer data to Excel Spreadsheet") and ends the series.
    bool StartTransfer(automation::DATE* startDate);
    /// Ends the series; the scheduled next start, so that the caller can cancel it.
    automation::DATE StopTransfer(bool changeToolbar);

    std::int32_t remaining() const { return remaining_; }
    std::int32_t total() const { return total_; }
    std::int32_t interval() const { return interval_; }
    /// The interval as hours:minutes:seconds ("01:02:05").
    const std::string& schedule_interval_text() const { return interval_text_; }
    /// The last failure's description (empty: none).
    const std::string& last_error() const { return last_error_; }

    /// The clock (local time as a date); tests and benchmarks may set their own.
    std::function<automation::DATE()> clock = [] { return automation::date_now(); };

private:
    bool spectrum_analysis_check();
    void go_to_local();
    void end_series();

    DataConnection& connection_;
    ComPtr<server::IZetaEZ> server_;
    std::int32_t remaining_ = 0;
    std::int32_t total_ = 0;
    std::int32_t interval_ = 0;
    automation::DATE next_start_ = 0;
    std::string interval_text_;
    std::string last_error_;
};

}  // namespace zeta::toolbar
