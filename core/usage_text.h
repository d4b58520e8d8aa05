// The command line's own documentation: the usage text and the version block.
#pragma once

namespace xk {

// Writes the usage text (every command, its options, the global options) to stdout in one write.
void printUsage();

// Writes the version, source revision, build time, run-document schema and the CUDA architectures
// of the NVIDIA device code (or that there is none) to stdout.
void printVersion();

}  // namespace xk
