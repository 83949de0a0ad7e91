// The option text of a log target, both ways. Parsed: any list of values
// gives a log target or one of the two refusals (EC_INVALID_OPTION_VALUE
// for no value, EC_NOT_ABSOLUTE_PATH for anything else), and what it gives
// prints back to a text that parses to the same target. Printed: any log
// record prints without fault, and a known target parses back to itself.
//
// Input: one byte that picks the direction, then for parsing the values,
// separated by newlines, and for printing a serialized nv::Log.

#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "cf_error.h"
#include "cf_log_option.h"
#include "fuzz_support.h"
#include "log.pb.h"

namespace {

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> values;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        values.push_back(text.substr(start, end - start));
    values.push_back(text.substr(start));
    return values;
}

// The fields that the option text names.
bool same_target(const nv::Log& a, const nv::Log& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case nv::Log::SYSLOG: return a.facility() == b.facility();
    case nv::Log::FILE: return a.path() == b.path();
    case nv::Log::STDERR: return a.show_timestamp() == b.show_timestamp();
    default: return true;
    }
}

// Parses `values` into `out`; false when refused, with the refusal checked.
bool parse(const std::vector<std::string>& values, nv::Log& out)
{
    try {
        cf_parse_log_option(out, values);
        return true;
    } catch (const boost::system::system_error& e) {
        const nv::ErrorCode code = values.empty() ? nv::EC_INVALID_OPTION_VALUE : nv::EC_NOT_ABSOLUTE_PATH;
        FUZZ_CHECK(e.code() == nv::make_error_code(code));
        return false;
    }
}

void round_trip(const nv::Log& log)
{
    const std::vector<std::string> text = cf_log_option_text(log);
    FUZZ_CHECK(text.size() <= 1);
    if (text.empty())
        return;
    nv::Log again;
    FUZZ_CHECK(parse(text, again));
    FUZZ_CHECK(same_target(log, again));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        nv::Log log;
        if (!log.ParsePartialFromString(rest))
            return 0;
        const std::vector<std::string> text = cf_log_option_text(log);
        FUZZ_CHECK(text.size() <= 1);
        // A facility outside the enumeration prints as a number, which names
        // no facility; only known targets must come back.
        if (log.type() == nv::Log::SYSLOG && !nv::Log_LogFacility_IsValid(log.facility()))
            return 0;
        if (log.type() == nv::Log::FILE && (log.path().empty() || log.path()[0] != '/'))
            return 0;
        round_trip(log);
        return 0;
    }
    const std::vector<std::string> values = data[0] & 2 ? std::vector<std::string>{} : split_lines(rest);
    nv::Log log;
    if (parse(values, log))
        round_trip(log);
    return 0;
}
