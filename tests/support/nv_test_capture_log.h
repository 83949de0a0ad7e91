#pragma once
// A log target that records the calls the code under test makes on it, for
// the tests of the log itself and of what opens or feeds one.

#include <mutex>
#include <string>
#include <vector>

#include "cf_log.h"

// A log target that records every call made on it.
class capture_log_t : public cf_log_t {
public:
    explicit capture_log_t(cf_line_callback_t on_line = nullptr, cf_line_callback_t on_ext_line = nullptr)
        : cf_log_t(std::move(on_line), std::move(on_ext_line))
    {}
    void open() override;
    void write(int level, const std::string& text) override;
    void write_ext(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;

    // "open", "write <level> <text>", "ext <tag> <number> <text>", "oom".
    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};
