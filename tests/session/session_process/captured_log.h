#pragma once
// A log target for the session-process tests: it keeps every line the code
// logs and echoes it on stderr, so that a forked child shows it in its
// captured output. Installed on first use, with the threshold at Debug.

#include <string>
#include <vector>

namespace nv_test {

// The lines logged since the last call, as "<Level>: <text>".
std::vector<std::string> take_log_lines();

} // namespace nv_test
