#pragma once

namespace qv {

struct OutputCalls;

// The whole program: arguments, archive, the chosen mode. Returns the exit status.
int runUnqv(int argc, char** argv);

// The same with extracted files put in place through `calls`.
int runUnqv(int argc, char** argv, OutputCalls& calls);

}  // namespace qv
