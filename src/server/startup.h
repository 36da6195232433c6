// The program: mode selection and start-up in a fixed order, then the mode's work.
#pragma once

namespace tarvo {

// The whole program; returns (or exits with) the process exit code: 0 for a completed run of
// any mode, 1 for a start-up failure, a failed utility or a server that could not serve.
int Main(int argc, char** argv);

}  // namespace tarvo
