// Get Data against the in-process simulated analyzer (SIM::, a K2602B with its three
// traces visible, 401 points) and the spreadsheet host of the product:
//
//   1. one transfer (new sheet, x axis, three trace columns, 14 annotations, chart)
//      against GetAllTraces alone, the bare instrument time for the same traces:
//      medians of alternating rounds and their ratio (target at most 1.5); and the
//      settings queries the layout needs, alone, for what the instrument itself takes;
//   2. a series of 100 measurements at 1 s intervals, scheduled as the command line
//      schedules it: how far each start lands after the start time the toolbar
//      answered (median, 99th percentile and worst, in ms; target 20 ms at the 99th).
//
//   getdata_bench [--quick]     --quick: fewer rounds and a 10-measurement series
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analyzer_server/registration.h"
#include "analyzer_server/zeta_ez.h"
#include "platform/automation/module.h"
#include "platform/io_library/io_manager.h"
#include "platform/office/interfaces.h"
#include "platform/office/registration.h"
#include "platform/ui/scripted_ui.h"
#include "simulator/models.h"
#include "simulator/sim_io/sim_io.h"
#include "toolbar/data_connection.h"
#include "toolbar/frm_data_transfer.h"
#include "toolbar/measurement_series.h"
#include "toolbar/start_time_waiter.h"

using namespace zeta;
using automation::Bstr;
using automation::ComPtr;
using automation::IDispatch;
using automation::Variant;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "getdata_bench: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    std::string scratch = (std::filesystem::temp_directory_path() / "zeta-getdata-bench-XXXXXX").string();
    if (!mkdtemp(scratch.data())) die("no temporary directory");
    setenv("ZETA_REGISTRY", (scratch + "/registry.db").c_str(), 1);

    if (automation::failed(io::register_io_library_classes()) || automation::failed(sim::register_sim_io_classes()))
        die("cannot register the I/O classes");
    server::LocalZetaClasses zeta_classes;
    std::vector<std::unique_ptr<automation::LocalClassRegistration>> office;
    for (const auto& e : office::office_classes()) office.push_back(std::make_unique<automation::LocalClassRegistration>(e));

    sim::ScopedSimInstrument instrument("getdata_bench", sim::config_for_model("K2602B"));
    ComPtr<server::IZetaEZ> ez;
    if (automation::failed(server::make_zeta_ez(ez.put()))) die("cannot create the analyzer server");
    if (automation::failed(ez->Connect(Bstr::from_utf8(instrument.address()), Bstr(u"")))) die("cannot connect");
    for (const char* m : {":TRAC2:MODE MAXH", ":TRAC3:MODE MINH"}) ez->Output(Variant(Bstr::from_utf8(m)));

    auto app = automation::create<IDispatch>(office::kSpreadsheetProgId);
    if (!app) die("cannot start the spreadsheet host");

    // 1. One transfer against GetAllTraces alone.
    const int rounds = quick ? 9 : 41;
    std::vector<double> bare, transfer;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        Variant all;
        if (automation::failed(ez->GetAllTraces(automation::VARIANT_FALSE, &all))) die("GetAllTraces failed");
        bare.push_back(ms_since(t0));

        auto book = toolbar::object(toolbar::object(app.get(), u"Workbooks").get(), u"Add");
        toolbar::DataTransfer dt;
        dt.put_annotations(toolbar::annotation_names());
        t0 = Clock::now();
        const auto rec = dt.DoDataTransfer(app.get(), ez.get());
        transfer.push_back(ms_since(t0));
        if (rec.visible_traces.size() != 3 || rec.points != 401) die("the transfer did not see three traces of 401 points");
        toolbar::call(book.get(), u"Close", {Variant(false)});
    }
    // The same with a new sweep for both (the traces of one fresh sweep, as a series
    // of repeated measurements fetches them): the instrument's sweep is in both times.
    std::vector<double> bare_sweep, transfer_sweep;
    for (int i = 0; i < rounds / 3 + 1; ++i) {
        auto t0 = Clock::now();
        Variant all;
        if (automation::failed(ez->GetAllTraces(automation::VARIANT_TRUE, &all))) die("GetAllTraces failed");
        bare_sweep.push_back(ms_since(t0));
        auto book = toolbar::object(toolbar::object(app.get(), u"Workbooks").get(), u"Add");
        toolbar::DataTransfer dt;
        dt.put_annotations(toolbar::annotation_names());
        dt.m_getRepeatedData = true;
        t0 = Clock::now();
        dt.DoDataTransfer(app.get(), ez.get());
        transfer_sweep.push_back(ms_since(t0));
        toolbar::call(book.get(), u"Close", {Variant(false)});
    }
    // Where the rest goes: the same transfer without annotations and chart.
    std::vector<double> plain;
    for (int i = 0; i < rounds; ++i) {
        auto book = toolbar::object(toolbar::object(app.get(), u"Workbooks").get(), u"Add");
        toolbar::DataTransfer dt;
        dt.put_annotations(std::vector<std::string>{});
        dt.m_makeExcelGraph = false;
        const auto t0 = Clock::now();
        dt.DoDataTransfer(app.get(), ez.get());
        plain.push_back(ms_since(t0));
        toolbar::call(book.get(), u"Close", {Variant(false)});
    }
    // The analyzer settings the layout reads (the start readings, the trace modes, the
    // units, the annotations' values), each one query of the instrument: the part of
    // the transfer no host can make cheaper.
    std::vector<double> settings;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        double d = 0;
        Bstr b;
        Variant when;
        std::int32_t points = 0;
        ez->get_StartFrequency(&d);
        ez->get_StopFrequency(&d);
        ez->get_ScaleType(&b);
        ez->GetInstrumentDateTime(&when);
        ez->GetSweepNumPoints(&points);
        ez->get_SweepTime(&d);
        for (std::int16_t k = 1; k <= 3; ++k) ez->get_TraceMode(k, &b);
        ez->get_UnitsOfMeasure(&b);
        ez->get_InputAttenuation(&d);
        ez->get_CenterFrequency(&d);
        ez->get_ReferenceLevel(&d);
        ez->get_ResolutionBandwidth(&d);
        ez->get_SpanFrequency(&d);
        ez->get_VideoBandwidth(&d);
        settings.push_back(ms_since(t0));
    }
    std::printf("transfer without annotations and chart: median %.3f ms\n", median(plain));
    const double b = median(bare), t = median(transfer);
    std::printf("transfer of three 401-point traces (14 annotations, chart): median %.3f ms\n", t);
    std::printf("GetAllTraces alone:                                     median %.3f ms\n", b);
    std::printf("ratio transfer / GetAllTraces: %.2f (target <= 1.5)\n", b > 0 ? t / b : 0.0);
    std::printf("the settings the layout reads (17 instrument queries):  median %.3f ms; with GetAllTraces, %.2f times "
                "GetAllTraces alone\n",
                median(settings), b > 0 ? (median(settings) + b) / b : 0.0);
    const double bs = median(bare_sweep), ts = median(transfer_sweep);
    std::printf("with a new sweep: transfer median %.3f ms, GetAllTraces alone median %.3f ms, ratio %.2f\n", ts, bs,
                bs > 0 ? ts / bs : 0.0);

    // 2. Start-time jitter of a series at 1 s intervals.
    const int count = quick ? 10 : 100;
    toolbar::call(toolbar::object(app.get(), u"Workbooks").get(), u"Add");
    toolbar::ExcelDataConnection connection;
    if (!connection.Init(app.get(), ez.get(), nullptr, 0)) die("the data connection was refused");
    toolbar::MeasurementSeries series(connection, ez.get());
    ui::ScriptedUi user;
    ui::ScopedUi installed(user);
    user.expect_form("frmDataTransfer",
                     {ui::custom("series", [](ui::Presenter& p) {
                          static_cast<toolbar::frmDataTransfer&>(p).repeated_toggled(true);
                          return true;
                      }),
                      ui::press("repMeasBtn"), ui::press("getDataBtn")});
    user.expect_form("FrmRepeatedMeasurements",
                     {ui::set_text("numOfSamplesValue", std::to_string(count)), ui::set_text("intervalSeconds", "1"),
                      ui::press("OK")});
    automation::DATE start = 0;
    if (!series.DoDataTransfer(&start) || series.total() != count) die("the series was not set up");
    toolbar::StartTimeWaiter waiter;
    std::vector<double> late;
    for (;;) {
        waiter.wait_until(start);
        late.push_back(-toolbar::seconds_until(start) * 1000.0);
        if (!series.StartTransfer(&start)) break;
    }
    std::printf("series of %d measurements at 1 s: start after its time median %.3f ms, 99th percentile %.3f ms, "
                "worst %.3f ms (target <= 20 ms at the 99th)\n",
                static_cast<int>(late.size()), median(late), percentile(late, 0.99),
                *std::max_element(late.begin(), late.end()));
    toolbar::call(app.get(), u"Quit");
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return 0;
}
