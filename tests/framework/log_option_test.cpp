// The option text of a log target: printing an nv::Log and parsing it back.

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf_error.h"
#include "cf_log_option.h"
#include "test_support.h"

namespace {

// A compact description of a parsed log, in field order, set fields only.
std::string describe(const nv::Log& log)
{
    std::ostringstream text;
    text << nv::Log::LogType_Name(log.type());
    // Presence is tested, not value: "SYSLOG DAEMON" for a bare "syslog" therefore shows that the
    // parser set the default facility itself, since an unset field would leave no trace here.
    if (log.has_facility())
        text << " " << nv::Log::LogFacility_Name(log.facility());
    // A bool streams as 0 or 1, so "show_timestamp=0" means the field was set to false, which
    // differs from a field that was left unset and prints nothing.
    if (log.has_show_timestamp())
        text << " show_timestamp=" << log.show_timestamp();
    if (log.has_path())
        text << " path=" << log.path();
    return text.str();
}

// One case of the parse table. The rows are brace lists, so the order of these members is also the
// order of the columns.
struct parse_row_t {
    const char* name;
    std::vector<std::string> values;
    std::function<void(nv::Log&)> preset; // fields set before parsing
    std::string result;                   // describe() of the result, or the error
    std::string logged;                   // what the parser logged
};

// Stands in for an absent preset: the loop calls preset for each row without a test, and calling
// an empty std::function would throw std::bad_function_call.
void no_preset(nv::Log&) {}

// The text the catch branch below prints: "error ", the category and value of the code, then
// what(), which repeats the code in brackets after the message.
const std::string not_absolute = "error nv.Error:20 Log: Path must be absolute [nv.Error:20]";

TEST(LogOption, ParsesTheLastValue)
{
    // Rows that look alike differ in which rule they meet. "syslog:nosuch" has a word after the
    // colon, so it is still syslog and only logs a warning. "syslog:", "syslog:local-3" and
    // "syslog:a:b" do not fit the syslog form at all, are taken as paths, and fail for want of a
    // leading slash.
    const parse_row_t rows[] = {
        {"syslog in capitals with a facility", {"SYSLOG:local3"}, no_preset, "SYSLOG LOCAL3", ""},
        {"syslog alone", {"syslog"}, no_preset, "SYSLOG DAEMON", ""},
        {"syslog with every facility form", {"Syslog:MAIL"}, no_preset, "SYSLOG MAIL", ""},
        {"syslog user", {"sysLog:user"}, no_preset, "SYSLOG USER", ""},
        {"syslog local7", {"syslog:LOCAL7"}, no_preset, "SYSLOG LOCAL7", ""},
        {"syslog with a colon only", {"syslog:"}, no_preset, not_absolute, ""},
        {"syslog with an unknown facility",
         {"syslog:nosuch"},
         no_preset,
         "SYSLOG DAEMON",
         "write 3 Bad syslog facility value: 'nosuch'"},
        {"unknown facility keeps a set one",
         {"syslog:local9"},
         [](nv::Log& log) { log.set_facility(nv::Log::MAIL); },
         "SYSLOG MAIL",
         "write 3 Bad syslog facility value: 'local9'"},
        {"syslog alone keeps a set facility",
         {"syslog"},
         [](nv::Log& log) { log.set_facility(nv::Log::LOCAL1); },
         "SYSLOG LOCAL1",
         ""},
        {"syslog keeps an earlier path",
         {"syslog:user"},
         [](nv::Log& log) { log.set_path("/old.log"); },
         "SYSLOG USER path=/old.log",
         ""},
        {"syslog with a non-word facility", {"syslog:local-3"}, no_preset, not_absolute, ""},
        {"syslog with two colons", {"syslog:a:b"}, no_preset, not_absolute, ""},
        {"stderr", {"stderr"}, no_preset, "STDERR show_timestamp=0", ""},
        {"stderr with time stamps in capitals", {"STDERR:SHOWTIMESTAMP"}, no_preset, "STDERR show_timestamp=1", ""},
        {"stderr with time stamps as printed", {"Stderr:ShowTimestamp"}, no_preset, "STDERR show_timestamp=1", ""},
        {"stderr with another word", {"stderr:other"}, no_preset, "STDERR show_timestamp=0", ""},
        {"stderr alone clears time stamps",
         {"stderr"},
         [](nv::Log& log) { log.set_show_timestamp(true); },
         "STDERR show_timestamp=0",
         ""},
        {"stderr with a colon only", {"stderr:"}, no_preset, not_absolute, ""},
        {"auto in capitals", {"AUTO"}, no_preset, "AUTO", ""},
        {"auto with more letters", {"autox"}, no_preset, not_absolute, ""},
        {"auto with a colon", {"auto:x"}, no_preset, not_absolute, ""},
        {"absolute path", {"/var/log/nivra-session.log"}, no_preset, "FILE path=/var/log/nivra-session.log", ""},
        {"root directory", {"/"}, no_preset, "FILE path=/", ""},
        {"path keeps an earlier facility",
         {"/x.log"},
         [](nv::Log& log) { log.set_facility(nv::Log::USER); },
         "FILE USER path=/x.log",
         ""},
        {"relative path", {"logs/session.log"}, no_preset, not_absolute, ""},
        {"empty value", {""}, no_preset, not_absolute, ""},
        {"bytes above 127", {"sys\xc3\xa9log:\xff"}, no_preset, not_absolute, ""},
        {"facility with bytes above 127", {"syslog:local\xe9"}, no_preset, not_absolute, ""},
        {"two values: the second counts", {"stderr", "/tmp/second.log"}, no_preset, "FILE path=/tmp/second.log", ""},
        {"a bad first value is ignored", {"relative", "auto"}, no_preset, "AUTO", ""},
        {"no value", {}, no_preset, "error nv.Error:68 Invalid option value [nv.Error:68]", ""},
    };
    for (const auto& row : rows) {
        // In a child: the parser logs, and the log is process-wide.
        const auto child = run_child([&] {
            // Held here as well as by the log, so that the recorded calls can be read after
            // parsing.
            auto log = std::make_shared<capture_log_t>();
            cf_set_log(log);
            nv::Log parsed;
            // The preset runs first, so a row shows which fields the parser overwrites and which
            // it leaves: "stderr" resets the time stamp flag, while "/x.log" keeps a facility set
            // earlier.
            row.preset(parsed);
            try {
                cf_parse_log_option(parsed, row.values);
                std::cout << describe(parsed) << "\n";
            } catch (const boost::system::system_error& e) {
                // The exception is turned into text inside the child, so an expected error still
                // ends with status 0 and is compared like a normal result.
                std::cout << "error " << e.code().category().name() << ":" << e.code().value() << " " << e.what()
                          << "\n";
            }
            for (const auto& call : log->calls()) {
                // The capture also records an "open" entry, which is no message of the parser and
                // would otherwise appear in each row's output.
                if (call != "open")
                    std::cout << call << "\n";
            }
            return 0;
        });
        EXPECT_EQ(child.status, 0) << row.name << ": " << child.err;
        // The comparison is exact, so a record the row does not expect fails it too. For
        // "syslog:nosuch" the whole output is "SYSLOG DAEMON", a newline, the "write 3 ..." line
        // and a newline.
        EXPECT_EQ(child.out, row.result + "\n" + (row.logged.empty() ? "" : row.logged + "\n")) << row.name;
    }
}

TEST(LogOption, PrintsEachTypeAndParsesBack)
{
    const struct {
        const char* name;
        std::function<void(nv::Log&)> fill;
        // A vector because the parser takes a list of values; the printed option can be handed
        // straight back to it.
        std::vector<std::string> text;
    } rows[] = {
        {"syslog local0",
         [](nv::Log& log) {
             log.set_type(nv::Log::SYSLOG);
             log.set_facility(nv::Log::LOCAL0);
         },
         {"Syslog:Local0"}},
        {"syslog without a facility prints the default",
         [](nv::Log& log) { log.set_type(nv::Log::SYSLOG); },
         {"Syslog:Daemon"}},
        {"syslog mail, the ident left out",
         [](nv::Log& log) {
             log.set_type(nv::Log::SYSLOG);
             log.set_facility(nv::Log::MAIL);
             // The ident has no place in the option text, so it is lost on the way back and is not
             // among the fields compared below.
             log.set_ident("nivra");
         },
         {"Syslog:Mail"}},
        {"file",
         [](nv::Log& log) {
             log.set_type(nv::Log::FILE);
             log.set_path("/var/log/nivra.log");
         },
         {"/var/log/nivra.log"}},
        {"stderr", [](nv::Log& log) { log.set_type(nv::Log::STDERR); }, {"Stderr"}},
        {"stderr with time stamps",
         [](nv::Log& log) {
             log.set_type(nv::Log::STDERR);
             log.set_show_timestamp(true);
         },
         {"Stderr:ShowTimestamp"}},
        {"auto", [](nv::Log& log) { log.set_type(nv::Log::AUTO); }, {"Auto"}},
    };
    for (const auto& row : rows) {
        nv::Log log;
        row.fill(log);
        EXPECT_EQ(cf_log_option_text(log), row.text) << row.name;

        // A fresh message, so that a field the parser failed to set cannot be hidden by a value
        // from the source.
        nv::Log parsed;
        cf_parse_log_option(parsed, cf_log_option_text(log));
        EXPECT_EQ(parsed.type(), log.type()) << row.name;
        // The getters return the default for an unset field. A syslog log without a facility thus
        // equals its parsed copy, in which "Syslog:Daemon" has set the facility; comparing
        // presence as well would tell the two apart.
        EXPECT_EQ(parsed.facility(), log.facility()) << row.name;
        EXPECT_EQ(parsed.show_timestamp(), log.show_timestamp()) << row.name;
        EXPECT_EQ(parsed.path(), log.path()) << row.name;
    }
}

} // namespace
