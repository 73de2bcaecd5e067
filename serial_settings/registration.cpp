/*
 * Lists the two creatable classes in one constant table, which serves both the module entry points
 * and the process's local class table.
 */
#include "serial_settings/registration.h"

#include "platform/automation/module.h"
#include "serial_settings/rs232_config.h"
#include "serial_settings/rs232_ctl.h"
#include "serial_settings/type_library.h"

namespace zeta::serial {

using namespace automation;

namespace {

constexpr ClassEntry kClasses[] = {
    {CLSID_RS232Config, create_rs232_config, "SerialCtlProj.RS232Config.1", "SerialCtlProj.RS232Config",
     "RS232Config Class", ThreadingModel::Apartment, LIBID_SerialCtlProj},
    {CLSID_RS232Ctl, create_rs232_ctl, "SerialCtlProj.RS232Ctl.1", "SerialCtlProj.RS232Ctl", "RS232Ctl Control",
     ThreadingModel::Apartment, LIBID_SerialCtlProj},
};

}  // namespace

std::span<const ClassEntry> serial_classes() noexcept { return kClasses; }

LocalSerialClasses::LocalSerialClasses() noexcept {
    hr_ = publish_serial_type_library();
    // Without the type library no class is entered; registered_ stays 0 and the destructor has
    // nothing to revoke.
    if (failed(hr_)) return;
    for (const ClassEntry& e : kClasses) {
        const HRESULT hr = register_local_class(e);
        if (failed(hr)) {
            hr_ = hr;
            break;
        }
        // Counts only successful entries: if the second class fails, registered_ is 1 and the
        // destructor revokes just the first.
        ++registered_;
    }
}

LocalSerialClasses::~LocalSerialClasses() {
    for (std::size_t i = 0; i < registered_; ++i) revoke_local_class(kClasses[i].clsid);
}

}  // namespace zeta::serial
