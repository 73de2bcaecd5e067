// The analyzer server sharing the simulator's code: the layer check must refuse it.
#include "simulator/instrument.h"
