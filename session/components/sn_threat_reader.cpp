#include "sn_threat_reader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include <boost/system/system_error.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <sqlite3.h>

#include "cf_log.h"
#include "cf_proto_utils.h"
#include "sn_sqlite_base.h"
#include "sn_sqlite_stmt.h"

namespace {

const char* const threat_query = "SELECT t.moment, t.owner_uid, t.owner_user, t.sha1, t.sha256, t.threat_id "
                                 "FROM threat t, history h WHERE h.history_id = ? AND t.threat_id = h.threat_id";
// A report stored as a blob beyond the byte limit (?2) is told by its size
// alone, which SQLite reads without loading the blob: it comes as NULL, and
// the last column says it was there.
const char* const history_query =
    "SELECT event, moment, origin, origin_pid, error_code, error_what, "
    "CASE WHEN typeof(scanreport) = 'blob' AND length(scanreport) > ?2 THEN NULL ELSE scanreport END, "
    "neutralized, history_id, typeof(scanreport) = 'blob' AND length(scanreport) > ?2 "
    "FROM history WHERE threat_id = ?1 ORDER BY history_id";
// The DETECT records of a threat from a history id on, without their error
// text and report, of which only the types are read.
const char* const detect_query = "SELECT event, moment, origin, origin_pid, error_code, typeof(error_what), "
                                 "typeof(scanreport), neutralized, history_id FROM history "
                                 "WHERE threat_id = ?1 AND history_id >= ?2 AND CAST(event AS INTEGER) = 1 "
                                 "ORDER BY history_id";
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

// The columns of the history and the DETECT queries; in the latter the
// error text and the report are their types.
enum history_column_t {
    event_column,
    moment_column,
    origin_column,
    origin_pid_column,
    error_code_column,
    error_what_column,
    report_column,
    neutralized_column,
    history_id_column,
    detect_columns,
    report_beyond_column = detect_columns,
    history_columns
};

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

// A stored error code as a result code: one that is none is an unexpected
// error.
nv::ErrorCode result_code(int64_t code)
{
    return valid_enum(code, nv::ErrorCode_IsValid) ? static_cast<nv::ErrorCode>(code) : nv::EC_UNEXPECTED_ERROR;
}

// The history id after `id`; none after the greatest.
std::optional<int64_t> after(int64_t id)
{
    if (id == std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return id + 1;
}

// The bytes a message of `size` takes as a field of number below 16.
size_t field_size(size_t size) { return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size; }

// Cuts `report` to take at most `room` bytes as a field, keeping its own
// fields whole: its log lines go first, then the items of its listing from
// the last, each whole, so that what is left parses as a report. False when
// it still does not fit.
bool cut_report(nv::ScanReport& report, size_t room)
{
    report.clear_log();
    size_t size = report.ByteSizeLong();
    int kept = report.item_size();
    while (field_size(size) > room && kept > 0) {
        const size_t item = report.item(--kept).ByteSizeLong();
        // The tag of field 20 takes two bytes.
        size -= 1 + field_size(item);
    }
    report.mutable_item()->DeleteSubrange(kept, report.item_size() - kept);
    return field_size(size) <= room;
}

const char* const report_cut = "Cut scanreport of DETECT event to the limits";
const char* const report_left_out = "Leave out scanreport of DETECT event beyond the limits";
const char* const what_left_out = "Leave out error_what of DETECT event beyond the limits";

void warn_detect(const char* change, int64_t history_id)
{
    CF_LOG(cf_warning, change << ": history_id=" << history_id);
}

} // namespace

// One walk through a threat's history.
struct sn_threat_reader_t::walk_t {
    walk_t(nv::FileThreat& read, int64_t id) : threat(read), threat_id(id), size(read.ByteSizeLong()) {}

    nv::FileThreat& threat;
    const int64_t threat_id;
    // The threat's encoded size, at most.
    size_t size;
    int rows = 0;
    // Records were left out where a limit was reached.
    bool cut = false;
    // Not even the threat's own row with its DETECT event alone fits.
    bool beyond = false;
    bool detect_kept = false;
    // The first record not yet looked at; none past the greatest id.
    std::optional<int64_t> next = std::numeric_limits<int64_t>::min();
    // The report of the first DETECT event, when the event did not fit with
    // it: it gets the room that the rest of the history leaves.
    std::optional<nv::ScanReport> held_report;
    int held_event = 0;
    int64_t held_history_id = 0;
};

sn_threat_reader_t::sn_threat_reader_t(const std::string& path, std::shared_ptr<sn_sqlite_interrupt_t> interrupt,
                                       const sn_threat_limits_t& read_limits)
    : limits(read_limits), db(sn_sqlite_base_t::open(path, std::move(interrupt)))
{
    db->limit_value_size(std::max(limits.bytes, min_length_limit));
    threat_stmt = db->prepare(threat_query);
    history_stmt = db->prepare(history_query);
    history_stmt->bind_int64(2, limits.bytes);
    detect_stmt = db->prepare(detect_query);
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

bool sn_threat_reader_t::fits(const nv::FileEvent& event, const walk_t& walk) const
{
    return walk.size + event.ByteSizeLong() + event_field_overhead <= static_cast<size_t>(limits.bytes);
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

    walk_t walk(threat, row.column_int64(5));
    history_stmt->bind_int64(1, walk.threat_id);
    try {
        history_stmt->for_each_row([&](sn_sqlite_stmt_t& event) { return history_row(event, walk); });
    } catch (const boost::system::system_error& e) {
        // A value beyond the byte limit, which SQLite did not load, is where
        // the history ends too.
        if (!too_big(e))
            throw;
        walk.cut = true;
    }
    // The detection is what matters: when the walk ended before one, the
    // first DETECT record after that point stands in.
    if (walk.cut && !walk.detect_kept && !walk.beyond && walk.next)
        find_detect(walk);
    if (walk.beyond) {
        skip_threat(threat, history_id);
        return false;
    }
    if (walk.cut)
        CF_LOG(cf_warning, "Skip threat history beyond the limits: threat_id=" << walk.threat_id);
    if (walk.held_report)
        put_back_report(walk);
    if (!walk.detect_kept) {
        CF_LOG(cf_warning, "Skip threat without DETECT event: threat_id=" << walk.threat_id);
        threat.Clear();
    }
    return false;
}

bool sn_threat_reader_t::history_row(sn_sqlite_stmt_t& row, walk_t& walk)
{
    if (++walk.rows > limits.events || !fits(row, history_columns)) {
        walk.cut = true;
        return false;
    }
    const int64_t history_id = row.column_int64(history_id_column);
    walk.next = after(history_id);
    const int64_t event_value = row.column_int64(event_column);
    if (!valid_enum(event_value, nv::FileEvent_ThreatEvent_IsValid)) {
        CF_LOG(cf_warning, "Skip history record with unknown event value: " << event_value);
        return true;
    }
    const int64_t origin = row.column_int64(origin_column);
    if (!valid_enum(origin, nv::Application_IsValid)) {
        CF_LOG(cf_warning, "Skip history record with unknown origin value: " << origin);
        return true;
    }

    nv::FileEvent event;
    event.set_event(static_cast<nv::FileEvent::ThreatEvent>(event_value));
    event.set_event_time(static_cast<uint64_t>(row.column_int64(moment_column)));
    event.set_origin(static_cast<nv::Application>(origin));
    event.set_origin_pid(static_cast<uint32_t>(row.column_int64(origin_pid_column)));
    if (!row.is_null(error_code_column)) {
        nv::Error* result = event.mutable_result();
        result->set_code(result_code(row.column_int64(error_code_column)));
        if (!row.is_null(error_what_column))
            result->set_what(row.column_text(error_what_column));
    }
    if (!row.is_null(report_column)) {
        // Parsed here and not by the library's ParseFromString, whose Error
        // line would name every item of a nested report that lacks its
        // object.
        nv::ScanReport& report = *event.mutable_report();
        if (!report.ParsePartialFromString(row.column_blob(report_column)))
            throw std::runtime_error("Cannot parse scanreport");
        if (!report.IsInitialized()) {
            cf_log(cf_error, cf_missing_fields_text(report));
            throw std::runtime_error("Cannot parse scanreport");
        }
    }
    if (!row.is_null(neutralized_column))
        event.set_neutralized(row.column_int64(neutralized_column) != 0);

    const bool report_beyond = row.column_int64(report_beyond_column) != 0;
    if (event.event() == nv::FileEvent::DETECT) {
        if (report_beyond)
            warn_detect(report_left_out, history_id);
        return keep_detect(std::move(event), history_id, walk);
    }
    if (report_beyond || !fits(event, walk)) {
        walk.cut = true;
        return false;
    }
    walk.size += event.ByteSizeLong() + event_field_overhead;
    *walk.threat.add_history() = std::move(event);
    return true;
}

// A DETECT event goes in whatever it has to leave out: its report waits
// for the room that the rest of the history leaves when it is the first
// one's, else it goes, then its error text; and the first makes room for
// itself from the events before it.
bool sn_threat_reader_t::keep_detect(nv::FileEvent event, int64_t history_id, walk_t& walk)
{
    nv::FileThreat& threat = walk.threat;
    bool held = false;
    if (event.has_report() && !fits(event, walk)) {
        if (walk.detect_kept) {
            warn_detect(report_left_out, history_id);
        } else {
            walk.held_report = std::move(*event.mutable_report());
            walk.held_history_id = history_id;
            held = true;
        }
        event.clear_report();
    }
    if (event.has_result() && event.result().has_what() && !fits(event, walk)) {
        warn_detect(what_left_out, history_id);
        event.mutable_result()->clear_what();
    }
    if (!fits(event, walk) && walk.detect_kept) {
        walk.cut = true;
        return false;
    }
    while (!fits(event, walk) && threat.history_size() > 0) {
        walk.size -= threat.history(threat.history_size() - 1).ByteSizeLong() + event_field_overhead;
        threat.mutable_history()->RemoveLast();
        walk.cut = true;
    }
    if (!fits(event, walk)) {
        walk.beyond = true;
        return false;
    }
    if (held)
        walk.held_event = threat.history_size();
    walk.detect_kept = true;
    walk.size += event.ByteSizeLong() + event_field_overhead;
    *threat.add_history() = std::move(event);
    return true;
}

void sn_threat_reader_t::find_detect(walk_t& walk)
{
    detect_stmt->bind_int64(1, walk.threat_id);
    detect_stmt->bind_int64(2, *walk.next);
    int rows = 0;
    try {
        detect_stmt->for_each_row([&](sn_sqlite_stmt_t& row) {
            if (++rows > limits.events || !fits(row, detect_columns))
                return false;
            const int64_t origin = row.column_int64(origin_column);
            if (!valid_enum(origin, nv::Application_IsValid)) {
                CF_LOG(cf_warning, "Skip history record with unknown origin value: " << origin);
                return true;
            }
            const int64_t history_id = row.column_int64(history_id_column);
            nv::FileEvent event;
            event.set_event(nv::FileEvent::DETECT);
            event.set_event_time(static_cast<uint64_t>(row.column_int64(moment_column)));
            event.set_origin(static_cast<nv::Application>(origin));
            event.set_origin_pid(static_cast<uint32_t>(row.column_int64(origin_pid_column)));
            if (!row.is_null(error_code_column)) {
                event.mutable_result()->set_code(result_code(row.column_int64(error_code_column)));
                if (row.column_text(error_what_column) != "null")
                    warn_detect(what_left_out, history_id);
            }
            if (row.column_text(report_column) != "null")
                warn_detect(report_left_out, history_id);
            if (!row.is_null(neutralized_column))
                event.set_neutralized(row.column_int64(neutralized_column) != 0);
            keep_detect(std::move(event), history_id, walk);
            return false;
        });
    } catch (const boost::system::system_error& e) {
        if (!too_big(e))
            throw;
    }
}

void sn_threat_reader_t::put_back_report(walk_t& walk)
{
    nv::ScanReport& report = *walk.held_report;
    const size_t room = static_cast<size_t>(limits.bytes) - walk.size;
    if (field_size(report.ByteSizeLong()) > room) {
        if (!cut_report(report, room)) {
            warn_detect(report_left_out, walk.held_history_id);
            return;
        }
        warn_detect(report_cut, walk.held_history_id);
    }
    walk.size += field_size(report.ByteSizeLong());
    *walk.threat.mutable_history(walk.held_event)->mutable_report() = std::move(report);
}
