// Stand-ins for the program's `gfx` child in soak tests. StubGfxChild: a shell script that logs its
// command line and then does what the test chose for its scene (the argument after "--gfx-scene"):
// "exit N", or "exec sleep 600" to keep rendering until it is stopped.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace xk::test {

// A shell script in `dir` that runs `body` (the NVIDIA soak's graphics child, whatever its arguments).
inline std::string stubGraphicsChild(const TempDir& dir, const std::string& body) {
  const std::string path = dir.write("gfx-stub", "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

class StubGfxChild {
 public:
  StubGfxChild(const std::string& raymarch_action, const std::string& knot_action) {
    m_log = m_dir.path() + "/calls.log";
    m_program = m_dir.write("gfx-child.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + m_log + "'\ncase \"$4\" in\n  raymarch) " +
                                                raymarch_action + " ;;\n  knot) " + knot_action + " ;;\nesac\nexit 9\n");
    ::chmod(m_program.c_str(), 0755);
  }

  const std::string& program() const { return m_program; }

  // One command line per child started, arguments joined by single spaces.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::string joined(const std::vector<std::string>& argv) {
    std::ostringstream out;
    for (size_t i = 0; i < argv.size(); ++i) out << (i ? " " : "") << argv[i];
    return out.str();
  }

 private:
  TempDir m_dir;
  std::string m_log;
  std::string m_program;
};

}  // namespace xk::test
