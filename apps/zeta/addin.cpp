/*
 * Embeds the toolbar control in a document or workbook and connects it to an instrument, as a user
 * would through the host. The constructor registers the needed classes for the lifetime of the
 * object, embed() creates the control and keeps it with its host application, and connect() uses
 * both, so embed() must succeed first. Failures leave as CliError exceptions that carry the exit
 * code.
 */
#include "apps/zeta/addin.h"

#include "host_utilities/interfaces.h"
#include "host_utilities/registration.h"
#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "state_manager/registration.h"
#include "toolbar/control_dialogs.h"

namespace zeta::cli {

using namespace automation;

// Holds the class registrations behind a pointer, so that only this source needs their headers.
struct AddIn::Classes {
    hostutil::LocalHostUtilClasses hostutil;
    state::LocalStateClasses states;
    std::vector<std::unique_ptr<LocalClassRegistration>> control;
};

AddIn::AddIn() : classes_(std::make_unique<Classes>()) {
    for (const auto& entry : toolbar::zeta_control_classes())
        classes_->control.push_back(std::make_unique<LocalClassRegistration>(entry));
}

AddIn::~AddIn() {
    // impl_ points into the object that control_ keeps alive, so it is cleared first. The control
    // is released here, while the registrations in classes_ still exist.
    impl_ = nullptr;
    control_.reset();
}

namespace {

std::string one_line(std::string s) {
    // Each pair of carriage return and line feed becomes one space, so "a\r\nb" turns into "a b".
    // A lone line feed stays.
    for (std::size_t i; (i = s.find("\r\n")) != std::string::npos;) s.replace(i, 2, " ");
    return s;
}

}  // namespace

toolbar::IToolbarSupport* AddIn::embed(IDispatch* app, IDispatch* file, bool sheet) {
    HRESULT hr = S_OK;
    auto utilities = create<hostutil::IVCUtilities>("hostutil.VCUtilities", &hr);
    if (!utilities) throw CliError(kExitFailure, "cannot create the host utilities: " + hresult_message(hr));
    ComPtr<IDispatch> obj;
    const Bstr progid(toolbar::kZetaControlProgId);
    hr = sheet ? utilities->AddObjectToExcelWorkbook(file, progid, -1, obj.put())
               : utilities->AddObjectToWordDocument(file, progid, -1, obj.put());
    check(hr, "cannot embed the toolbar control");
    // A success code alone does not prove that an object came back, so the pointer is tested
    // separately.
    if (!obj) throw CliError(kExitFailure, "the host did not embed the toolbar control");
    check(obj->QueryInterface(toolbar::IToolbarSupport::iid, control_.put_void()),
          "the embedded object is no toolbar control");
    // The interface does not offer all that connect() needs, so the concrete class is recovered
    // from it. The cast gives null for another implementation of the same interface.
    impl_ = dynamic_cast<toolbar::CZetaControl*>(control_.get());
    if (!impl_) throw CliError(kExitFailure, "the embedded toolbar control is not this program's");
    // Noted right after embedding, before connect() can change the control's state.
    loaded_settings_ = impl_->data_connection() != nullptr;
    app_ = app;
    return control_.get();
}

void AddIn::throw_messages(int exit_code) {
    const auto texts = user.message_texts();
    // Cleared before the throw, so that a caller who catches the error does not meet the same
    // messages again. Only the first text is reported; with none, the function returns normally.
    user.clear_record();
    if (!texts.empty()) throw CliError(exit_code, one_line(texts.front()));
}

// With an address or --simulate, hands the program's server to the control and runs its connect
// command. Otherwise it relies on the server the control already has and demands that an I/O
// object came with it.
void AddIn::connect(Context& ctx) {
    const bool named = ctx.options.simulate || !ctx.options.address.empty();
    if (named) {
        ComPtr<server::IZetaEZ> ez = ctx.ez();
        // The server is handed over before the host application, so the control already has it
        // when it is connected to its host.
        check(impl_->put_ZetaServer(ez.get()), "cannot hand the server to the toolbar control");
        check(control_->put_ConnectedApplication(app_.get()), "cannot connect the toolbar control to its host");
        ComPtr<server::IUtilities> u;
        check(ez->get_Utilities(u.put()), "cannot reach the server's utilities");
        ComPtr<IUnknown> io;
        check(u->get_IO(io.put()), "cannot read the server's I/O object");
        ComPtr<io::IIO> chosen = io ? io.try_query<io::IIO>() : ComPtr<io::IIO>();
        // The connect dialog, answered with the instrument of -a/--simulate.
        user.expect_form("frmConnect1", {ui::custom("choose the instrument",
                                                    [chosen](ui::Presenter& p) {
                                                        auto settings = static_cast<toolbar::frmConnect1&>(p).IOsetting();
                                                        return settings && succeeded(settings->put_IOObject(chosen.get()));
                                                    }),
                                         ui::press("closeButton")});
        check(control_->DoConnect(), "the connect command failed");
        // What the connection settings control says while it lists the host's
        // instruments (a bus without its library) does not concern the chosen one.
        for (const std::string& m : user.message_texts())
            if (m.rfind("Do Connect Failed", 0) == 0) throw CliError(kExitFailure, one_line(m));
        user.clear_record();
        return;
    }
    check(control_->put_ConnectedApplication(app_.get()), "cannot connect the toolbar control to its host");
    ComPtr<server::IUtilities> u;
    check(impl_->server()->get_Utilities(u.put()), "cannot reach the server's utilities");
    ComPtr<IUnknown> io;
    check(u->get_IO(io.put()), "cannot read the server's I/O object");
    // The calls above can succeed and still give a null object, which here means that there is no
    // instrument to talk to. It counts as a usage error because the caller can cure it with an
    // option.
    if (!io)
        throw CliError(kExitUsage,
                       "no instrument: the file holds no connection that answers; give -a ADDRESS or --simulate");
}

}  // namespace zeta::cli
