/*
 * Wipes with libsodium first, since clear() alone would leave old bytes in memory.
 */
#include "core/secure_wipe.h"

#include <sodium.h>

namespace xk {

void secureWipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace xk
