#pragma once
// The option text of a log target: "Syslog:<facility>", "Stderr",
// "Stderr:ShowTimestamp", "Auto" or an absolute path.

#include <string>
#include <vector>

#include "log.pb.h"

std::vector<std::string> cf_log_option_text(const nv::Log& log);

// Parses the last of `values` into `out`, leaving fields the form does not
// name as they were. Throws a system error of the "nv.Error" category:
// EC_INVALID_OPTION_VALUE without values, EC_NOT_ABSOLUTE_PATH ("Log") for
// anything that is neither a known form nor an absolute path.
void cf_parse_log_option(nv::Log& out, const std::vector<std::string>& values);
