// A fresh folder under the system's temporary directory, removed with its contents at scope end.
#pragma once

#include <string>

namespace xk::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  // Writes a file (creating parent folders) under the folder; returns its full path.
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::string m_path;
};

}  // namespace xk::test
