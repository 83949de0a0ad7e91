/*
 * Delivers log records to syslog, to a descriptor or to stderr, and builds the target that an
 * nv::Log describes. cf_make_log settles the line callbacks, then picks the class. Descriptor and
 * stderr lines are composed first and written under the log mutex by write_line, while syslog
 * records pass an optional gate. The openlog state is one for the whole process, so a syslog
 * target's ident and facility take effect at open(), not when it is made.
 */
#include "cf_log_targets.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>

#include "cf_error.h"

namespace {

// The syslog target whose openlog is in force: only it may closelog, so a
// replaced target that dies late cannot undo its successor's openlog.
std::atomic<const cf_syslog_log_t*> syslog_owner{nullptr};

int syslog_priority(int level)
{
    switch (level) {
    case cf_debug: return LOG_DEBUG;
    case cf_info: return LOG_INFO;
    case cf_notice: return LOG_NOTICE;
    case cf_warning: return LOG_WARNING;
    // cf_error and any level not listed go out as errors, so an unexpected level is not played
    // down.
    default: return LOG_ERR;
    }
}

int syslog_facility(const nv::Log& log)
{
    switch (log.facility()) {
    case nv::Log::USER: return LOG_USER;
    case nv::Log::MAIL: return LOG_MAIL;
    case nv::Log::LOCAL0: return LOG_LOCAL0;
    case nv::Log::LOCAL1: return LOG_LOCAL1;
    case nv::Log::LOCAL2: return LOG_LOCAL2;
    case nv::Log::LOCAL3: return LOG_LOCAL3;
    case nv::Log::LOCAL4: return LOG_LOCAL4;
    case nv::Log::LOCAL5: return LOG_LOCAL5;
    case nv::Log::LOCAL6: return LOG_LOCAL6;
    case nv::Log::LOCAL7: return LOG_LOCAL7;
    default: return LOG_DAEMON;
    }
}

// Lines are built whole before the mutex is taken, so it is held only for
// the write. On stderr, which a session process's master reads, a marked
// record carries the mark before it, in the same write: a writer outside
// the mutex (the terminate handler, the out-of-memory note, a child before
// it executes) cannot part the mark from its line.
void write_line(int fd, std::string line)
{
    // The test is on the descriptor number, so a time-stamped target made over stderr is marked
    // just as the console one is.
    if (fd == STDERR_FILENO && cf_log_marked())
        line.insert(line.begin(), cf_log_mark_byte);
    std::lock_guard<std::mutex> lock(cf_log_mutex());
    cf_write_all(fd, line.data(), line.size());
}

// Null until a gate is set, and then every record is admitted. Atomic, so it may be set while
// other threads write.
std::atomic<cf_syslog_gate_t> syslog_gate{nullptr};

} // namespace

std::string cf_log_time_stamp()
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        throw std::runtime_error("could not convert calendar time to local time");
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0: 126 and 11 give "2026-Dec". The month comes from
    // the table, so the locale cannot change it.
    std::snprintf(stamp, sizeof stamp, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900, months[local.tm_mon],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

cf_syslog_log_t::cf_syslog_log_t(const char* ident_text, int facility_code, cf_line_callback_t on_line,
                                 cf_line_callback_t on_ext_line)
    : cf_log_t(std::move(on_line), std::move(on_ext_line)), ident(ident_text ? ident_text : ""), facility(facility_code)
{}

cf_syslog_log_t::~cf_syslog_log_t()
{
    // Under the log's mutex, which cf_set_log holds around open(): a newer
    // target cannot openlog between the test and the closelog.
    std::lock_guard<std::mutex> lock(cf_log_mutex());
    // The exchange needs a variable for the expected value, and overwrites it when another target
    // is the owner.
    const cf_syslog_log_t* self = this;
    if (syslog_owner.compare_exchange_strong(self, nullptr))
        closelog();
}

void cf_syslog_log_t::open()
{
    // openlog keeps the previous ident when given none, and that one may
    // belong to a target that is already gone.
    if (ident.empty())
        closelog();
    // openlog keeps the pointer, not a copy, so `ident` must not change while this target is in
    // force. After the closelog above, a null ident makes glibc fall back on the program's name.
    openlog(ident.empty() ? nullptr : ident.c_str(), LOG_PID, facility);
    syslog_owner = this;
}

void cf_set_syslog_gate(cf_syslog_gate_t gate) { syslog_gate = gate; }

namespace {

bool syslog_admits(const std::string& text)
{
    // Read once, so that the pointer tested is the one called even if the gate is replaced in
    // between.
    const cf_syslog_gate_t gate = syslog_gate;
    return !gate || gate(cf_log_marked(), text.size());
}

} // namespace

void cf_syslog_log_t::write(int level, const std::string& text)
{
    // The text is an argument of "%s" because a percent sign in a format would be read as a
    // conversion.
    if (syslog_admits(text))
        syslog(syslog_priority(level), "%s", text.c_str());
}

void cf_syslog_log_t::write_ext(const std::string& tag, int number, const std::string& text)
{
    // Composed before the gate is asked, so that the gate weighs the bytes really written, tag and
    // number included. A relayed record has no level of its own and goes out as an error.
    const std::string relayed = cf_format_relayed_text(tag, number, text);
    if (syslog_admits(relayed))
        syslog(LOG_ERR, "%s", relayed.c_str());
}

// Passes by the gate and uses a fixed text, so that no string has to be built when memory has run
// out.
void cf_syslog_log_t::out_of_memory() { syslog(LOG_ERR, "Error: Not enough memory"); }

cf_file_log_t::cf_file_log_t(int descriptor, bool owns, cf_line_callback_t on_line, cf_line_callback_t on_ext_line)
    : cf_log_t(std::move(on_line), std::move(on_ext_line)), fd(descriptor), owns_fd(owns), pid(getpid())
{}

cf_file_log_t::~cf_file_log_t()
{
    // A target over stderr is made with owns_fd false, so its end leaves stderr open.
    if (owns_fd && fd >= 0)
        ::close(fd);
}

void cf_file_log_t::write(int level, const std::string& text)
{
    std::ostringstream line;
    // Begins like "2026-Dec-13 18:00:24 [412] ". The pid was taken at construction, so a forked
    // child writing through this target still shows its parent's.
    line << cf_log_time_stamp() << " [" << pid << "] " << cf_format_line(level, text) << '\n';
    write_line(fd, line.str());
}

void cf_file_log_t::write_ext(const std::string& tag, int number, const std::string& text)
{
    write_line(fd, cf_log_time_stamp() + " " + cf_format_ext_line(tag, number, text) + "\n");
}

void cf_file_log_t::out_of_memory() { cf_write_out_of_memory(fd); }

cf_console_log_t::cf_console_log_t(cf_line_callback_t on_line, cf_line_callback_t on_ext_line)
    : cf_log_t(std::move(on_line), std::move(on_ext_line))
{}

void cf_console_log_t::write(int level, const std::string& text)
{
    write_line(STDERR_FILENO, cf_format_line(level, text) + "\n");
}

void cf_console_log_t::write_ext(const std::string& tag, int number, const std::string& text)
{
    write_line(STDERR_FILENO, cf_format_relayed_text(tag, number, text) + "\n");
}

void cf_console_log_t::out_of_memory() { cf_write_out_of_memory(STDERR_FILENO); }

cf_line_callback_t make_default_callback()
{
    // The whole value must be a number: "7" gives descriptor 7, while "7 " or an empty value is
    // reported as an error and yields the null callback.
    const char* value = std::getenv("NIVRA_ADD_LOG_PIPE");
    if (!value)
        return cf_null_callback;
    int fd = 0;
    if (!boost::conversion::try_lexical_convert(value, fd)) {
        CF_LOG(cf_error, "Log Factory: Wrong environment variable NIVRA_ADD_LOG_PIPE");
        return cf_null_callback;
    }
    CF_LOG(cf_debug, "Log Factory: Additional log - " << fd);
    return [fd](const std::string& line) { cf_write_line(fd, line); };
}

std::shared_ptr<cf_log_t> cf_make_log(const nv::Log& log, cf_line_callback_t on_line, cf_line_callback_t on_ext_line)
{
    // Noted before the default goes in, since afterwards the stderr case could not tell it from a
    // caller's callback.
    const bool filled_in = !on_line;
    if (filled_in)
        on_line = make_default_callback();
    // Done after the default is in, so a caller who gives neither callback gets the default for
    // both kinds of line.
    if (!on_ext_line)
        on_ext_line = on_line;

    switch (log.type()) {
    case nv::Log::FILE: {
        const char* path = log.path().c_str();
        // O_APPEND puts each write at the current end of the file, even when others write to it
        // too. The mode counts only when the file is created.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            // O_CREAT can be refused on an existing file that may still be written, as Linux does
            // in some sticky directories, so a second try goes without it. The first errno is kept
            // for the report: where creating was denied, the second open would say only that the
            // file does not exist.
            const int first_errno = errno;
            fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0)
                cf_throw_path_errno("Cannot create log", log.path(), first_errno);
        }
        return std::make_shared<cf_file_log_t>(fd, true, std::move(on_line), std::move(on_ext_line));
    }
    case nv::Log::STDERR:
        // A console target keeps a caller's own line callback only.
        if (filled_in)
            on_line = nullptr;
        if (log.show_timestamp())
            return std::make_shared<cf_file_log_t>(STDERR_FILENO, false, std::move(on_line), nullptr);
        return std::make_shared<cf_console_log_t>(std::move(on_line), nullptr);
    case nv::Log::SYSLOG:
        return std::make_shared<cf_syslog_log_t>(log.has_ident() ? log.ident().c_str() : nullptr, syslog_facility(log),
                                                 std::move(on_line), std::move(on_ext_line));
    default: return nullptr;
    }
}

std::shared_ptr<cf_log_t> cf_make_console_log() { return std::make_shared<cf_console_log_t>(nullptr, nullptr); }

int cf_log_level(int value)
{
    // Relies on the nv levels being consecutive and in the same order as the cf ones: 3 gives 2,
    // while 0 and 6 both give cf_error.
    if (value >= nv::LOG_LEVEL_DEBUG && value <= nv::LOG_LEVEL_ERROR)
        return value - nv::LOG_LEVEL_DEBUG;
    return cf_error;
}
