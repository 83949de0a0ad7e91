// The threat reader over a real SQLite file that the target writes from its
// input: the tables `threat` and `history` with any values in their
// columns, NULLs, integers of every size, reals, text and blobs, under the
// Prober's column types or none or numeric ones, read under the default
// limits or under small ones. Each history id asked for must give the
// threat the column mapping and the limits predict, or fail with "Cannot
// parse scanreport" when a history row it keeps holds a report that does
// not parse; nothing else may be thrown, and a failure leaves the reader
// fit for the next id. A threat is either empty or whole, with a DETECT,
// and never beyond the byte limit. The ids of a range are listed as they
// are stored: each once, ascending, as many as asked for.
//
// The model reads each stored cell back through SQLite itself, so that the
// columns' type conversions are SQLite's own, and maps it by the rules.
//
// Input: the shape byte (the schema, and the limits above it); the number
// of threat rows, each a threat id and five cells; the number of history
// rows, each a history id, a threat id (0xff: NULL) and eight cells; then
// history ids to ask for besides every one written. A cell is a type byte
// (NULL, small integer, integer, real, text, blob) and its bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <sqlite3.h>

#include "fuzz_support.h"
#include "scan_report.pb.h"
#include "sn_threat_reader.h"
#include "threat.pb.h"

namespace {

std::string scratch;

std::string db_path() { return scratch + "/threats.db"; }

using fuzz::cursor_t;

// --- Writing the database ---

void check(sqlite3* db, int rc, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::abort();
    }
}

void exec(sqlite3* db, const std::string& sql)
{
    check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), "exec");
}

// Column types of the value columns: none, the Prober's own, numeric ones.
const char* const schemas[][2] = {
    {"CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, owner_uid, owner_user, sha1, sha256)",
     "CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id, event, moment, origin, origin_pid, "
     "error_code, error_what, scanreport, neutralized)"},
    {"CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment INTEGER, owner_uid INTEGER, owner_user TEXT, "
     "sha1 BLOB, sha256 BLOB)",
     "CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, event INTEGER, moment INTEGER, "
     "origin INTEGER, origin_pid INTEGER, error_code INTEGER, error_what TEXT, scanreport BLOB, "
     "neutralized INTEGER)"},
    {"CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment REAL, owner_uid NUMERIC, owner_user REAL, "
     "sha1 NUMERIC, sha256 REAL)",
     "CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id NUMERIC, event REAL, moment NUMERIC, "
     "origin NUMERIC, origin_pid REAL, error_code REAL, error_what NUMERIC, scanreport NUMERIC, "
     "neutralized REAL)"},
};

void bind_cell(sqlite3* db, sqlite3_stmt* stmt, int index, cursor_t& in)
{
    int rc = SQLITE_OK;
    switch (in.byte() % 6) {
    case 0: rc = sqlite3_bind_null(stmt, index); break;
    case 1: rc = sqlite3_bind_int64(stmt, index, static_cast<int8_t>(in.byte())); break;
    case 2: rc = sqlite3_bind_int64(stmt, index, in.number<int64_t>()); break;
    case 3: rc = sqlite3_bind_double(stmt, index, in.number<double>()); break;
    case 4: {
        const std::string text = in.bytes(in.byte());
        rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
    }
    default: {
        const std::string blob = in.bytes(in.byte());
        rc = sqlite3_bind_blob(stmt, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        break;
    }
    }
    check(db, rc, "bind");
}

void insert(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind)
{
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), "prepare");
    bind(stmt);
    check(db, sqlite3_step(stmt), "insert");
    sqlite3_finalize(stmt);
}

// The limits of a shape byte: the default ones for the first three shapes,
// else a few records and a few hundred bytes, which text and blob cells of
// up to 255 bytes reach.
sn_threat_limits_t limits_of(uint8_t shape)
{
    sn_threat_limits_t limits;
    if (const int small = shape / 3) {
        limits.events = 1 + small % 5;
        limits.bytes = 16 * (1 + small / 5);
    }
    return limits;
}

// Writes the tables; returns the history ids written, in order.
std::vector<int64_t> write_db(sqlite3* db, uint8_t shape, cursor_t& in)
{
    exec(db, "PRAGMA journal_mode=MEMORY");
    exec(db, "PRAGMA synchronous=OFF");
    exec(db, "BEGIN");
    const auto& schema = schemas[shape % 3];
    exec(db, schema[0]);
    exec(db, schema[1]);
    for (int rows = in.byte() % 9; rows > 0; --rows) {
        insert(db, "INSERT OR REPLACE INTO threat VALUES (?, ?, ?, ?, ?, ?)", [&](sqlite3_stmt* stmt) {
            check(db, sqlite3_bind_int64(stmt, 1, in.byte() % 8), "bind");
            for (int column = 2; column <= 6; ++column)
                bind_cell(db, stmt, column, in);
        });
    }
    std::vector<int64_t> ids;
    for (int rows = in.byte() % 17; rows > 0; --rows) {
        insert(db, "INSERT OR REPLACE INTO history VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", [&](sqlite3_stmt* stmt) {
            const int64_t id = in.byte();
            ids.push_back(id);
            check(db, sqlite3_bind_int64(stmt, 1, id), "bind");
            const uint8_t threat = in.byte();
            check(db, threat == 0xff ? sqlite3_bind_null(stmt, 2) : sqlite3_bind_int64(stmt, 2, threat % 8), "bind");
            for (int column = 3; column <= 10; ++column)
                bind_cell(db, stmt, column, in);
        });
    }
    exec(db, "COMMIT");
    return ids;
}

// --- The model ---

// One stored cell as the reader's accessors see it, each from its own copy
// of the value so that no conversion changes what another sees.
struct cell_t {
    bool null;
    int64_t integer;
    std::string text;
    std::string blob;
    size_t size;  // of a stored text or blob, else 0
    bool is_blob; // stored as a blob
};

cell_t read_cell(sqlite3_stmt* stmt, int column)
{
    sqlite3_value* stored = sqlite3_column_value(stmt, column);
    auto view = [stored](auto read) {
        std::unique_ptr<sqlite3_value, void (*)(sqlite3_value*)> copy(sqlite3_value_dup(stored), sqlite3_value_free);
        FUZZ_CHECK(copy);
        return read(copy.get());
    };
    cell_t cell;
    const int type = sqlite3_value_type(stored);
    cell.is_blob = type == SQLITE_BLOB;
    cell.size = type == SQLITE_TEXT || type == SQLITE_BLOB
                    ? view([](sqlite3_value* v) { return static_cast<size_t>(sqlite3_value_bytes(v)); })
                    : 0;
    cell.null = view([](sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; });
    cell.integer = view([](sqlite3_value* v) { return sqlite3_value_int64(v); });
    cell.text = view([](sqlite3_value* v) {
        const auto* text = sqlite3_value_text(v);
        return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_value_bytes(v)))
                    : std::string();
    });
    cell.blob = view([](sqlite3_value* v) {
        const void* blob = sqlite3_value_blob(v);
        return blob ? std::string(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_value_bytes(v)))
                    : std::string();
    });
    return cell;
}

using row_t = std::vector<cell_t>;

std::vector<row_t> select_rows(sqlite3* db, const char* sql, int64_t key)
{
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), "prepare");
    check(db, sqlite3_bind_int64(stmt, 1, key), "bind");
    std::vector<row_t> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        row_t row;
        for (int column = 0; column < sqlite3_column_count(stmt); ++column)
            row.push_back(read_cell(stmt, column));
        rows.push_back(std::move(row));
    }
    check(db, rc, "step");
    sqlite3_finalize(stmt);
    return rows;
}

template <class IsValid> bool valid_enum(int64_t value, IsValid is_valid)
{
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max() &&
           is_valid(static_cast<int>(value));
}

const std::string cannot_parse = "Cannot parse scanreport";

// Whether no cell of the row but `except` is beyond the byte limit.
bool fits(const row_t& row, const sn_threat_limits_t& limits, size_t except = SIZE_MAX)
{
    for (size_t column = 0; column < row.size(); ++column) {
        if (column != except && row[column].size > static_cast<size_t>(limits.bytes))
            return false;
    }
    return true;
}

// What an event adds to the threat beyond its own bytes, at most.
constexpr size_t event_field_overhead = 7;

size_t field_size(size_t size) { return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size; }

nv::ErrorCode result_code(int64_t code)
{
    return valid_enum(code, nv::ErrorCode_IsValid) ? static_cast<nv::ErrorCode>(code) : nv::EC_UNEXPECTED_ERROR;
}

// The model of one walk through a threat's history.
struct walk_t {
    explicit walk_t(const sn_threat_limits_t& read_limits) : limits(read_limits) {}

    const sn_threat_limits_t& limits;
    nv::FileThreat threat;
    size_t size = 0;
    bool cut = false;
    bool beyond = false;
    bool detect_kept = false;
    std::optional<int64_t> next = std::numeric_limits<int64_t>::min();
    std::optional<nv::ScanReport> held;
    int held_event = 0;

    bool fits(const nv::FileEvent& event) const
    {
        return size + event.ByteSizeLong() + event_field_overhead <= static_cast<size_t>(limits.bytes);
    }

    void append(nv::FileEvent event)
    {
        size += event.ByteSizeLong() + event_field_overhead;
        *threat.add_history() = std::move(event);
    }

    // A DETECT event: its report waits for the end when it is the first's,
    // else goes; then its error text; the first drops earlier events.
    bool keep_detect(nv::FileEvent event)
    {
        bool holds = false;
        if (event.has_report() && !fits(event)) {
            if (!detect_kept) {
                held = event.report();
                holds = true;
            }
            event.clear_report();
        }
        if (event.has_result() && event.result().has_what() && !fits(event))
            event.mutable_result()->clear_what();
        if (!fits(event) && detect_kept) {
            cut = true;
            return false;
        }
        while (!fits(event) && threat.history_size() > 0) {
            size -= threat.history(threat.history_size() - 1).ByteSizeLong() + event_field_overhead;
            threat.mutable_history()->RemoveLast();
            cut = true;
        }
        if (!fits(event)) {
            beyond = true;
            return false;
        }
        if (holds)
            held_event = threat.history_size();
        detect_kept = true;
        append(std::move(event));
        return true;
    }

    // The held report in the room left: whole, else without its log lines
    // and with its items cut from the last, else not at all.
    void put_back()
    {
        const size_t room = static_cast<size_t>(limits.bytes) - size;
        nv::ScanReport report = *held;
        if (field_size(report.ByteSizeLong()) > room) {
            report.clear_log();
            while (report.item_size() > 0 && field_size(report.ByteSizeLong()) > room)
                report.mutable_item()->RemoveLast();
            if (field_size(report.ByteSizeLong()) > room)
                return;
        }
        size += field_size(report.ByteSizeLong());
        *threat.mutable_history(held_event)->mutable_report() = std::move(report);
    }
};

// The threat of one history id as the mapping rules and the limits make
// it, or the text of the failure they end in.
std::string expected(sqlite3* db, int64_t history_id, const sn_threat_limits_t& limits)
{
    const auto link = select_rows(db, "SELECT threat_id FROM history WHERE history_id = ?", history_id);
    nv::FileThreat empty;
    if (link.empty() || link[0][0].null)
        return empty.SerializePartialAsString();
    const auto found =
        select_rows(db, "SELECT moment, owner_uid, owner_user, sha1, sha256, threat_id FROM threat WHERE threat_id = ?",
                    link[0][0].integer);
    if (found.empty())
        return empty.SerializePartialAsString();
    const row_t& t = found[0];
    if (!fits(t, limits))
        return empty.SerializePartialAsString();
    walk_t walk(limits);
    nv::FileThreat& threat = walk.threat;
    threat.set_detection_time(static_cast<uint64_t>(t[0].integer));
    if (!t[1].null)
        threat.set_uid(static_cast<uint32_t>(t[1].integer));
    if (!t[2].null)
        threat.set_owner(t[2].text);
    if (!t[3].null)
        threat.set_sha1(t[3].blob);
    if (!t[4].null)
        threat.set_sha256(t[4].blob);
    walk.size = threat.ByteSizeLong();

    int rows = 0;
    for (const row_t& h : select_rows(db,
                                      "SELECT event, moment, origin, origin_pid, error_code, error_what, scanreport, "
                                      "neutralized, history_id FROM history WHERE threat_id = ? ORDER BY history_id",
                                      t[5].integer)) {
        // A blob report beyond the byte limit is left out of a DETECT event
        // and ends the walk at any other; any other value beyond it ends
        // the walk.
        const bool report_beyond = h[6].is_blob && h[6].size > static_cast<size_t>(limits.bytes);
        if (++rows > limits.events || !fits(h, limits, report_beyond ? 6 : SIZE_MAX)) {
            walk.cut = true;
            break;
        }
        walk.next = h[8].integer == std::numeric_limits<int64_t>::max() ? std::nullopt
                                                                        : std::optional<int64_t>(h[8].integer + 1);
        if (!valid_enum(h[0].integer, nv::FileEvent_ThreatEvent_IsValid) ||
            !valid_enum(h[2].integer, nv::Application_IsValid))
            continue;
        nv::FileEvent event;
        event.set_event(static_cast<nv::FileEvent::ThreatEvent>(h[0].integer));
        event.set_event_time(static_cast<uint64_t>(h[1].integer));
        event.set_origin(static_cast<nv::Application>(h[2].integer));
        event.set_origin_pid(static_cast<uint32_t>(h[3].integer));
        if (!h[4].null) {
            event.mutable_result()->set_code(result_code(h[4].integer));
            if (!h[5].null)
                event.mutable_result()->set_what(h[5].text);
        }
        if (!h[6].null && !report_beyond && !event.mutable_report()->ParseFromString(h[6].blob))
            return cannot_parse;
        if (!h[7].null)
            event.set_neutralized(h[7].integer != 0);
        if (event.event() == nv::FileEvent::DETECT) {
            if (!walk.keep_detect(std::move(event)))
                break;
            continue;
        }
        if (report_beyond || !walk.fits(event)) {
            walk.cut = true;
            break;
        }
        walk.append(std::move(event));
    }
    // Where the walk ended before a detection, the first DETECT record from
    // there on, read without its error text and report.
    if (walk.cut && !walk.detect_kept && !walk.beyond && walk.next) {
        int candidates = 0;
        for (const row_t& h : select_rows(db,
                                          "SELECT event, moment, origin, origin_pid, error_code, typeof(error_what), "
                                          "typeof(scanreport), neutralized, history_id FROM history "
                                          "WHERE threat_id = ? ORDER BY history_id",
                                          t[5].integer)) {
            if (h[8].integer < *walk.next || h[0].integer != 1)
                continue;
            if (++candidates > limits.events || !fits(h, limits))
                break;
            if (!valid_enum(h[2].integer, nv::Application_IsValid))
                continue;
            nv::FileEvent event;
            event.set_event(nv::FileEvent::DETECT);
            event.set_event_time(static_cast<uint64_t>(h[1].integer));
            event.set_origin(static_cast<nv::Application>(h[2].integer));
            event.set_origin_pid(static_cast<uint32_t>(h[3].integer));
            if (!h[4].null)
                event.mutable_result()->set_code(result_code(h[4].integer));
            if (!h[7].null)
                event.set_neutralized(h[7].integer != 0);
            walk.keep_detect(std::move(event));
            break;
        }
    }
    if (walk.beyond)
        return empty.SerializePartialAsString();
    if (walk.held)
        walk.put_back();
    if (!walk.detect_kept)
        return empty.SerializePartialAsString();
    return threat.SerializePartialAsString();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    // Every run writes a database: memory, where there is some.
    scratch = fuzz::scratch_dir("threat-reader-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    boost::filesystem::remove(db_path());
    cursor_t in(data, size);
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
    const uint8_t shape = in.byte();
    const sn_threat_limits_t limits = limits_of(shape);
    std::vector<int64_t> ids = write_db(db, shape, in);
    const std::set<int64_t> stored(ids.begin(), ids.end());
    for (int extra = 0; extra < 8 && !in.empty(); ++extra)
        ids.push_back(static_cast<int8_t>(in.byte()));

    std::vector<std::string> want;
    for (const int64_t id : ids)
        want.push_back(expected(db, id, limits));
    sqlite3_close_v2(db);

    sn_threat_reader_t reader(db_path(), {}, limits);
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string got;
        try {
            const nv::FileThreat threat = reader.get_threat(ids[i]);
            FUZZ_CHECK(threat.ByteSizeLong() == 0 || threat.IsInitialized());
            FUZZ_CHECK(threat.ByteSizeLong() <= static_cast<size_t>(limits.bytes));
            got = threat.SerializePartialAsString();
        } catch (const boost::system::system_error& e) {
            std::fprintf(stderr, "history id %lld: %s\n", static_cast<long long>(ids[i]), e.what());
            FUZZ_CHECK(!"a database error on a sound database");
        } catch (const std::runtime_error& e) {
            got = e.what();
            FUZZ_CHECK(got == cannot_parse);
        }
        FUZZ_CHECK(got == want[i]);
    }

    // Ranges between the ids asked for, each listed up to a count of 1 to 4.
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
        const int64_t first = std::min(ids[i], ids[i + 1]);
        const int64_t last = std::max(ids[i], ids[i + 1]);
        const size_t count = 1 + i % 4;
        std::vector<int64_t> listed;
        for (auto id = stored.lower_bound(first); id != stored.end() && *id <= last && listed.size() < count; ++id)
            listed.push_back(*id);
        FUZZ_CHECK(reader.history_ids(first, last, count) == listed);
    }
    return 0;
}
