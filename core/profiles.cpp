/*
 * Keeps the profiles in one constant table; profileName goes through profileIndex, so an unknown
 * id such as 9 lands on row 0 and gives "stress".
 */
#include "core/profiles.h"

namespace xk {

const ProfileRow* profileRows() {
  static const ProfileRow kRows[kProfileCount] = {
      {0, "stress", "profile.s.stress"},
      {1, "diagnostic", "profile.s.diagnostic"},
      {2, "endurance", "profile.s.endurance"},
      {3, "custom", "profile.s.custom"},
  };
  return kRows;
}

int profileIndex(int32_t id) {
  for (int i = 0; i < kProfileCount; ++i) {
    if (profileRows()[i].id == id) return i;
  }
  return 0;
}

const char* profileName(int32_t id) { return profileRows()[profileIndex(id)].name; }

}  // namespace xk
