#pragma once
// A log target for tests: it keeps every line the code logs, as
// "<Level>: <text>", and echoes it on stderr, so that a forked child shows it
// in its captured output. Installed on first use of any of these, with the
// threshold at Debug.

#include <string>
#include <vector>

namespace nv_test {

// The lines logged since the last clear or take.
std::vector<std::string> log_lines();
void clear_log_lines();
// The lines logged since the last clear or take, and clears them.
std::vector<std::string> take_log_lines();
// Of the lines logged since the last clear or take, those written while a
// mark was in force (cf_log_mark_t).
std::vector<std::string> marked_log_lines();

} // namespace nv_test
