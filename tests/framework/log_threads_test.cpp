// Logging from two threads while a third replaces the target over and over:
// no record may be lost or torn, and no target may be freed under a writer.
// CI also runs this program under ThreadSanitizer.

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "cf_log_targets.h"
#include "test_support.h"

namespace {

// Sends descriptor 2 to a file for the life of the object.
class stderr_to_file_t {
public:
    // The old descriptor 2 is duplicated first, since dup2 closes it when it puts the file in its
    // place. O_APPEND makes each write land at the file's current end, which keeps lines from two
    // writers from overwriting each other. Once descriptor 2 refers to the file, fd itself is no
    // longer needed.
    explicit stderr_to_file_t(const std::string& path)
    {
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~stderr_to_file_t()
    {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved_ descriptor a second time.
    stderr_to_file_t(const stderr_to_file_t&) = delete;
    stderr_to_file_t& operator=(const stderr_to_file_t&) = delete;

private:
    int saved_;
};

nv::Log make_log(nv::Log::LogType type)
{
    nv::Log log;
    log.set_type(type);
    return log;
}

TEST(LogThreads, WritersSurviveTargetsReplacedUnderThem)
{
    // Two writers make 6000 records, and each relays a line at every tenth, 300 apiece and 600
    // together.
    constexpr int records_per_writer = 3000;
    constexpr int min_replacements = 200;

    ::unsetenv("NIVRA_ADD_LOG_PIPE");
    scratch_dir_t dir;
    const std::string log_path = dir.file("threads.log");
    const std::string err_path = dir.file("stderr");

    // The callbacks capture these counters by reference and run on the writers' threads, hence the
    // atomics.
    std::atomic<long> lines_seen{0};
    std::atomic<long> ext_lines_seen{0};
    const cf_line_callback_t count_line = [&](const std::string&) { ++lines_seen; };
    const cf_line_callback_t count_ext_line = [&](const std::string&) { ++ext_lines_seen; };

    nv::Log file = make_log(nv::Log::FILE);
    file.set_path(log_path);
    nv::Log plain_stderr = make_log(nv::Log::STDERR);
    nv::Log stamped_stderr = make_log(nv::Log::STDERR);
    stamped_stderr.set_show_timestamp(true);
    nv::Log syslog_named = make_log(nv::Log::SYSLOG);
    syslog_named.set_ident("nivra-threads");
    syslog_named.set_facility(nv::Log::LOCAL2);
    nv::Log syslog_unnamed = make_log(nv::Log::SYSLOG);
    const nv::Log* cycle[] = {&file, &plain_stderr, &syslog_named, &stamped_stderr, &syslog_unnamed};

    long ext_sent = 0;
    int replacements = 0;
    {
        stderr_to_file_t redirect(err_path);
        // Writers use levels 0 to 4, and the count below expects all 6000 records, so the
        // threshold must let each of those levels through.
        cf_log_threshold = cf_debug;
        cf_set_log(cf_make_log(file, count_line, count_ext_line));

        std::atomic<int> writers_done{0};
        std::atomic<long> ext_records{0};
        auto writer = [&](int id) {
            for (int i = 0; i < records_per_writer; ++i) {
                CF_LOG(i % 5, "writer " << id << " record " << i);
                if (i % 10 == 0) {
                    cf_log_ext("wr", id, "relayed " + std::to_string(i));
                    ++ext_records;
                }
            }
            ++writers_done;
        };
        std::thread first(writer, 1);
        std::thread second(writer, 2);
        // Replacing goes on until both writers have finished and 200 targets have been installed,
        // so neither a fast writer nor a slow one shortens the overlap. At 200 replacements each
        // of the five targets has been installed 40 times.
        while (writers_done < 2 || replacements < min_replacements) {
            const nv::Log& next = *cycle[replacements % (sizeof cycle / sizeof cycle[0])];
            cf_set_log(cf_make_log(next, count_line, count_ext_line));
            EXPECT_TRUE(cf_log_installed());
            ++replacements;
        }
        // writers_done rises just before a writer returns, so the threads may still be running
        // here; joining them also makes the final ext_records value complete.
        first.join();
        second.join();
        ext_sent = ext_records;
        // This target has no callbacks, so logging after this test does not reach its local
        // counters.
        cf_set_log(cf_make_log(plain_stderr, nullptr, nullptr));
    }

    // Every record went through exactly one target, which passed it to its
    // line callback; relayed lines too, except through stderr targets,
    // which get no relayed-line callback.
    EXPECT_EQ(lines_seen, 2L * records_per_writer);
    EXPECT_LE(ext_lines_seen, ext_sent);
    EXPECT_GE(replacements, min_replacements);

    // No line is torn or interleaved with another.
    const std::string stamp = "[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    const std::regex record("(" + stamp +
                            "\\[[0-9]+\\] )?(Debug|Info|Notice|Warning|Error): writer [12] record [0-9]+");
    const std::regex relayed(stamp + "\\[wr-[12]\\] relayed [0-9]+|wr-[12]: relayed [0-9]+");
    long lines_written = 0;
    for (const auto& path : {log_path, err_path}) {
        const std::string contents = read_file(path);
        // A sanitizer report written to descriptor 2 ends up in err_path, where nobody would see
        // it, so the whole file goes into the failure message.
        if (contents.find("ThreadSanitizer") != std::string::npos)
            FAIL() << contents;
        for (const auto& line : split_lines(contents)) {
            ++lines_written;
            EXPECT_TRUE(std::regex_match(line, record) || std::regex_match(line, relayed)) << path << ": " << line;
        }
    }
    // Without this, two empty files would pass the loop above with nothing checked.
    EXPECT_GT(lines_written, 0);
}

} // namespace
