// The busy cursor: what the user sees while a component waits for the instrument.
// Components never switch it by hand; they hold a BusyCursor for the time of the
// wait, so the normal cursor comes back on every path out, failures and exceptions
// included. Guards nest: the cursor is normal again when the outermost one ends.
#pragma once

namespace zeta::ui {

/// Shows and hides the busy indication. begin and end come in pairs and may nest;
/// the implementation shows it from the first begin to the matching last end.
class IBusyIndicator {
public:
    virtual ~IBusyIndicator() = default;
    virtual void begin() noexcept = 0;
    virtual void end() noexcept = 0;
};

IBusyIndicator* set_busy_indicator(IBusyIndicator* implementation) noexcept;
IBusyIndicator& busy_indicator() noexcept;

/// Shows the busy cursor from construction until restore() or destruction,
/// whichever comes first.
class BusyCursor {
public:
    BusyCursor() noexcept : indicator_(&busy_indicator()) { indicator_->begin(); }
    ~BusyCursor() { restore(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

    /// Back to the normal cursor now (before the end of the scope).
    void restore() noexcept {
        if (indicator_) indicator_->end();
        indicator_ = nullptr;
    }

private:
    IBusyIndicator* indicator_;
};

}  // namespace zeta::ui
