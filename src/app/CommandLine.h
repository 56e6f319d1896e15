#pragma once

#include <iosfwd>

namespace velmora::app {

// `velmora serve|mount|unmount|status|config|encryption ...` and `velmora --version`: parses the
// arguments, runs the command in the foreground and returns the process exit code. Without
// arguments it prints how to use the command line (printUsage) to standard error and returns 2.
int runCommandLine(int argc, char** argv);

// What `velmora` does without a command, and the commands to use from a terminal instead.
void printUsage(std::ostream& out);

}  // namespace velmora::app
