/*
 * Installs, on first use, a log target that formats each line, copies it to standard error and
 * keeps it for tests to read. Each access function goes through target(), so whichever is called
 * first, even clear_log_lines, starts the capture; lines logged earlier are not kept.
 */
#include "nv_test_log.h"

#include <memory>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "cf_log.h"

namespace nv_test {

namespace {

class captured_log_t : public cf_log_t {
public:
    captured_log_t() : cf_log_t(nullptr, nullptr) {}
    void open() override {}
    void write(int level, const std::string& text) override
    {
        const std::string line = cf_format_line(level, text);
        const std::string out = line + "\n";
        cf_write_all(STDERR_FILENO, out.data(), out.size());
        // Taken after the output, so threads do not wait on standard error; the order there may
        // differ from the order kept.
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        if (cf_log_marked())
            marked.push_back(line);
    }
    void write_ext(const std::string& tag, int number, const std::string& text) override
    {
        // Passing through write() puts these lines in the same lists, at notice level.
        write(cf_notice, cf_format_ext_line(tag, number, text));
    }
    void out_of_memory() override { write(cf_error, "Not enough memory"); }

    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> marked;
};

captured_log_t& target()
{
    // Initialised once even when threads arrive together. The static owns a share of the log, so
    // the reference returned stays valid if another log is installed.
    static const std::shared_ptr<captured_log_t> installed = [] {
        auto made = std::make_shared<captured_log_t>();
        cf_log_threshold = cf_debug;
        cf_set_log(made);
        return made;
    }();
    return *installed;
}

} // namespace

std::vector<std::string> log_lines()
{
    auto& log = target();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.lines;
}

void clear_log_lines() { take_log_lines(); }

std::vector<std::string> take_log_lines()
{
    auto& log = target();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Both lists are emptied but one is returned, so marked lines must be read before this call.
    log.marked.clear();
    return std::exchange(log.lines, {});
}

std::vector<std::string> marked_log_lines()
{
    auto& log = target();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.marked;
}

} // namespace nv_test
