#pragma once
// A read-only SQLite connection. A busy database is waited for in steps of
// 100 ms; another thread may end those waits, and a running statement, so
// that the thread that owns the connection can be joined at once. What one
// read may cost can be bounded: the size of a value and SQLite's own work.

#include <atomic>
#include <cstdint>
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
    // SQLite's virtual-machine steps between two looks at the work limit and
    // the stop request.
    static constexpr int steps_per_check = 1000;

    // Opens `path` read-only, never creating it, and only when what it
    // names, links followed, is a regular file; throws
    // boost::filesystem::filesystem_error "sqlite3_open_v2".
    static std::shared_ptr<sn_sqlite_base_t> open(const std::string& path,
                                                  std::shared_ptr<sn_sqlite_interrupt_t> interrupt = {});
    ~sn_sqlite_base_t();
    sn_sqlite_base_t(const sn_sqlite_base_t&) = delete;
    sn_sqlite_base_t& operator=(const sn_sqlite_base_t&) = delete;

    // Throws boost::system::system_error "sqlite3_prepare_v2".
    std::shared_ptr<sn_sqlite_stmt_t> prepare(const std::string& sql);

    // The largest string or blob the connection reads, SQL text included: a
    // step that meets a larger one fails with SQLITE_TOOBIG where SQLite
    // would allocate for it, so that a huge value is never loaded.
    void limit_value_size(int bytes);
    // Starts a new count of SQLite's work: once `steps` virtual-machine steps
    // have run from here, the running statement fails with SQLITE_INTERRUPT,
    // named "<call>: work limit reached". Zero: no limit.
    void limit_work(uint64_t steps);

private:
    friend class sn_sqlite_stmt_t;
    sn_sqlite_base_t(const std::string& path, std::shared_ptr<sn_sqlite_interrupt_t> interrupt);

    static int progress(void* self);

    // SQLITE_INTERRUPT named `call` once a stop was requested.
    void check_stop(const char* call) const;
    // One wait before a busy call is retried, or the stop.
    void busy_wait(const char* call) const;
    // The connection's last error, named `call`.
    [[noreturn]] void fail(const char* call) const;

    sqlite3* db = nullptr;
    std::string path;
    std::shared_ptr<sn_sqlite_interrupt_t> interrupt;
    // Checks of the progress handler left before the work limit; the limit
    // was reached when it ran out.
    uint64_t checks_left = 0;
    bool work_limited = false;
    bool work_limit_reached = false;
};
