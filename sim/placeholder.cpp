// Stands in until the simulator lands.
#include "sim/sim.h"
