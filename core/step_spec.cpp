/*
 * Supplies a callable factory yielding null, distinct from a null factory pointer.
 */
#include "core/step_spec.h"

namespace xk {

std::unique_ptr<ITestModule> moduleNotBuilt() { return nullptr; }

}  // namespace xk
