// The data connections: the toolbar's one way into the host it sits in. A
// connection keeps the host application, the analyzer server and the host's command
// bar "Omni/Zeta Spectrum Analyzer"; the spreadsheet connection also owns the
// DataTransfer and follows the host's workbook switching. DataConnection itself does
// nothing and answers False, nothing or NoneSaved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analyzer_server/interfaces.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/property_bag.h"
#include "toolbar/data_transfer.h"
#include "toolbar/screen_image.h"

namespace zeta::toolbar {

enum SavedDataCvalues : std::int32_t { NoneSaved = 0, ExcelSaved = 1, WordSaved = 2 };

inline constexpr const char16_t* kCommandBarName = u"Omni/Zeta Spectrum Analyzer";

/// Members in slot order.
class DataConnection {
public:
    virtual ~DataConnection() = default;
    virtual bool DoDataTransfer(bool* immed, automation::DATE* startDate, std::int32_t* num_samples,
                                std::int32_t* intervalInSeconds);
    virtual void DoPictureTransfer();
    /// ctl: the toolbar control (for the container search when app is null).
    virtual bool Init(IDispatch* app, server::IZetaEZ* server, IDispatch* ctl, std::int32_t m_hdc);
    virtual ComPtr<IDispatch> app();
    virtual void TransferDataToApp();
    virtual void UpdateConnectedIconAndTooltip(const std::string& hostName);
    virtual void EnableToolbarButtons();
    virtual void EnableRepeatMeaureButtons();
    virtual void EnableSingleMeaureButtons();
    virtual void UpdateStatus(const std::string& msg);
    virtual void SetBusyCursor(bool val);
    virtual SavedDataCvalues SavedDataCValue();
    virtual void WriteProperties(automation::PropertyBag& bag);
    virtual void ReadProperties(const automation::PropertyBag& bag);
    virtual void DoHelp(std::int32_t topHwnd, std::int16_t contextID);
    virtual void SetInitialToolbarState();
    virtual void SetInRepeatDataTransfer(bool val);
};

class ExcelDataConnection final : public DataConnection {
public:
    ExcelDataConnection();
    ~ExcelDataConnection() override;

    bool DoDataTransfer(bool* immed, automation::DATE* startDate, std::int32_t* num_samples,
                        std::int32_t* intervalInSeconds) override;
    void DoPictureTransfer() override;
    bool Init(IDispatch* app, server::IZetaEZ* server, IDispatch* ctl, std::int32_t m_hdc) override;
    ComPtr<IDispatch> app() override { return app_; }
    void TransferDataToApp() override;
    void UpdateConnectedIconAndTooltip(const std::string& hostName) override;
    void EnableToolbarButtons() override;
    void EnableRepeatMeaureButtons() override;
    void EnableSingleMeaureButtons() override;
    void UpdateStatus(const std::string& msg) override;
    void SetBusyCursor(bool val) override;
    SavedDataCvalues SavedDataCValue() override { return ExcelSaved; }
    void WriteProperties(automation::PropertyBag& bag) override;
    void ReadProperties(const automation::PropertyBag& bag) override;
    void DoHelp(std::int32_t topHwnd, std::int16_t contextID) override;
    void SetInitialToolbarState() override;
    void SetInRepeatDataTransfer(bool val) override { in_repeat_ = val; }

    /// The settings and the transfer (created by Init when there is none).
    DataTransfer* data_transfer() { return transfer_.get(); }
    const TransferRecord& last_transfer() const { return last_; }
    bool in_repeat() const { return in_repeat_; }
    /// The screen's pixels per inch for placed pictures (the control's device context).
    ScreenMetrics metrics;

    // Workbook events of the application.
    void WorkbookActivate(IDispatch* workbook);
    void WorkbookDeactivate(IDispatch* workbook);

private:
    class EventSink;
    void set_buttons(const std::initializer_list<std::pair<int, bool>>& enabled);

    ComPtr<IDispatch> app_;
    ComPtr<server::IZetaEZ> server_;
    std::int32_t hdc_ = 0;
    std::unique_ptr<DataTransfer> transfer_;
    std::string workbook_name_;
    bool in_repeat_ = false;
    TransferRecord last_;
    ComPtr<automation::IConnectionPoint> point_;
    std::uint32_t cookie_ = 0;
    ComPtr<IDispatch> sink_;
};

class WordDataConnection final : public DataConnection {
public:
    bool DoDataTransfer(bool* immed, automation::DATE* startDate, std::int32_t* num_samples,
                        std::int32_t* intervalInSeconds) override;
    void DoPictureTransfer() override;
    bool Init(IDispatch* app, server::IZetaEZ* server, IDispatch* ctl, std::int32_t m_hdc) override;
    ComPtr<IDispatch> app() override { return app_; }
    void TransferDataToApp() override;
    void UpdateConnectedIconAndTooltip(const std::string& hostName) override;
    void EnableToolbarButtons() override;
    void EnableRepeatMeaureButtons() override;
    void EnableSingleMeaureButtons() override;
    void UpdateStatus(const std::string& msg) override;
    void SetBusyCursor(bool val) override;
    SavedDataCvalues SavedDataCValue() override { return WordSaved; }
    void DoHelp(std::int32_t topHwnd, std::int16_t contextID) override;
    void SetInitialToolbarState() override;

    /// The help files the operating system's help viewer was asked to show (the
    /// viewer itself is outside the product): "file|command|context".
    std::vector<std::string> help_requests;

private:
    void mark_template_saved();

    ComPtr<IDispatch> app_;
    ComPtr<IDispatch> document_;
    ComPtr<server::IZetaEZ> server_;
    std::int32_t hdc_ = 0;
};

/// "Connected to <model> Spectrum Analyzer at <address>[ on <host>]".
std::string connected_tooltip(server::IZetaEZ* server, const std::string& hostName);

}  // namespace zeta::toolbar
