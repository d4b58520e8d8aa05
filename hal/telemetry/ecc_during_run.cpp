#include "hal/telemetry/ecc_during_run.h"

namespace xk {

namespace {

bool collected(ReadingState state) { return state == ReadingState::collected; }

}  // namespace

EccDelta eccDuringRun(const EccCounters& before, const EccCounters& after) {
  EccDelta vol;
  if (collected(before.volatile_uncorrected_state) && collected(after.volatile_uncorrected_state) &&
      after.volatile_corrected >= before.volatile_corrected &&
      after.volatile_uncorrected >= before.volatile_uncorrected) {
    vol = {after.volatile_corrected - before.volatile_corrected,
           after.volatile_uncorrected - before.volatile_uncorrected, false, true};
  }
  EccDelta life;
  if (collected(before.aggregate_state) && collected(after.aggregate_state) &&
      after.aggregate_corrected >= before.aggregate_corrected &&
      after.aggregate_uncorrected >= before.aggregate_uncorrected) {
    uint64_t dc = after.aggregate_corrected - before.aggregate_corrected;
    uint64_t du = after.aggregate_uncorrected - before.aggregate_uncorrected;
    if (collected(before.volatile_uncorrected_state)) {
      dc = dc > before.volatile_corrected ? dc - before.volatile_corrected : 0;
      du = du > before.volatile_uncorrected ? du - before.volatile_uncorrected : 0;
    }
    life = {dc, du, true, true};
  }
  if (vol.valid && life.valid) {
    bool lifetime_wins = life.uncorrected > vol.uncorrected ||
                         (life.uncorrected == vol.uncorrected && life.corrected > vol.corrected);
    return lifetime_wins ? life : vol;
  }
  return life.valid ? life : vol;
}

}  // namespace xk
