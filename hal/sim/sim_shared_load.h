// A simulated card is one card to every process that uses it. A check that starts a child process
// to load a card (a graphics burn) leaves the child a simulated machine of its own, from the same
// description, with a clock of its own; without more, the parent's card would idle while the child
// renders. So a child appends the spans it kept a card busy, in the host's monotonic time, to a file
// in its parent's load directory, and the parent's card reads them as load of its own: its power,
// heat and utilisation follow the child's work as a real card's follow every process on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xk {

// A span a card was busy, in CLOCK_MONOTONIC nanoseconds. A span whose end is `kOpenEnd` is still
// going on: the card stays busy from its start for as long as the process that wrote it lives,
// until that process writes its next span.
struct SharedBusySpan {
  static constexpr int64_t kOpenEnd = INT64_MAX;

  int64_t start_ns = 0;
  int64_t end_ns = 0;
  double load = 1;
};

// The directory where the children of process `pid` leave the load they put on its cards.
std::string simLoadDirectory(pid_t pid);

// This process's side as a parent: makes its load directory (empty), once per process, and removes
// it with what is in it when the process exits. Made with the process's first simulated machine,
// before any child can be started on it.
void openSimLoadInbox();
// What children shared for one card: the spans they closed since the last look, and the spans each
// live child still has open (by its file, with their starts).
struct SharedLoad {
  bool looked = false;  // false: too soon after the last look, or no load directory
  std::vector<SharedBusySpan> closed;
  std::map<std::string, int64_t> open;  // child's file -> start of its open span
};
// What children left for the card named `card_key` (`simCardLoadKey`); nothing when the process has
// no load directory. Looks at most every few milliseconds.
SharedLoad takeSharedSimLoad(const std::string& card_key);

// This process's side as a child: appends a span to its parent's load directory when the parent has
// one.
void shareSimLoad(const std::string& card_key, const SharedBusySpan& span);

// The name a card goes by in load files: its PCI address, the same in every process of the machine.
std::string simCardLoadKey(uint32_t pci_domain, uint32_t pci_bus, uint32_t pci_device);

// The host's monotonic time, in nanoseconds.
int64_t monotonicNs();

}  // namespace xk
