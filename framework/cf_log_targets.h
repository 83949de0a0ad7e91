#pragma once
// Log targets (syslog, a descriptor with time-stamped lines, the console)
// and the factory that makes one from an nv::Log.

#include <cstddef>
#include <memory>
#include <string>

#include "cf_log.h"
#include "log.pb.h"

// Asked before a syslog target writes a record, with whether it is marked
// and the bytes of its text: false leaves it out (and the gate counts it).
// Where no master reads a process's lines, as in syslog, the process itself
// must keep strangers' lines within a bound.
using cf_syslog_gate_t = bool (*)(bool marked, size_t bytes);
void cf_set_syslog_gate(cf_syslog_gate_t gate);

class cf_syslog_log_t : public cf_log_t {
public:
    cf_syslog_log_t(const char* ident, int facility, cf_line_callback_t on_line, cf_line_callback_t on_ext_line);
    ~cf_syslog_log_t() override;
    void open() override;
    void write(int level, const std::string& text) override;
    void write_ext(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;

private:
    std::string ident;
    int facility;
};

// Writes time-stamped lines, with the maker's pid, to a descriptor.
class cf_file_log_t : public cf_log_t {
public:
    cf_file_log_t(int fd, bool owns_fd, cf_line_callback_t on_line, cf_line_callback_t on_ext_line);
    ~cf_file_log_t() override;
    void open() override {}
    void write(int level, const std::string& text) override;
    void write_ext(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;

private:
    int fd;
    bool owns_fd;
    int pid;
};

// Plain lines on stderr.
class cf_console_log_t : public cf_log_t {
public:
    cf_console_log_t(cf_line_callback_t on_line, cf_line_callback_t on_ext_line);
    void open() override {}
    void write(int level, const std::string& text) override;
    void write_ext(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;
};

// The target for `log`; empty for AUTO and for unknown types. Throws a
// filesystem error "Cannot create log" when a log file cannot be opened.
std::shared_ptr<cf_log_t> cf_make_log(const nv::Log& log, cf_line_callback_t on_line, cf_line_callback_t on_ext_line);
std::shared_ptr<cf_log_t> cf_make_console_log();
// The factory's default line callback: the descriptor in NIVRA_ADD_LOG_PIPE.
cf_line_callback_t make_default_callback();

// nv::LogLevel (1..5) to a log level (0..4); anything else is Error.
int cf_log_level(int value);

// "2026-Dec-13 18:00:24" in local time.
std::string cf_log_time_stamp();
