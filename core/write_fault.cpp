/*
 * Parses an environment variable into clauses and matches writes of files against them by the end
 * of the file's name. injectedWriteError counts for the enospc clauses before a write starts;
 * afterCompletedWrite counts for the kill clauses once it is done. Both reach the clauses through
 * currentSeam while holding one mutex, which guards the shared clauses and their counts.
 */
#include "core/write_fault.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/platform.h"

namespace xk {

namespace {

struct WriteFaultClause {
  bool kill = false;
  std::string name;
  long nth = 1;
  long seen = 0;
  bool failing = false;  // enospc: the nth write has come
};

struct WriteFaultSeam {
  std::string value;  // the variable's value the clauses were parsed from
  std::vector<WriteFaultClause> clauses;
};

std::mutex g_write_fault_mutex;
WriteFaultSeam g_write_fault;

bool parseWriteFaultClause(const std::string& text, WriteFaultClause& clause) {
  const size_t first = text.find(':');
  if (first == std::string::npos) return false;
  const std::string kind = text.substr(0, first);
  if (kind != "enospc" && kind != "kill") return false;
  std::string name = text.substr(first + 1);
  // What follows the last colon has to be a count: ".cbor:3" gives the name ".cbor" and nth 3,
  // "a:b" is rejected, and "a:b:1" gives the name "a:b".
  if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
    const std::string count = name.substr(colon + 1);
    char* end = nullptr;
    clause.nth = std::strtol(count.c_str(), &end, 10);
    if (count.empty() || *end != '\0' || clause.nth < 1) return false;
    name.resize(colon);
  }
  if (name.empty()) return false;
  clause.kill = kind == "kill";
  clause.name = name;
  return true;
}

// The seam as the variable says now; a changed value starts the counts again.
WriteFaultSeam& currentSeam() {
  const char* raw = std::getenv(kWriteFaultVariable);
  const std::string value = raw != nullptr ? raw : "";
  if (value == g_write_fault.value) return g_write_fault;
  // The value is kept even when none of its clauses parse, so a bad one is not parsed again at
  // each write.
  g_write_fault = WriteFaultSeam{value, {}};
  std::stringstream clauses(value);
  std::string text;
  while (std::getline(clauses, text, ',')) {
    WriteFaultClause clause;
    if (parseWriteFaultClause(text, clause)) g_write_fault.clauses.push_back(clause);
  }
  return g_write_fault;
}

// Clauses match the end of the file's own name: ".run.cbor" is neither "x.run.cbor.probe" nor
// "x.run.cbor.parts/part-0.cbor".
bool namesFile(const WriteFaultClause& clause, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // The length test keeps the subtraction below from wrapping and the match within the last path
  // component: "a/b.cbor" does not match a clause named "a/b.cbor".
  return path.size() - start >= clause.name.size() &&
         path.compare(path.size() - clause.name.size(), clause.name.size(), clause.name) == 0;
}

}  // namespace

int injectedWriteError(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_write_fault_mutex);
  int code = 0;
  for (WriteFaultClause& clause : currentSeam().clauses) {
    if (clause.kill || !namesFile(clause, path)) continue;
    // With nth 2 the first match passes, the second sets failing, and later ones fail without
    // being counted. The loop goes on so that other clauses count this write too.
    if (!clause.failing && ++clause.seen >= clause.nth) clause.failing = true;
    if (clause.failing) code = ENOSPC;
  }
  return code;
}

void afterCompletedWrite(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_write_fault_mutex);
  for (WriteFaultClause& clause : currentSeam().clauses) {
    if (!clause.kill || !namesFile(clause, path)) continue;
    if (++clause.seen == clause.nth) os::killThisRun();
  }
}

}  // namespace xk
