#include "tests/support/cbor_sequence.h"

#include <cstdio>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace xk::test {

nlohmann::json decodeCborSequence(const std::string& path) {
  TempDir dir;
  const std::string script = dir.write("decode.py", R"(import cbor2, io, json, sys
data = open(sys.argv[1], 'rb').read()
stream = io.BytesIO(data)
out = []
while stream.tell() < len(data):
    try:
        item = cbor2.CBORDecoder(stream).decode()
    except Exception:
        out.append({'torn': True})
        break
    out.append({'keys': list(item.keys()) if isinstance(item, dict) else [], 'rec': item})
print(json.dumps(out))
)");
  const std::string command = std::string(XK_TEST_PYTHON) + " " + script + " '" + path + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return nlohmann::json::value_t::discarded;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  if (::pclose(pipe) != 0) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace xk::test
