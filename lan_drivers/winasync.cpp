// The callback thread that serves the interrupt channel runs here once SRQ
// delivery is built; nothing starts it yet.
#include "lan_drivers/sesscore.h"
