#include "sn_sqlite_base.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>
#include <sqlite3.h>

#include "cf_error.h"
#include "cf_scoped_fd.h"
#include "sn_sqlite_stmt.h"

namespace {

constexpr int busy_retry_ms = 100;

class sqlite_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int ev) const override { return sqlite3_errstr(ev); }
};

[[noreturn]] void open_failed(const std::string& what, const std::string& path, int code)
{
    throw boost::filesystem::filesystem_error(what, path, boost::system::error_code(code, sn_sqlite_category()));
}

// SQLite's own open of a FIFO or a device could block for good, out of
// reach of an interrupt and a stop request: the path goes on to SQLite only
// when what it names, links followed as SQLite follows them, is a regular
// file. It is looked at through an O_PATH descriptor, which opens nothing:
// opening a device can have effects of its own, and opening a FIFO releases
// a writer that waits for a reader. Should the path be swapped in between,
// the reader's owner still waits for its worker only so long.
void check_regular_file(const std::string& path)
{
    const cf_scoped_fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd)
        open_failed("sqlite3_open_v2", path, SQLITE_CANTOPEN);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        open_failed("sqlite3_open_v2: not a regular file", path, SQLITE_CANTOPEN);
}

} // namespace

const boost::system::error_category& sn_sqlite_category()
{
    static const sqlite_category_t category;
    return category;
}

void sn_sqlite_interrupt_t::request()
{
    stop = true;
    std::lock_guard<std::mutex> lock(mutex);
    if (connection)
        sqlite3_interrupt(connection);
}

void sn_sqlite_interrupt_t::attach(sqlite3* db)
{
    std::lock_guard<std::mutex> lock(mutex);
    connection = db;
}

void sn_sqlite_interrupt_t::detach(sqlite3* db)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (connection == db)
        connection = nullptr;
}

std::shared_ptr<sn_sqlite_base_t> sn_sqlite_base_t::open(const std::string& path,
                                                         std::shared_ptr<sn_sqlite_interrupt_t> interrupt)
{
    return std::shared_ptr<sn_sqlite_base_t>(new sn_sqlite_base_t(path, std::move(interrupt)));
}

sn_sqlite_base_t::sn_sqlite_base_t(const std::string& db_path, std::shared_ptr<sn_sqlite_interrupt_t> stop)
    : path(db_path), interrupt(std::move(stop))
{
    check_regular_file(path);
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        // Without a handle SQLite could not even allocate one.
        const int code = db ? sqlite3_errcode(db) : rc;
        sqlite3_close_v2(db);
        open_failed("sqlite3_open_v2", path, code);
    }
    // Also a stop requested while no statement ran, which sqlite3_interrupt
    // misses, ends the next one at its first check.
    sqlite3_progress_handler(db, steps_per_check, &sn_sqlite_base_t::progress, this);
    if (interrupt)
        interrupt->attach(db);
}

sn_sqlite_base_t::~sn_sqlite_base_t()
{
    if (interrupt)
        interrupt->detach(db);
    sqlite3_close_v2(db);
}

std::shared_ptr<sn_sqlite_stmt_t> sn_sqlite_base_t::prepare(const std::string& sql)
{
    sqlite3_stmt* raw = nullptr;
    int rc = 0;
    while ((rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr)) == SQLITE_BUSY)
        busy_wait("sqlite3_prepare_v2");
    if (rc != SQLITE_OK)
        fail("sqlite3_prepare_v2");
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    std::shared_ptr<sn_sqlite_stmt_t> result(new sn_sqlite_stmt_t(statement.get(), shared_from_this()));
    statement.release();
    return result;
}

void sn_sqlite_base_t::limit_value_size(int bytes) { sqlite3_limit(db, SQLITE_LIMIT_LENGTH, bytes); }

void sn_sqlite_base_t::limit_work(uint64_t steps)
{
    work_limited = steps != 0;
    checks_left = steps / steps_per_check;
    work_limit_reached = false;
}

int sn_sqlite_base_t::progress(void* self)
{
    auto& base = *static_cast<sn_sqlite_base_t*>(self);
    if (base.interrupt && base.interrupt->requested())
        return 1;
    if (!base.work_limited)
        return 0;
    if (base.checks_left == 0) {
        base.work_limit_reached = true;
        return 1;
    }
    --base.checks_left;
    return 0;
}

void sn_sqlite_base_t::check_stop(const char* call) const
{
    if (interrupt && interrupt->requested())
        cf_throw_system_error(boost::system::error_code(SQLITE_INTERRUPT, sn_sqlite_category()), call);
}

void sn_sqlite_base_t::busy_wait(const char* call) const
{
    check_stop(call);
    sqlite3_sleep(busy_retry_ms);
}

void sn_sqlite_base_t::fail(const char* call) const
{
    const int code = sqlite3_errcode(db);
    std::string what = call;
    if (code == SQLITE_INTERRUPT && work_limit_reached)
        what += ": work limit reached";
    cf_throw_system_error(boost::system::error_code(code, sn_sqlite_category()), what);
}
