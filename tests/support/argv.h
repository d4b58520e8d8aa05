// An argument vector for code that reads (argc, argv): "quenvale" first, then the given words.
#pragma once

#include <string>
#include <vector>

namespace xk::test {

class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : m_strings(std::move(args)) {
    m_strings.insert(m_strings.begin(), "quenvale");
    for (auto& s : m_strings) m_ptrs.push_back(s.data());
    m_ptrs.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;

  int argc() const { return static_cast<int>(m_strings.size()); }
  char** argv() { return m_ptrs.data(); }

 private:
  std::vector<std::string> m_strings;
  std::vector<char*> m_ptrs;
};

}  // namespace xk::test
