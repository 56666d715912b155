#pragma once

#include <optional>

namespace nelk {

// "--help" (also "-h") and "--version", alone on the command line, are answered on standard
// output before anything else runs: no program folder is touched and no display is needed.
// The result is the exit code, or nothing when the command line is another one.
std::optional<int> answerInfoOption(int argc, const char* const* argv);

}  // namespace nelk
