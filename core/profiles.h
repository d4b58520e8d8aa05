// The suite profiles a collect run or the GUI can start.
#pragma once

#include <cstdint>

namespace xk {

struct ProfileRow {
  int32_t id;
  const char* name;       // "stress", "diagnostic", "endurance", "custom"
  const char* label_key;  // text key of the profile's label
};

inline constexpr int kProfileCount = 4;

// The rows in table order (ids 0 to 3).
const ProfileRow* profileRows();
// The row position of the id; 0 when no row has it.
int profileIndex(int32_t id);
// The name of the id's row; "stress" when no row has it.
const char* profileName(int32_t id);

}  // namespace xk
