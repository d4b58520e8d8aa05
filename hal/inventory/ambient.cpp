#include "hal/inventory/ambient.h"

namespace xk {

AmbientAnswer readAmbient() { return AmbientAnswer{}; }

}  // namespace xk
