#include "sn_threat_reader.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/system/system_error.hpp>
#include <sqlite3.h>

#include "cf_log.h"
#include "sn_sqlite_base.h"
#include "sn_sqlite_stmt.h"

namespace {

const char* const threat_query = "SELECT t.moment, t.owner_uid, t.owner_user, t.sha1, t.sha256, t.threat_id "
                                 "FROM threat t, history h WHERE h.history_id = ? AND t.threat_id = h.threat_id";
const char* const history_query = "SELECT event, moment, origin, origin_pid, error_code, error_what, scanreport, "
                                  "neutralized FROM history WHERE threat_id = ? ORDER BY history_id";
const char* const ids_query =
    "SELECT history_id FROM history WHERE history_id BETWEEN ? AND ? ORDER BY history_id LIMIT ?";

// What an event adds to the threat's encoding beyond its own bytes, at
// most: the field's tag and the event's length.
constexpr size_t event_field_overhead = 2 + 5;
// SQLite's length limit holds for the text of the schema and of the
// queries too: never below what those need, and the byte limit itself is
// checked here.
constexpr int min_length_limit = 64 * 1024;
constexpr int threat_columns = 6;
constexpr int history_columns = 8;

// SQLite's refusal of a value beyond the connection's length limit.
bool too_big(const boost::system::system_error& e)
{
    return e.code() == boost::system::error_code(SQLITE_TOOBIG, sn_sqlite_category());
}

// A stored number is an enumeration value only when it fits the enum's int:
// 2^32 + 1 must not pass as 1.
template <class IsValid> bool valid_enum(int64_t value, IsValid is_valid)
{
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max() &&
           is_valid(static_cast<int>(value));
}

} // namespace

sn_threat_reader_t::sn_threat_reader_t(const std::string& path, std::shared_ptr<sn_sqlite_interrupt_t> interrupt,
                                       const sn_threat_limits_t& read_limits)
    : limits(read_limits), db(sn_sqlite_base_t::open(path, std::move(interrupt)))
{
    db->limit_value_size(std::max(limits.bytes, min_length_limit));
    threat_stmt = db->prepare(threat_query);
    history_stmt = db->prepare(history_query);
    ids_stmt = db->prepare(ids_query);
}

nv::FileThreat sn_threat_reader_t::get_threat(int64_t history_id)
{
    nv::FileThreat threat;
    db->limit_work(limits.work);
    threat_stmt->bind_int64(1, history_id);
    try {
        threat_stmt->for_each_row([&](sn_sqlite_stmt_t& row) { return threat_row(row, threat, history_id); });
    } catch (const boost::system::system_error& e) {
        if (!too_big(e))
            throw;
        skip_threat(threat, history_id);
    }
    return threat;
}

std::vector<int64_t> sn_threat_reader_t::history_ids(int64_t first, int64_t last, size_t count)
{
    std::vector<int64_t> ids;
    if (count == 0)
        return ids;
    db->limit_work(limits.work);
    ids_stmt->bind_int64(1, first);
    ids_stmt->bind_int64(2, last);
    ids_stmt->bind_int64(3, static_cast<int64_t>(std::min<size_t>(count, std::numeric_limits<int64_t>::max())));
    ids_stmt->for_each_row([&](sn_sqlite_stmt_t& row) {
        // A view may give an id twice or out of order: each id once,
        // ascending, is what the caller counts on.
        const int64_t id = row.column_int64(0);
        if (id >= first && id <= last && (ids.empty() || id > ids.back()))
            ids.push_back(id);
        return true;
    });
    return ids;
}

bool sn_threat_reader_t::fits(const sn_sqlite_stmt_t& row, int columns) const
{
    for (int column = 0; column < columns; ++column) {
        if (row.value_size(column) > static_cast<size_t>(limits.bytes))
            return false;
    }
    return true;
}

void sn_threat_reader_t::skip_threat(nv::FileThreat& threat, int64_t history_id)
{
    CF_LOG(cf_warning, "Skip threat beyond the limits: history_id=" << history_id);
    threat.Clear();
}

bool sn_threat_reader_t::threat_row(sn_sqlite_stmt_t& row, nv::FileThreat& threat, int64_t history_id)
{
    // SQLite refuses to load a value beyond the limit only where it must
    // allocate for it: the sizes decide here, whatever SQLite held before.
    if (!fits(row, threat_columns)) {
        skip_threat(threat, history_id);
        return false;
    }
    threat.set_detection_time(static_cast<uint64_t>(row.column_int64(0)));
    if (!row.is_null(1))
        threat.set_uid(static_cast<uint32_t>(row.column_int64(1)));
    if (!row.is_null(2))
        threat.set_owner(row.column_text(2));
    if (!row.is_null(3))
        threat.set_sha1(row.column_blob(3));
    if (!row.is_null(4))
        threat.set_sha256(row.column_blob(4));
    const int64_t threat_id = row.column_int64(5);

    bool detect_seen = false;
    bool cut = false;
    int rows = 0;
    size_t size = threat.ByteSizeLong();
    history_stmt->bind_int64(1, threat_id);
    try {
        history_stmt->for_each_row([&](sn_sqlite_stmt_t& event) {
            cut = ++rows > limits.events || !fits(event, history_columns) ||
                  !history_row(event, threat, detect_seen, size);
            return !cut;
        });
    } catch (const boost::system::system_error& e) {
        // A value beyond the byte limit, which SQLite did not load, is where
        // the history ends too.
        if (!too_big(e))
            throw;
        cut = true;
    }
    // What was read goes on: the detection is what matters, and a history
    // that long is no real one.
    if (cut)
        CF_LOG(cf_warning, "Skip threat history beyond the limits: threat_id=" << threat_id);
    if (!detect_seen) {
        CF_LOG(cf_warning, "Skip threat without DETECT event: threat_id=" << threat_id);
        threat.Clear();
    }
    return false;
}

bool sn_threat_reader_t::history_row(sn_sqlite_stmt_t& row, nv::FileThreat& threat, bool& detect_seen, size_t& size)
{
    const int64_t event_value = row.column_int64(0);
    if (!valid_enum(event_value, nv::FileEvent_ThreatEvent_IsValid)) {
        CF_LOG(cf_warning, "Skip history record with unknown event value: " << event_value);
        return true;
    }
    const int64_t origin = row.column_int64(2);
    if (!valid_enum(origin, nv::Application_IsValid)) {
        CF_LOG(cf_warning, "Skip history record with unknown origin value: " << origin);
        return true;
    }

    nv::FileEvent event;
    event.set_event(static_cast<nv::FileEvent::ThreatEvent>(event_value));
    event.set_event_time(static_cast<uint64_t>(row.column_int64(1)));
    event.set_origin(static_cast<nv::Application>(origin));
    event.set_origin_pid(static_cast<uint32_t>(row.column_int64(3)));
    if (!row.is_null(4)) {
        const int64_t code = row.column_int64(4);
        nv::Error* result = event.mutable_result();
        result->set_code(valid_enum(code, nv::ErrorCode_IsValid) ? static_cast<nv::ErrorCode>(code)
                                                                 : nv::EC_UNEXPECTED_ERROR);
        if (!row.is_null(5))
            result->set_what(row.column_text(5));
    }
    if (!row.is_null(6) && !event.mutable_report()->ParseFromString(row.column_blob(6)))
        throw std::runtime_error("Cannot parse scanreport");
    if (!row.is_null(7))
        event.set_neutralized(row.column_int64(7) != 0);

    const size_t added = event.ByteSizeLong() + event_field_overhead;
    if (size + added > static_cast<size_t>(limits.bytes))
        return false;
    size += added;
    if (event.event() == nv::FileEvent::DETECT)
        detect_seen = true;
    *threat.add_history() = std::move(event);
    return true;
}
