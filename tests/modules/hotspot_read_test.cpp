#include "modules/hotspot_read.h"

#include <gtest/gtest.h>

#include "hal/telemetry/mock_telemetry.h"

namespace xk::hotspot_read_test {
namespace {

class LateHotspot : public MockTelemetry {
 public:
  LateHotspot(int answers_on_call) : MockTelemetry(MockCard{}), m_answer_on(answers_on_call) {}
  Reading hotspotTemperature() override {
    ++calls;
    if (calls == m_answer_on) return {71.5f, ReadingState::collected};
    return {};
  }
  int calls = 0;

 private:
  int m_answer_on;
};

TEST(ReadHotspotWithRetry, AsksAtMostThreeTimesWhileNotSupported) {
  struct Case {
    int answer_on;
    int calls;
    bool read;
  } cases[] = {{1, 1, true}, {3, 3, true}, {4, 3, false}};
  for (const Case& c : cases) {
    LateHotspot t(c.answer_on);
    Reading r = readHotspotWithRetry(t);
    EXPECT_EQ(t.calls, c.calls);
    EXPECT_EQ(r.state == ReadingState::collected, c.read);
  }
}

TEST(ReadHotspotWithRetry, AnotherStateIsAnsweredAtOnce) {
  MockCard card;
  card.hotspot_temperature = {0, ReadingState::permission_denied};
  MockTelemetry t(card);
  EXPECT_EQ(readHotspotWithRetry(t).state, ReadingState::permission_denied);
}

}  // namespace
}  // namespace xk::hotspot_read_test
