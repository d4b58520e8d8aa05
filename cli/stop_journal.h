// The operator's stop, written to a run's progress journal as soon as it is asked for, so that a
// process killed after a Ctrl-C is recovered as stopped by the operator rather than as one that
// died. A stop asked while a step that never looks at it runs is journaled all the same.
#pragma once

#include <string>
#include <thread>

namespace xk {

class StopJournal {
 public:
  // Waits for the console's stop (stopRequestFd, stop_handler.h) and appends one "operator_stop"
  // record to the journal when it comes. Without a journal path, or before the stop handler is
  // installed, it watches nothing.
  explicit StopJournal(std::string journal_path);
  ~StopJournal();  // ends the watch
  StopJournal(const StopJournal&) = delete;
  StopJournal& operator=(const StopJournal&) = delete;

 private:
  void watch(int stop_fd);

  std::string m_journal;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
};

}  // namespace xk
