// What the stand-in HIP library saw of module loads and launches, read by the tests through
// its fake_hip_record entry point.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct FakeHipLaunch {
  std::string symbol;
  unsigned grid[3];
  unsigned block[3];
  unsigned shared_bytes;
  void* stream;
  std::vector<unsigned char> args;
};
struct FakeHipRecord {
  std::vector<std::pair<int, const void*>> loads;  // device, image
  std::vector<FakeHipLaunch> launches;
};

using FakeHipRecordFn = FakeHipRecord* (*)();
