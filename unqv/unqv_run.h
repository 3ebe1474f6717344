#pragma once

namespace qv {

// The whole program: arguments, archive, the chosen mode. Returns the exit status.
int runUnqv(int argc, char** argv);

}  // namespace qv
