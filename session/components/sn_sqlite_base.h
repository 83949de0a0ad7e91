#pragma once
// A read-only SQLite connection. A busy database is waited for in steps of
// 100 ms; another thread may end those waits, and a running statement, so
// that the thread that owns the connection can be joined at once.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_category.hpp>

struct sqlite3;
class sn_sqlite_stmt_t;

// SQLite's result codes: category "sqlite", messages from sqlite3_errstr.
const boost::system::error_category& sn_sqlite_category();

// The stop request for the connections of one thread. Once requested, every
// busy wait and the running statement end with SQLITE_INTERRUPT.
class sn_sqlite_interrupt_t {
public:
    // Any thread.
    void request();
    bool requested() const { return stop.load(); }

private:
    friend class sn_sqlite_base_t;
    void attach(sqlite3* db);
    void detach(sqlite3* db);

    std::atomic<bool> stop{false};
    // Held while the connection is interrupted, so that it is not closed
    // under sqlite3_interrupt.
    std::mutex mutex;
    sqlite3* connection = nullptr;
};

class sn_sqlite_base_t : public std::enable_shared_from_this<sn_sqlite_base_t> {
public:
    // Opens `path` read-only, never creating it; throws
    // boost::filesystem::filesystem_error "sqlite3_open_v2".
    static std::shared_ptr<sn_sqlite_base_t> open(const std::string& path,
                                                  std::shared_ptr<sn_sqlite_interrupt_t> interrupt = {});
    ~sn_sqlite_base_t();
    sn_sqlite_base_t(const sn_sqlite_base_t&) = delete;
    sn_sqlite_base_t& operator=(const sn_sqlite_base_t&) = delete;

    // Throws boost::system::system_error "sqlite3_prepare_v2".
    std::shared_ptr<sn_sqlite_stmt_t> prepare(const std::string& sql);

private:
    friend class sn_sqlite_stmt_t;
    sn_sqlite_base_t(const std::string& path, std::shared_ptr<sn_sqlite_interrupt_t> interrupt);

    // One wait before a busy call is retried; SQLITE_INTERRUPT named
    // `call` once a stop was requested.
    void busy_wait(const char* call) const;
    // The connection's last error, named `call`.
    [[noreturn]] void fail(const char* call) const;

    sqlite3* db = nullptr;
    std::string path;
    std::shared_ptr<sn_sqlite_interrupt_t> interrupt;
};
