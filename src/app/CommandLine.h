#pragma once

namespace velmora::app {

// `velmora serve|mount|unmount|status|config ...`: parses the arguments, runs the command in the
// foreground and returns the process exit code.
int runCommandLine(int argc, char** argv);

}  // namespace velmora::app
