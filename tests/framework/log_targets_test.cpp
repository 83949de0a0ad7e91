// The log targets and their factory: the file target with its mode, time
// stamps and pid, the two stderr forms, the parent's log pipe and syslog.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>

#include "cf_log_targets.h"
#include "nv_test_dev_log.h"
#include "test_support.h"

namespace {

nv::Log file_log(const std::string& path)
{
    nv::Log log;
    log.set_type(nv::Log::FILE);
    log.set_path(path);
    return log;
}

// With false the field stays unset instead of being set to false, so the plain form is tested as
// what a log without the field gets.
nv::Log stderr_log(bool show_timestamp)
{
    nv::Log log;
    log.set_type(nv::Log::STDERR);
    if (show_timestamp)
        log.set_show_timestamp(true);
    return log;
}

std::string stamp_at(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    // The month name from %b follows the process's locale; stamped() accepts the English short
    // names, which the default "C" locale gives. The text is 20 characters long, well within the
    // buffer.
    std::strftime(text, sizeof text, "%Y-%b-%d %H:%M:%S", &local);
    return text;
}

// True when `line` is `rest` behind a time stamp taken between `before` and
// now, in the form "2026-Dec-13 18:00:24".
::testing::AssertionResult stamped(const std::string& line, const std::string& rest, std::time_t before)
{
    static const std::regex form("[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} "
                                 "[0-9]{2}:[0-9]{2}:[0-9]{2}");
    // A stamp is 4+1+3+1+2 characters of date, a blank and 8 of time: 20 in all. The length test
    // also keeps substr(20) below from throwing on a short line.
    if (line.size() < 20 || !std::regex_match(line.substr(0, 20), form))
        return ::testing::AssertionFailure() << "no time stamp: " << line;
    const std::string stamp = line.substr(0, 20);
    bool in_time = false;
    // The record may have been written in any second since `before`, so each one is tried, both
    // ends included. With before at 100 and now at 102, the stamps of 100, 101 and 102 are all
    // accepted.
    for (std::time_t t = before; t <= std::time(nullptr); ++t)
        in_time = in_time || stamp == stamp_at(t);
    if (!in_time)
        return ::testing::AssertionFailure() << "time stamp is not the local time: " << line;
    // `rest` begins with the blank that follows the stamp, so callers pass " [pid] Warning: ..."
    // and the match is exact to the end of the line.
    if (line.substr(20) != rest)
        return ::testing::AssertionFailure()
               << "after the time stamp: '" << line.substr(20) << "', expected '" << rest << "'";
    return ::testing::AssertionSuccess();
}

// The descriptors of this process that are open on `path`.
std::vector<int> descriptors_on(const std::string& path)
{
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    // The listing also holds "." and "..", which are no links: readlink fails on them with -1 and
    // they drop out at the length test.
    while (dirent* entry = ::readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        // readlink writes no terminating null, so the string is built from the returned length.
        // The kernel reports the resolved absolute name, so `path` must be given in that form to
        // match.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            fds.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return fds;
}

class LogTargets : public ::testing::Test {
protected:
    // A value inherited from the environment of the test run would give the targets an extra line
    // callback. Tests that want the variable set it inside a child, so it does not leak into the
    // next test.
    void SetUp() override { ::unsetenv("NIVRA_ADD_LOG_PIPE"); }
    scratch_dir_t dir;
};

TEST_F(LogTargets, FileTargetAppendsStampedLinesToAPrivateFile)
{
    const std::string path = dir.file("session.log");
    const std::time_t before = std::time(nullptr);
    const auto child = run_child([&] {
        // With no umask in the way, the mode shows exactly as created.
        ::umask(0);
        // The callback arguments are null, so with the variable unset the file is the only place
        // the lines go.
        auto target = cf_make_log(file_log(path), nullptr, nullptr);
        struct stat st {};
        ::stat(path.c_str(), &st);
        // The mask keeps the permission bits and drops the file type. std::dec must be restored,
        // or the count and the pid printed later would come out in octal.
        std::cout << "mode " << std::oct << (st.st_mode & 07777) << std::dec << "\n";
        // Prints one line for each descriptor open on the file, so the check for four output lines
        // below also proves that the target holds just one.
        for (const int fd : descriptors_on(path))
            std::cout << "close-on-exec " << ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) << "\n";
        target->write(cf_warning, "first record");
        target->write_ext("sf", 12, "relayed text");
        target->write(9, "odd level");
        target->out_of_memory();
        // Drops the only reference, which destroys the target and must close its descriptor; the
        // count printed next is then 0.
        target.reset();
        std::cout << "open after release " << descriptors_on(path).size() << "\n";
        std::cout << getpid();
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    const auto out = split_lines(child.out);
    ASSERT_EQ(out.size(), 4u) << child.out;
    EXPECT_EQ(out[0], "mode 600");
    EXPECT_EQ(out[1], "close-on-exec 1");
    EXPECT_EQ(out[2], "open after release 0");

    const auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 4u) << read_file(path);
    // The target was made in the child, so its records carry the child's pid, which is the last
    // line of the output.
    const std::string pid = " [" + out[3] + "] ";
    EXPECT_TRUE(stamped(lines[0], pid + "Warning: first record", before));
    // A relayed line names its origin, "sf-12", in the place of the pid and has no level word.
    EXPECT_TRUE(stamped(lines[1], " [sf-12] relayed text", before));
    EXPECT_TRUE(stamped(lines[2], pid + "Unknown: odd level", before));
    // The out-of-memory note has neither time stamp nor pid, so it is compared as it stands.
    EXPECT_EQ(lines[3], "Error: Not enough memory");

    // An existing log is appended to, never truncated, and keeps its mode.
    ::chmod(path.c_str(), 0640);
    {
        // Made in the test's own process this time, so the new line must carry this pid. The block
        // ends the target's life before the file is read.
        auto target = cf_make_log(file_log(path), nullptr, nullptr);
        target->write(cf_info, "appended");
    }
    const auto more = split_lines(read_file(path));
    ASSERT_EQ(more.size(), 5u);
    EXPECT_TRUE(stamped(more[4], " [" + std::to_string(getpid()) + "] Info: appended", before));
    struct stat st {};
    ::stat(path.c_str(), &st);
    // 0640 differs from the 0600 a new file gets, so this fails if opening an existing log were to
    // set the mode again.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LogTargets, FileTargetStampsTheMakersPid)
{
    const std::string path = dir.file("pid.log");
    const std::time_t before = std::time(nullptr);
    // Made before the fork, so the child writes with the parent's pid.
    auto target = cf_make_log(file_log(path), nullptr, nullptr);
    const auto child = run_child([&] {
        target->write(cf_notice, "from the child");
        return 0;
    });
    ASSERT_EQ(child.status, 0);
    const auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    // getpid() is the parent's here, although the record was written by the child: the pid is
    // taken when the target is made, not at each write.
    EXPECT_TRUE(stamped(lines[0], " [" + std::to_string(getpid()) + "] Notice: from the child", before));
}

TEST_F(LogTargets, HeldRecordsAreStampedAtTheReplay)
{
    const std::string path = dir.file("replay.log");
    const std::time_t before = std::time(nullptr);
    const auto child = run_child([&] {
        // No log has been set in this process yet, so this record and the next are held until
        // cf_set_log below replays them into the new file target.
        cf_log(cf_warning, "held warning");
        cf_log_ext("sf", 3, "held relayed");
        cf_set_log(cf_make_log(file_log(path), nullptr, nullptr));
        cf_log_ext("sf", 4, "live relayed");
        std::cout << getpid();
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    const std::string pid = " [" + child.out + "] ";
    const auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 3u) << read_file(path);
    EXPECT_TRUE(stamped(lines[0], pid + "Warning: held warning", before));
    // Held relayed lines were Error records; live ones keep their own form.
    EXPECT_TRUE(stamped(lines[1], pid + "Error: sf-3: held relayed", before));
    EXPECT_TRUE(stamped(lines[2], " [sf-4] live relayed", before));
}

TEST_F(LogTargets, FileThatCannotBeOpenedReportsTheFirstError)
{
    // Opening with creation does not make missing parent directories, hence ENOENT; a directory
    // cannot be opened for writing, hence EISDIR.
    const struct {
        const char* name;
        std::string path;
        int err;
    } rows[] = {
        {"missing directory", dir.file("missing/session.log"), ENOENT},
        {"a directory", dir.path(), EISDIR},
    };
    for (const auto& row : rows) {
        try {
            cf_make_log(file_log(row.path), nullptr, nullptr);
            ADD_FAILURE() << row.name << ": no exception";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), row.err) << row.name;
            EXPECT_EQ(e.path1().string(), row.path) << row.name;
            // Searching backwards from position 0 can only match at the start, so this is a test
            // for the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot create log: ", 0), 0u) << e.what();
        }
    }
}

// When the creating open is refused and the plain one is not (a file of
// another owner in a sticky world-writable directory, with
// fs.protected_regular on), the target is made on the plain descriptor.
TEST_F(LogTargets, FileTargetFallsBackToOpeningWithoutCreating)
{
    // An empty result, as on a kernel without this setting, is treated like "0": the refusal this
    // test needs would not occur, so it is skipped.
    const std::string setting = read_file_or_empty("/proc/sys/fs/protected_regular");
    if (setting.empty() || setting[0] == '0')
        GTEST_SKIP() << "fs.protected_regular is off: a creating open of an existing file cannot fail here";
    ::chmod(dir.path().c_str(), 01777);
    const std::string path = dir.file("other.log");
    write_file(path, "");
    // The kernel refuses the creating open only when the file's owner is neither the caller nor
    // the owner of the directory, so the id must differ from both. Giving a file away needs
    // privileges; without them the test fails here.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    ::chmod(path.c_str(), 0666);
    auto target = cf_make_log(file_log(path), nullptr, nullptr);
    ASSERT_TRUE(target);
    target->write(cf_error, "through the plain open");
    EXPECT_NE(read_file(path).find("Error: through the plain open"), std::string::npos);
}

TEST_F(LogTargets, StderrTargets)
{
    const std::time_t before = std::time(nullptr);
    const auto child = run_child([] {
        auto plain = cf_make_log(stderr_log(false), nullptr, nullptr);
        plain->write(cf_warning, "plain record");
        plain->write_ext("sf", 3, "plain relayed");
        plain->out_of_memory();
        auto console = cf_make_console_log();
        console->write(cf_info, "console record");
        auto stamped_log = cf_make_log(stderr_log(true), nullptr, nullptr);
        stamped_log->write(cf_notice, "stamped record");
        stamped_log->write_ext("pr", 8, "stamped relayed");
        // Both targets are destroyed before the direct write to std::cerr, which would be lost if
        // either had closed the descriptor they share.
        stamped_log.reset();
        plain.reset();
        // Neither target closed descriptor 2.
        std::cerr << "still open" << std::endl;
        std::cout << getpid();
        return 0;
    });
    ASSERT_EQ(child.status, 0);
    const auto lines = split_lines(child.err);
    // Three lines from the plain target, one from the console log, two from the stamped one and
    // the direct line.
    ASSERT_EQ(lines.size(), 7u) << child.err;
    EXPECT_EQ(lines[0], "Warning: plain record");
    // Without time stamps a relayed line reads "sf-3: text"; with them its origin stands in
    // brackets, as in lines[5].
    EXPECT_EQ(lines[1], "sf-3: plain relayed");
    EXPECT_EQ(lines[2], "Error: Not enough memory");
    EXPECT_EQ(lines[3], "Info: console record");
    EXPECT_TRUE(stamped(lines[4], " [" + child.out + "] Notice: stamped record", before));
    EXPECT_TRUE(stamped(lines[5], " [pr-8] stamped relayed", before));
    EXPECT_EQ(lines[6], "still open");
}

// A marked record carries the mark byte before it on stderr, which a
// session's master reads, and nowhere else: not in a log file.
TEST_F(LogTargets, MarkedRecordsCarryTheMarkOnStderrAlone)
{
    const std::string path = dir.file("marks.log");
    const auto child = run_child([&] {
        auto plain = cf_make_log(stderr_log(false), nullptr, nullptr);
        auto stamped_log = cf_make_log(stderr_log(true), nullptr, nullptr);
        auto file = cf_make_log(file_log(path), nullptr, nullptr);
        // The mark holds from here to the end of the scope and is not tied to a target: the three
        // made before it was declared are already affected.
        const cf_log_mark_t mark;
        plain->write(cf_warning, "plain record");
        plain->write_ext("sf", 3, "plain relayed");
        stamped_log->write(cf_notice, "stamped record");
        file->write(cf_notice, "file record");
        {
            // An inner object with false suspends the outer mark for its own scope, so the record
            // written there goes out without the byte.
            const cf_log_mark_t unmarked(false);
            plain->write(cf_info, "unmarked");
        }
        return 0;
    });
    ASSERT_EQ(child.status, 0);
    const auto lines = split_lines(child.err);
    ASSERT_EQ(lines.size(), 4u) << child.err;
    // A hex escape takes in as many hex digits as follow it. It ends here because "W" is none, and
    // below because "s" is none; a text that begins with a digit or a letter from a to f would
    // need a split literal.
    EXPECT_EQ(lines[0], "\x1eWarning: plain record");
    EXPECT_EQ(lines[1], "\x1esf-3: plain relayed");
    // The mark comes before the time stamp, so the next character is the "2" of the year. The
    // string is put together from the constant because "\x1e2" would be read as a single escape.
    EXPECT_EQ(lines[2].substr(0, 2), std::string(1, cf_log_mark_byte) + "2") << lines[2];
    EXPECT_EQ(lines[3], "Info: unmarked");
    const std::string written = read_file(path);
    EXPECT_NE(written.find("] Notice: file record\n"), std::string::npos) << written;
    EXPECT_EQ(written.find(cf_log_mark_byte), std::string::npos) << written;
}

TEST_F(LogTargets, FactoryTypesAndLevels)
{
    nv::Log automatic;
    automatic.set_type(nv::Log::AUTO);
    // AUTO names no target of its own: the factory returns null, and a caller must be ready for
    // that.
    EXPECT_EQ(cf_make_log(automatic, nullptr, nullptr), nullptr);

    // The last three rows are values outside the enumeration, on both sides of it; they count as
    // errors.
    const struct {
        int value;
        int level;
    } levels[] = {{nv::LOG_LEVEL_DEBUG, 0},
                  {nv::LOG_LEVEL_INFO, 1},
                  {nv::LOG_LEVEL_NOTICE, 2},
                  {nv::LOG_LEVEL_WARNING, 3},
                  {nv::LOG_LEVEL_ERROR, 4},
                  {0, 4},
                  {6, 4},
                  {-1, 4}};
    for (const auto& row : levels)
        EXPECT_EQ(cf_log_level(row.value), row.level) << row.value;
}

// NIVRA_ADD_LOG_PIPE names the descriptor on which a parent collects the
// lines of its child. "{fd}" in a value stands for a real pipe's descriptor.
struct pipe_row_t {
    const char* name;
    const char* value; // null: the variable is unset
    nv::Log::LogType type;
    int threshold;
    // True passes a callback to the factory; false passes an empty one, which is what makes the
    // factory look at the variable.
    bool own_callback;
    std::string err;  // what the child's stderr shows
    std::string pipe; // what reaches the pipe
};

// Replaces the first "{fd}" only and returns a text without one unchanged. With descriptor 7,
// "+{fd}" becomes "+7" and "0x10" stays as it is.
std::string replace_fd(std::string text, int fd)
{
    const auto at = text.find("{fd}");
    if (at != std::string::npos)
        text.replace(at, 4, std::to_string(fd));
    return text;
}

TEST_F(LogTargets, ParentLogPipe)
{
    const std::string wrong = "Error: Log Factory: Wrong environment variable NIVRA_ADD_LOG_PIPE\n";
    const std::string added = "Debug: Log Factory: Additional log - {fd}\n";
    // Written by the factory at Debug level, so it shows only in rows whose threshold is cf_debug;
    // the complaint above is an Error and shows even at cf_error.
    const std::string both = "Notice: to the log\n[sf-9] relayed\n";
    // The accepted values are decimal numbers with an optional sign that fit an int: 2147483648 is
    // one above the largest. In `both` the lines carry no time stamp or pid, though the file
    // target writes them to its own file.
    const pipe_row_t rows[] = {
        {"a descriptor", "{fd}", nv::Log::FILE, cf_debug, false, added, both},
        {"a descriptor with a plus sign", "+{fd}", nv::Log::FILE, cf_debug, false, added, both},
        {"above Debug the choice is silent", "{fd}", nv::Log::FILE, cf_info, false, "", both},
        {"syslog lines reach the pipe too", "{fd}", nv::Log::SYSLOG, cf_debug, false, added, both},
        {"unset", nullptr, nv::Log::FILE, cf_debug, false, "", ""},
        {"empty", "", nv::Log::FILE, cf_debug, false, wrong, ""},
        {"trailing characters", "{fd}x", nv::Log::FILE, cf_debug, false, wrong, ""},
        {"leading blank", " {fd}", nv::Log::FILE, cf_debug, false, wrong, ""},
        {"hexadecimal", "0x10", nv::Log::FILE, cf_debug, false, wrong, ""},
        {"out of range", "2147483648", nv::Log::FILE, cf_debug, false, wrong, ""},
        {"wrong, at Error only", "abc", nv::Log::FILE, cf_error, false, wrong, ""},
        {"negative: accepted, writes fail quietly", "-1", nv::Log::FILE, cf_debug, false,
         "Debug: Log Factory: Additional log - -1\n", ""},
        // A STDERR target never gets the factory's callbacks.
        {"stderr target", "{fd}", nv::Log::STDERR, cf_debug, false, added + "Notice: to the log\nsf-9: relayed\n", ""},
        // A caller's own callback wins; the variable is not even read.
        {"own callback", "{fd}", nv::Log::FILE, cf_debug, true, "", "own: Notice: to the log\nown: [sf-9] relayed\n"},
        {"own callback on stderr: relayed lines are not passed on", "{fd}", nv::Log::STDERR, cf_debug, true,
         "Notice: to the log\nsf-9: relayed\n", "own: Notice: to the log\n"},
    };
    for (const auto& row : rows) {
        int fds[2];
        // Non-blocking, so that the read below returns at once for the rows in which nothing
        // reaches the pipe.
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        const std::string log_path = dir.file("pipe.log");
        const auto child = run_child([&] {
            cf_log_threshold = cf_debug;
            // Must be in place before the factory runs: what the factory reports goes to the log
            // then in force, and this one puts it on the child's stderr, where the row checks it.
            cf_set_log(cf_make_console_log());
            // From here the row's own threshold applies, both to the factory's reports and to the
            // two records sent below.
            cf_log_threshold = row.threshold;
            if (row.value)
                ::setenv("NIVRA_ADD_LOG_PIPE", replace_fd(row.value, fds[1]).c_str(), 1);
            nv::Log log = file_log(log_path);
            log.set_type(row.type);
            log.set_ident("nivra-pipe-test");
            cf_line_callback_t own;
            if (row.own_callback) {
                // The descriptor number is copied into the callback, so it does not depend on the
                // array. The line arrives without a newline, which is added here.
                own = [fd = fds[1]](const std::string& line) {
                    const std::string text = "own: " + line + "\n";
                    cf_write_all(fd, text.data(), text.size());
                };
            }
            cf_set_log(cf_make_log(log, own, nullptr));
            cf_log(cf_notice, "to the log");
            cf_log_ext("sf", 9, "relayed");
            return 0;
        });
        ::close(fds[1]);
        char buffer[4096];
        // The child has finished, so all its output is already in the pipe, and it is far shorter
        // than the buffer: one read gets everything. A result of 0 or -1 counts as no output.
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        ::close(fds[0]);
        EXPECT_EQ(child.status, 0) << row.name << ": " << child.err;
        // Only the number of the closed descriptor is needed, to fill in the "{fd}" of the
        // expected text.
        EXPECT_EQ(child.err, replace_fd(row.err, fds[1])) << row.name;
        EXPECT_EQ(n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "", row.pipe) << row.name;
        ::unlink(log_path.c_str());
    }
}

// Syslog: this machine has no /dev/log, so each child gets a private mount
// namespace with an empty /dev in which a datagram socket at /dev/log
// collects what the target sends.
constexpr int skip_status = nv_test::dev_log_skip_status;
using nv_test::next_datagram;
using nv_test::with_dev_log;

nv::Log syslog_log(const char* ident, int facility)
{
    nv::Log log;
    log.set_type(nv::Log::SYSLOG);
    // Tests the pointer, not the text: null leaves the ident unset, while "" sets it to an empty
    // one. Below, a facility of 0 likewise means unset.
    if (ident)
        log.set_ident(ident);
    if (facility)
        log.set_facility(static_cast<nv::Log::LogFacility>(facility));
    return log;
}

// Runs `body` in a child with the descriptor from which next_datagram reads. The threshold is
// lowered there alone, so that Debug records pass, and the status of with_dev_log becomes the
// child's, by which callers recognise skip_status.
child_result_t syslog_child(const std::function<void(int)>& body)
{
    return run_child([&] {
        cf_log_threshold = cf_debug;
        return with_dev_log(body);
    });
}

TEST_F(LogTargets, SyslogPrioritiesFacilitiesAndIdents)
{
    const auto child = syslog_child([](int fd) {
        const struct {
            const char* name;
            const char* ident;
            int facility;
            int level;
        } rows[] = {
            {"Local3 Warning", "nvtest", nv::Log::LOCAL3, cf_warning},
            {"Daemon Debug", "nvtest", nv::Log::DAEMON, cf_debug},
            {"no facility: Daemon", "nvtest", 0, cf_info},
            {"User Notice", "nvtest", nv::Log::USER, cf_notice},
            {"Mail Error", "nvtest", nv::Log::MAIL, cf_error},
            {"Local0 Info", "nvtest", nv::Log::LOCAL0, cf_info},
            {"Local7 Info", "nvtest", nv::Log::LOCAL7, cf_info},
            {"level outside 0 to 4", "nvtest", nv::Log::LOCAL1, 7},
            {"negative level", "nvtest", nv::Log::LOCAL1, -1},
            {"unset ident", nullptr, nv::Log::USER, cf_warning},
            {"empty ident", "", nv::Log::USER, cf_warning},
        };
        // Each row replaces the log with a new target and reads its datagram before the next
        // record is sent, so the output keeps the order of the rows.
        for (const auto& row : rows) {
            cf_set_log(cf_make_log(syslog_log(row.ident, row.facility), nullptr, nullptr));
            cf_log(row.level, row.name);
            std::cout << next_datagram(fd) << "\n";
        }
        cf_set_log(cf_make_log(syslog_log("nvtest", nv::Log::LOCAL2), nullptr, nullptr));
        cf_log_ext("sf", 31, "relayed");
        std::cout << next_datagram(fd) << "\n";
        cf_log_out_of_memory();
        std::cout << next_datagram(fd) << "\n";
        std::cout << getpid() << "\n";
    });
    if (child.status == skip_status)
        GTEST_SKIP() << "no private /dev/log: " << child.out;
    ASSERT_EQ(child.status, 0) << child.err;
    auto lines = split_lines(child.out);
    // Eleven rows, the relayed line, the out-of-memory note and the pid.
    ASSERT_EQ(lines.size(), 14u) << child.out;
    const std::string pid = "[" + lines.back() + "]: ";
    // The name of the running test program, which the C library uses when no ident is given; it
    // must follow if the executable is renamed.
    const std::string program = "framework_log_test";
    // The number in angle brackets is the facility times 8 plus the severity: Local3 is 19 and a
    // warning 4, so 19 * 8 + 4 = 156. The two levels out of range go out as errors, severity 3:
    // Local1 gives 17 * 8 + 3 = 139.
    const std::vector<std::string> expected = {
        "<156> nvtest" + pid + "Local3 Warning", // LOG_LOCAL3 | LOG_WARNING
        "<31> nvtest" + pid + "Daemon Debug",    // LOG_DAEMON | LOG_DEBUG
        "<30> nvtest" + pid + "no facility: Daemon",
        "<13> nvtest" + pid + "User Notice",
        "<19> nvtest" + pid + "Mail Error",
        "<134> nvtest" + pid + "Local0 Info",
        "<190> nvtest" + pid + "Local7 Info",
        "<139> nvtest" + pid + "level outside 0 to 4",
        "<139> nvtest" + pid + "negative level",
        // Without an ident the system names the program.
        "<12> " + program + pid + "unset ident",
        "<12> " + program + pid + "empty ident",
        "<147> nvtest" + pid + "sf-31: relayed",
        "<147> nvtest" + pid + "Error: Not enough memory",
    };
    lines.pop_back();
    EXPECT_EQ(lines, expected);
}

// Where syslog takes a process's lines, its gate decides on each record,
// told whether it is marked (a session's strangers' line) and the bytes of
// the text syslog gets: one it refuses never goes. No mark reaches syslog.
TEST_F(LogTargets, SyslogAsksItsGateForEveryRecord)
{
    const auto child = syslog_child([](int fd) {
        // Static, so the gate can reach it without a capture. It is filled in the child, whose
        // output is the only way its contents get back to the test.
        static std::vector<std::string> asked;
        cf_set_syslog_gate([](bool marked, size_t bytes) {
            asked.push_back(std::to_string(marked) + " " + std::to_string(bytes));
            // The call is recorded first, so the size already counts the present record. Marked 1
            // and 3 make it odd and are refused, 2 and 4 pass; the unmarked one is the fifth and
            // passes regardless, and the relayed one is the sixth and passes.
            return !marked || asked.size() % 2 == 0;
        });
        cf_set_log(cf_make_log(syslog_log("nvtest", nv::Log::USER), nullptr, nullptr));
        for (int i = 1; i <= 4; ++i) {
            const cf_log_mark_t mark;
            cf_log(cf_warning, "marked " + std::to_string(i));
        }
        cf_log(cf_warning, "unmarked");
        {
            const cf_log_mark_t mark;
            cf_log_ext("sf", 31, "relayed");
        }
        // Without a gate a marked record goes out unasked, so `asked` stays at six entries.
        cf_set_syslog_gate(nullptr);
        {
            const cf_log_mark_t mark;
            cf_log(cf_warning, "marked, no gate");
        }
        // Seven records were sent and the gate refused two of them, which leaves five datagrams to
        // read.
        for (int i = 0; i < 5; ++i)
            std::cout << next_datagram(fd) << "\n";
        for (const auto& call : asked)
            std::cout << call << "\n";
        std::cout << getpid() << "\n";
    });
    if (child.status == skip_status)
        GTEST_SKIP() << "no private /dev/log: " << child.out;
    ASSERT_EQ(child.status, 0) << child.err;
    auto lines = split_lines(child.out);
    ASSERT_EQ(lines.size(), 12u) << child.out;
    const std::string pid = "[" + lines.back() + "]: ";
    // The bytes are those of the message alone, without ident and pid: "marked 1" has 8 and
    // "sf-31: relayed" has 14. The calls are listed after the datagrams, in the order in which the
    // gate was asked.
    EXPECT_EQ(lines, (std::vector<std::string>{"<12> nvtest" + pid + "marked 2", "<12> nvtest" + pid + "marked 4",
                                               "<12> nvtest" + pid + "unmarked", "<11> nvtest" + pid + "sf-31: relayed",
                                               "<12> nvtest" + pid + "marked, no gate", "1 8", "1 8", "1 8", "1 8",
                                               "0 8", "1 14", lines.back()}));
}

// Every line goes out in one write, a marked one with its mark, on stderr
// and on the parent's log pipe alike, and so does the out-of-memory note:
// no writer outside the log's mutex can fall between a mark and its line.
// Descriptors of datagram sockets show each write apart.
TEST_F(LogTargets, EachLineIsOneWriteWithItsMark)
{
    const std::string path = dir.file("one-write.log");
    const auto child = run_child([&] {
        // In both pairs the target writes to end 1 and the test reads from end 0.
        int err[2], pipe[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, err) != 0 || ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pipe) != 0)
            return 1;
        // From here the child's stderr goes into the socket pair, so child.err stays empty and a
        // failed setup can be told only by the status, 1 or 2.
        if (::dup2(err[1], STDERR_FILENO) < 0)
            return 2;
        ::setenv("NIVRA_ADD_LOG_PIPE", std::to_string(pipe[1]).c_str(), 1);
        // Info keeps the factory's Debug note about the additional log out of the writes that are
        // counted.
        cf_log_threshold = cf_info;
        {
            // The file target's line callback is the parent's log pipe.
            cf_set_log(cf_make_log(file_log(path), nullptr, nullptr));
            const cf_log_mark_t mark;
            cf_log(cf_warning, "to the pipe");
            cf_log_ext("sf", 3, "relayed");
        }
        for (const bool stamped : {false, true}) {
            // The variable is still set, but a stderr target does not get the pipe's callback, so
            // the pipe shows only the two lines of the file target.
            cf_set_log(cf_make_log(stderr_log(stamped), nullptr, nullptr));
            const cf_log_mark_t mark;
            cf_log(cf_warning, "to stderr");
            cf_log_ext("sf", 3, "relayed");
        }
        // Outside the scope of any mark, so the note is expected without one; it also has no time
        // stamp, although the stamped target is in force.
        cf_log_out_of_memory();
        cf_flush_log();
        {
            const cf_log_mark_t mark;
            // After the flush a record still reaches stderr in one write with its mark, but in the
            // plain form: the pattern for it has no time stamp, though the last target set was the
            // stamped one.
            cf_log(cf_error, "exiting");
        }
        const auto show = [](const char* name, int fd) {
            char buffer[8192];
            // Each recv returns one write. The child itself still holds the writing end, so a
            // waiting call would hang once the queue is empty; MSG_DONTWAIT ends the loop instead.
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
                std::string write(buffer, static_cast<size_t>(n));
                // Newline and mark are spelled out so that one write prints as one line and a
                // newline in its middle would show. The loop ends because the replacements contain
                // neither byte.
                for (size_t at; (at = write.find_first_of("\n\x1e")) != std::string::npos;)
                    write.replace(at, 1, write[at] == '\n' ? "<newline>" : "<mark>");
                std::cout << name << " " << write << "\n";
            }
        };
        show("pipe", pipe[0]);
        show("stderr", err[0]);
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    const std::string stamp = "[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    // These are regular expressions, hence the escaped brackets; the time and the pid are matched
    // by form only.
    const std::vector<std::string> writes = {
        "pipe <mark>Warning: to the pipe<newline>",
        "pipe <mark>\\[sf-3\\] relayed<newline>",
        "stderr <mark>Warning: to stderr<newline>",
        "stderr <mark>sf-3: relayed<newline>",
        "stderr <mark>" + stamp + "\\[[0-9]+\\] Warning: to stderr<newline>",
        "stderr <mark>" + stamp + "\\[sf-3\\] relayed<newline>",
        "stderr Error: Not enough memory<newline>",
        "stderr <mark>Error: exiting<newline>",
    };
    const auto lines = split_lines(child.out);
    ASSERT_EQ(lines.size(), writes.size()) << child.out;
    // regex_match must cover the whole line, so a write that held two lines, or a mark sent apart
    // from its text, would fail here.
    for (size_t i = 0; i < writes.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(writes[i]))) << lines[i];
}

// A replaced syslog target may die after its successor opened syslog (a
// writer on another thread still holds it): its closelog must not undo the
// successor's openlog.
TEST_F(LogTargets, ReplacedSyslogTargetLeavesItsSuccessorOpen)
{
    const auto child = syslog_child([](int fd) {
        // This extra reference plays the part of the writer that still holds the old target:
        // replacing the log below does not destroy it.
        auto first = cf_make_log(syslog_log("first", nv::Log::LOCAL4), nullptr, nullptr);
        cf_set_log(first);
        cf_log(cf_info, "one");
        std::cout << next_datagram(fd) << "\n";
        cf_set_log(cf_make_log(syslog_log("second", nv::Log::LOCAL5), nullptr, nullptr));
        // Destroys the first target only now, after the second has opened syslog. If that closed
        // syslog, "two" would arrive under the program's name instead of "second".
        first.reset();
        cf_log(cf_info, "two");
        std::cout << next_datagram(fd) << "\n";
        // A file target in its place: the syslog target that was in force
        // closes syslog as it goes.
        cf_set_log(cf_make_console_log());
        ::syslog(LOG_LOCAL6 | LOG_INFO, "%s", "direct");
        std::cout << next_datagram(fd) << "\n";
        std::cout << getpid() << "\n";
    });
    if (child.status == skip_status)
        GTEST_SKIP() << "no private /dev/log: " << child.out;
    ASSERT_EQ(child.status, 0) << child.err;
    const auto lines = split_lines(child.out);
    ASSERT_EQ(lines.size(), 4u) << child.out;
    const std::string pid = "[" + lines[3] + "]: ";
    // Local4 is 20 and Info 6, so 20 * 8 + 6 = 166; Local5 and Local6 give 174 and 182 in the same
    // way.
    EXPECT_EQ(lines[0], "<166> first" + pid + "one");
    EXPECT_EQ(lines[1], "<174> second" + pid + "two");
    // After closelog the system names the program again.
    EXPECT_EQ(lines[2], "<182> framework_log_test" + pid + "direct");
}

} // namespace
