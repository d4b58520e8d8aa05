// The hot codec tail's length and its note.
#include "modules/soak/hot_codec_tail.h"

#include <gtest/gtest.h>

namespace xk::hot_codec_tail_test {
namespace {

TEST(HotCodecTail, LengthIsAQuarterOfTheWindowUpToFiveSeconds) {
  EXPECT_EQ(hotCodecTailSeconds(12, false, false), 3);
  EXPECT_EQ(hotCodecTailSeconds(60, false, false), 5);
  EXPECT_EQ(hotCodecTailSeconds(0, false, false), 0);
  EXPECT_EQ(hotCodecTailSeconds(-4, false, false), 0);
  EXPECT_EQ(hotCodecTailSeconds(60, true, false), 0);
  EXPECT_EQ(hotCodecTailSeconds(60, false, true), 0);
}

TEST(HotCodecTail, NoteSaysWhatTheTailDidNotCover) {
  CodecLoadResult clean;
  clean.ran = true;
  clean.round_trips = 40;
  CodecLoadResult no_reason;
  CodecLoadResult not_run;
  not_run.setup_error = "this build has no nvJPEG load";
  CodecLoadResult first_failed;
  first_failed.ran = true;
  first_failed.loop_error = "nvjpegEncodeImage";
  CodecLoadResult third;
  third.ran = true;
  third.round_trips = 3;
  third.loop_error = "nvjpegDecode";
  const struct {
    const CodecLoadResult* codec;
    const char* note;
  } cases[] = {
      {&clean, ""},
      {&no_reason, ""},
      {&not_run,
       "hot JPEG codec check did not run (this build has no nvJPEG load), so the media engine was not exercised while "
       "hot"},
      {&first_failed,
       "hot JPEG codec check stopped before its first round-trip completed (nvjpegEncodeImage), so the media engine "
       "was not exercised while hot"},
      {&third,
       "hot JPEG codec check stopped after 3 round-trip(s) (nvjpegDecode), so the hot codec figures cover only those"},
  };
  for (const auto& c : cases) EXPECT_EQ(hotCodecTailNote(*c.codec), c.note);
}

}  // namespace
}  // namespace xk::hot_codec_tail_test
