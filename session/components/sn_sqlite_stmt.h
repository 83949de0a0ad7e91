#pragma once
// One prepared statement of a read-only connection. Failures throw
// boost::system::system_error in the "sqlite" category, named after the
// SQLite call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct sqlite3_stmt;
class sn_sqlite_base_t;

class sn_sqlite_stmt_t {
public:
    ~sn_sqlite_stmt_t();
    sn_sqlite_stmt_t(const sn_sqlite_stmt_t&) = delete;
    sn_sqlite_stmt_t& operator=(const sn_sqlite_stmt_t&) = delete;

    // Parameters count from 1.
    void bind_int64(int index, int64_t value);
    // True for a row, false when done; a busy database is waited for.
    bool step();
    // Bindings stay.
    void reset();
    // Steps through the rows while `callback` returns true, then resets.
    // Whatever throws on the way leaves the statement reset.
    void for_each_row(const std::function<bool(sn_sqlite_stmt_t&)>& callback);

    // Columns count from 0.
    bool is_null(int column) const;
    int64_t column_int64(int column) const;
    std::string column_text(int column) const;
    std::string column_blob(int column) const;
    // The bytes of a text or blob value; 0 for any other.
    size_t value_size(int column) const;

private:
    friend class sn_sqlite_base_t;
    sn_sqlite_stmt_t(sqlite3_stmt* statement, std::shared_ptr<sn_sqlite_base_t> connection);

    sqlite3_stmt* stmt;
    // The connection lives as long as any of its statements.
    std::shared_ptr<sn_sqlite_base_t> base;
};
