// The shared state of the scripted stand-in libraries (fake_nvml.cpp, fake_nvapi.cpp): the script,
// the call counts and the lock every entry point takes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace fake {

using nlohmann::json;

inline std::recursive_mutex g_mutex;
inline json g_script = json::object();
inline bool g_loaded_from_env = false;
inline std::map<std::string, long> g_calls;
inline uint32_t g_last_nvapi_mask = 0xFFFFFFFFu;

// The script, read at first use from the file XK_FAKE_NVML_SCRIPT names when it is set.
inline json& script() {
  if (!g_loaded_from_env) {
    g_loaded_from_env = true;
    if (const char* path = std::getenv("XK_FAKE_NVML_SCRIPT")) {
      std::ifstream in(path);
      json loaded = json::parse(in, nullptr, false);
      if (loaded.is_object()) g_script.merge_patch(loaded);
    }
  }
  return g_script;
}

inline void count(const char* name) { ++g_calls[name]; }

}  // namespace fake
