/*
 * Turns each call on the log into one text entry and appends it to a list. One mutex guards the
 * list, so entries from several threads stay whole and in one order, and the reader gets a copy
 * taken under that lock.
 */
#include "nv_test_capture_log.h"

void capture_log_t::open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("open");
}

void capture_log_t::write(int level, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("write " + std::to_string(level) + " " + text);
}

void capture_log_t::write_ext(const std::string& tag, int number, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("ext " + tag + " " + std::to_string(number) + " " + text);
}

void capture_log_t::out_of_memory()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("oom");
}

std::vector<std::string> capture_log_t::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}
