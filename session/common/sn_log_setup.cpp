#include "sn_log_setup.h"

#include <cstdlib>
#include <mutex>

#include <boost/lexical_cast.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_log_targets.h"
#include "cf_proto_utils.h"

namespace {

std::mutex& pipe_mutex()
{
    static std::mutex mutex;
    return mutex;
}

void write_line_to_pipe(const std::string& line) { write_add_log_pipe({{line.data(), line.size()}, {"\n", 1}}); }

// Derives the log of a child: syslog keeps the facility under a new ident;
// every other target becomes plain stderr, which the parent reads.
nv::Log derive_log(const nv::Log& own, const std::string& ident)
{
    nv::Log log;
    if (own.type() == nv::Log::SYSLOG) {
        log.set_type(nv::Log::SYSLOG);
        log.set_facility(own.facility());
        log.set_ident(ident);
    } else {
        log.set_type(nv::Log::STDERR);
        log.set_show_timestamp(false);
    }
    return log;
}

} // namespace

int get_add_log_pipe()
{
    static const int fd = [] {
        const char* value = std::getenv("NIVRA_ADD_LOG_PIPE");
        int parsed = -1;
        if (!value || !boost::conversion::try_lexical_convert(value, parsed))
            return -1;
        return parsed;
    }();
    return fd;
}

void write_add_log_pipe(const std::vector<sn_byte_range_t>& ranges)
{
    const int fd = get_add_log_pipe();
    if (fd < 0)
        return;
    std::string line;
    for (const auto& range : ranges)
        line.append(range.data, range.size);
    std::lock_guard<std::mutex> lock(pipe_mutex());
    cf_write_all(fd, line.data(), line.size());
}

void setup_log(nv::LogLevel level, const nv::Log& log)
{
    try {
        cf_log_threshold = cf_log_level(level);
        const cf_line_callback_t on_line = log.type() == nv::Log::STDERR ? cf_null_callback : write_line_to_pipe;
        auto target = cf_make_log(log, on_line, nullptr);
        if (target) {
            cf_set_log(target);
            return;
        }
        // A type the factory makes no target for (Auto): rather than run
        // without a log, fall back to the default syslog target.
        cf_set_log(cf_make_log(nv::Log(), on_line, nullptr));
        CF_LOG(cf_warning,
               "Log type " << cf_enum_to_string<nv::Log_LogType>(log.type()) << " gives no log target, using Syslog");
    } catch (const std::exception& e) {
        CF_LOG(cf_error, cf_exception_text(e));
        throw nv::EC_BAD_CONFIG;
    }
}

nv::Log make_fork_log(const nv::Log& own) { return derive_log(own, own.ident() + " F"); }

nv::Log make_component_log(const nv::Log& own, const std::string& ident) { return derive_log(own, ident); }
