// The serial face of zeta-sim: one simulated analyzer on the controller side of a
// pseudo terminal, so that a client reaches it through a serial I/O object
// (ASRL/dev/pts/N::INSTR) as it would an analyzer on an RS-232 port. Messages end with
// a line feed; a query's answer goes back in full, ended by its line feed.
#pragma once

#include <memory>
#include <string>

#include "simulator/instrument.h"

namespace zeta::simapp {

class SerialFace {
public:
    /// Opens a pseudo terminal and starts serving; null with *error when none can be had.
    static std::unique_ptr<SerialFace> start(std::shared_ptr<sim::Instrument> instrument, std::string* error);
    virtual ~SerialFace() = default;
    /// The terminal device a client opens ("/dev/pts/3").
    virtual const std::string& device() const = 0;
    /// Stops serving and closes the terminal; idempotent.
    virtual void stop() = 0;
};

}  // namespace zeta::simapp
