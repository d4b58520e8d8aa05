#include "hal/runtime/card_stand_in.h"

#include <atomic>

namespace xk {
namespace {

std::atomic<CardStandIn*> g_stand_in{nullptr};

}  // namespace

void installCardStandIn(CardStandIn* stand_in) { g_stand_in.store(stand_in); }

CardStandIn* activeCardStandIn() {
  CardStandIn* s = g_stand_in.load();
  return s != nullptr && s->active() ? s : nullptr;
}

}  // namespace xk
