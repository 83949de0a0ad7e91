#include "sn_sqlite_base.h"

#include <boost/filesystem/exception.hpp>
#include <sqlite3.h>

#include "cf_error.h"
#include "sn_sqlite_stmt.h"

namespace {

constexpr int busy_retry_ms = 100;

class sqlite_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int ev) const override { return sqlite3_errstr(ev); }
};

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
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        // Without a handle SQLite could not even allocate one.
        const int code = db ? sqlite3_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw boost::filesystem::filesystem_error("sqlite3_open_v2", path,
                                                  boost::system::error_code(code, sn_sqlite_category()));
    }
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

void sn_sqlite_base_t::busy_wait(const char* call) const
{
    if (interrupt && interrupt->requested())
        cf_throw_system_error(boost::system::error_code(SQLITE_INTERRUPT, sn_sqlite_category()), call);
    sqlite3_sleep(busy_retry_ms);
}

void sn_sqlite_base_t::fail(const char* call) const
{
    cf_throw_system_error(boost::system::error_code(sqlite3_errcode(db), sn_sqlite_category()), call);
}
