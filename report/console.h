// What the console reports ask of the terminal they print to.
#pragma once

namespace xk {

// Whether standard output is a terminal.
bool stdoutIsConsole();

// The width of the terminal on standard output, in columns: the terminal's own width when it can be
// read, else the leading number of COLUMNS when positive; 0 when standard output is not a terminal
// or nothing tells the width (a caller then picks its own default).
int consoleColumns();

// Whether reports may write ANSI colour sequences: standard output is a terminal and NO_COLOR is
// unset or empty.
bool useColour();

// Terminals here take UTF-8 as they are: nothing to switch. Called once at start-up.
void enableUtf8Console();

}  // namespace xk
