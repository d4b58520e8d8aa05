// A source of the core layer that calls up into the commands. It is planted in an archive of its
// own and linked as a layer's link check links its layer (tests/layer_links/layer_links.cmake):
// the link must refuse it, naming the call.
#include "cli/command_table.h"

namespace xk {

void plantedCallUpTheLayers() { (void)commandTable(); }

}  // namespace xk
