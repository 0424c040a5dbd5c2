#pragma once
#include <string>
#include <vector>

namespace basekit_detail {

// Runs `program` (a path) with `args` (args[0] included), no shell, standard
// input from /dev/null and standard output and error into `output`. 0 and
// the exit code (128 + signal number for a killed program); a platform
// error when it cannot start, 1460 when it outlives the time-out (killed).
unsigned RunProgram(const std::string& program, std::vector<std::string> args, int timeout_ms, std::string* output,
                    int* exit_code);

}  // namespace basekit_detail
