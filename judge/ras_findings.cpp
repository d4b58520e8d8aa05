#include "judge/ras_findings.h"

namespace xk {

// No reliability rule is evaluated yet: every card keeps the healthy default and no findings.
void attachRasFindings(Inventory& inventory) { (void)inventory; }

}  // namespace xk
