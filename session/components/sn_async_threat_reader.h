#pragma once
// The threat reader on a worker thread of its own, the program's only second
// thread, so that database reads and their waits on a busy database never
// hold up the session's event loop. Results come back as handlers posted to
// that loop; callbacks are called and released there only.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "threat.pb.h"

class sn_sqlite_interrupt_t;
class sn_threat_reader_t;

class sn_async_threat_reader_t {
public:
    using threat_callback_t = std::function<void(nv::FileThreat)>;
    using error_callback_t = std::function<void(std::exception_ptr)>;

    // Starts the worker, which opens the database, and returns at once. When
    // the database cannot be opened, `on_error` is called on `main_loop` and
    // reads are never answered.
    sn_async_threat_reader_t(boost::asio::io_context& main_loop, const boost::filesystem::path& db_path,
                             error_callback_t on_error);
    // Ends a read in progress, busy waits included, and joins the worker;
    // reads still queued are dropped.
    ~sn_async_threat_reader_t();
    sn_async_threat_reader_t(const sn_async_threat_reader_t&) = delete;
    sn_async_threat_reader_t& operator=(const sn_async_threat_reader_t&) = delete;

    // Reads are served one at a time, in the order asked. `callback` runs on
    // the main loop with a complete threat, or never: not for a record that
    // the reader skips or cannot read (logged with its history id).
    void get_threat(int64_t history_id, threat_callback_t callback);

private:
    void run(const std::string& path, error_callback_t on_error);
    void read(int64_t history_id, threat_callback_t callback);
    // Hands `callback` back to the main loop to be released there.
    template <class Callback> void release_on_main(Callback callback);

    boost::asio::io_context& main_loop;
    boost::asio::io_context own_loop;
    std::shared_ptr<sn_sqlite_interrupt_t> interrupt;
    // Created, used and destroyed on the worker only.
    std::unique_ptr<sn_threat_reader_t> reader;
    std::thread worker;
};
