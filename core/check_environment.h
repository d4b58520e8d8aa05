// The environment variables the checks read, in one table: a check asks the table (checkEnv), never
// the environment. What each variable does is documented in docs/environment.md, which names every
// row. The program reads the table once, at its start (readCheckEnvironment): what a run does cannot
// change under it while it runs. Until it is read (in the test program, whose tests each set their
// own variables) a value is taken from the environment when asked.
#pragma once

#include <string>
#include <vector>

namespace xk {

// Every variable's name, in byte order.
const std::vector<std::string>& checkEnvNames();

// Reads every variable of the table from the environment and keeps the values for the process.
// Call once, before any thread that runs a check starts.
void readCheckEnvironment();

// The variable's value: as read at the program's start, or, before the table was read, as the
// environment holds it now. Null when unset, and for a name the table does not hold.
const char* checkEnv(const char* name);

// Tests: forget the values read, so that values come from the environment again.
void TEST_forgetCheckEnvironment();

}  // namespace xk
