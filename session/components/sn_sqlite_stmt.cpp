/*
 * Runs one prepared statement: parameters are bound, step() moves from row to row, and the column
 * readers look at the row it stopped on. Busy waits, stop checks and the throwing of errors are
 * left to the connection. The statement shares ownership of that connection, so it stays open
 * until the statement is finalized.
 */
#include "sn_sqlite_stmt.h"

#include <sqlite3.h>

#include "sn_sqlite_base.h"

sn_sqlite_stmt_t::sn_sqlite_stmt_t(sqlite3_stmt* statement, std::shared_ptr<sn_sqlite_base_t> connection)
    : stmt(statement), base(std::move(connection))
{}

// The body runs before the members go, so the connection is still held here.
sn_sqlite_stmt_t::~sn_sqlite_stmt_t() { sqlite3_finalize(stmt); }

void sn_sqlite_stmt_t::bind_int64(int index, int64_t value)
{
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK)
        base->fail("sqlite3_bind_int64");
}

bool sn_sqlite_stmt_t::step()
{
    // Between rows too, so that a stop ends a long walk at once.
    base->check_stop("sqlite3_step");
    int rc = 0;
    // The wait throws once a stop is requested, which ends an otherwise endless retry.
    while ((rc = sqlite3_step(stmt)) == SQLITE_BUSY)
        base->busy_wait("sqlite3_step");
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    base->fail("sqlite3_step");
}

void sn_sqlite_stmt_t::reset()
{
    if (sqlite3_reset(stmt) != SQLITE_OK)
        base->fail("sqlite3_reset");
}

void sn_sqlite_stmt_t::for_each_row(const std::function<bool(sn_sqlite_stmt_t&)>& callback)
{
    try {
        while (step() && callback(*this)) {
        }
        // Reached also when the callback returned false with rows left.
        reset();
    } catch (...) {
        // The next use starts clean; the first failure is the one to report.
        sqlite3_reset(stmt);
        throw;
    }
}

bool sn_sqlite_stmt_t::is_null(int column) const { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }

int64_t sn_sqlite_stmt_t::column_int64(int column) const { return sqlite3_column_int64(stmt, column); }

std::string sn_sqlite_stmt_t::column_text(int column) const
{
    const auto* text = sqlite3_column_text(stmt, column);
    if (!text)
        return {};
    // The size is asked after the text, whose conversion can change it; zero bytes inside are
    // kept.
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string sn_sqlite_stmt_t::column_blob(int column) const
{
    const void* blob = sqlite3_column_blob(stmt, column);
    // SQLite gives a null pointer for an empty blob too; is_null() tells the two apart.
    if (!blob)
        return {};
    return std::string(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

size_t sn_sqlite_stmt_t::value_size(int column) const
{
    const int type = sqlite3_column_type(stmt, column);
    // Checked first because sqlite3_column_bytes would convert a number to text.
    if (type != SQLITE_TEXT && type != SQLITE_BLOB)
        return 0;
    return static_cast<size_t>(sqlite3_column_bytes(stmt, column));
}
