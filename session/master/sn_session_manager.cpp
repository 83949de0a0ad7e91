#include "sn_session_manager.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>

#include "cf_error.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "cf_proto_utils.h"
#include "sn_fork_exception.h"
#include "sn_fork_plumbing.h"
#include "sn_info_report.h"
#include "sn_fork_loop.h"
#include "sn_line_bucket.h"
#include "sn_log_setup.h"
#include "sn_report_share.h"
#include "sn_signal_handler.h"
#include "sn_timings.h"

namespace {

const char log_prefix[] = "sn_session_manager_t::";

std::string proc_path(int pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

std::runtime_error make_path_error(const std::string& text, const std::string& path)
{
    return std::runtime_error(text + ": " + cf_quote_path(path));
}

// The open namespace file of a process, and its stat in `st`.
cf_scoped_fd open_mount_ns(int pid, struct stat& st)
{
    const std::string path = proc_path(pid, "ns/mnt");
    cf_scoped_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        cf_throw_path_errno("open", path, errno);
    if (::fstat(fd.get(), &st) != 0)
        cf_throw_path_errno("fstat", path, errno);
    return fd;
}

sn_ns_key_t mount_ns_key(int pid)
{
    struct stat st {};
    open_mount_ns(pid, st);
    return sn_ns_key(st);
}

sn_pipe_t make_pipe()
{
    sn_pipe_t pipe = sn_open_pipe(O_CLOEXEC);
    if (!pipe.read_end)
        cf_throw_errno("pipe2", errno);
    return pipe;
}

cf_local_socket_t adopt_socket(boost::asio::io_context& io, cf_scoped_fd& fd)
{
    cf_local_socket_t socket(io);
    socket.assign(boost::asio::local::stream_protocol(), fd.get());
    fd.release();
    return socket;
}

// The login uid of a process; none when it has none (the kernel's -1).
std::optional<uid_t> login_uid(int pid)
{
    const auto uid = boost::lexical_cast<uint32_t>(sn_load_file(proc_path(pid, "loginuid")));
    if (uid == UINT32_MAX)
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

// The login's user name, from its login uid.
std::string session_user(int pid)
{
    const std::optional<uid_t> uid = login_uid(pid);
    if (!uid)
        throw std::runtime_error("Failed to get user ID: " + cf_quote_path(proc_path(pid, "loginuid")));
    std::vector<char> buffer(128);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int err;
    while ((err = ::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (err != 0)
        cf_throw_errno("getpwuid_r", err);
    if (!found)
        throw std::runtime_error("getpwuid_r: Record not found");
    return entry.pw_name;
}

// Strangers can bring these lines about, in every session at once: one
// source for them all.
const char left_out_source[] = "Report to HubD";

// `whose`: "" for a whole list, "strangers' " for a session's strangers'.
void say_left_out(int pid, const char* whose, uint64_t bytes)
{
    CF_LOG(cf_error, "Session-" << pid << ": " << whose << "application information of " << bytes
                                << " bytes left out of the report to HubD");
}

} // namespace

sn_ns_key_t sn_ns_key(const struct stat& st)
{
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

uint64_t get_starttime(int pid)
{
    const std::string path = proc_path(pid, "stat");
    const std::string stat = sn_load_file(path);
    // The command name may hold blanks and parentheses: count from the last ')'.
    size_t pos = stat.rfind(')');
    if (pos == std::string::npos)
        throw make_path_error("Cannot parse", path);
    for (int blank = 0; blank < 20; ++blank) {
        pos = stat.find(' ', pos + 1);
        if (pos == std::string::npos)
            throw make_path_error("Cannot parse", path);
    }
    const size_t end = stat.find(' ', pos + 1);
    if (end == std::string::npos)
        throw make_path_error("Cannot parse", path);
    const std::string value = stat.substr(pos + 1, end - pos - 1);
    uint64_t starttime = 0;
    if (!boost::conversion::try_lexical_convert(value, starttime))
        throw make_path_error("Cannot parse", path);
    CF_LOG(cf_debug, "starttime: pid=" << pid << " -> " << value);
    return starttime;
}

sn_session_manager_t::sn_session_manager_t(boost::asio::io_context& event_loop, sn_hubd_connector_t& connector,
                                           const sn_libparsec_t* library)
    : io(event_loop), hubd(connector), parsec(library), sigchld_set(event_loop), loop(event_loop),
      relay_limiter(std::make_unique<sn_relay_limiter_t>(loop.io())), left_out_lines(event_loop, cf_error),
      info_pacer(
          event_loop, [this] { return send_info(); }, sn_report_pace(), std::chrono::steady_clock::now,
          [this] { return !hubd.info_waiting(); })
{
    // Session processes that log to syslog bound their strangers' lines
    // together through it: it must be there before the first fork.
    sn_line_bucket_t::share();
    boost::system::error_code ec;
    sigchld_set.add(SIGCHLD, ec);
    if (ec)
        cf_throw_system_error(ec, "add");
    async_wait_sigchld();
    open_connection =
        hubd.open_requested.connect([this](unsigned pid) { session_opened(static_cast<int>(pid), false); });
    close_connection = hubd.close_requested.connect([this](unsigned pid) { session_closed(static_cast<int>(pid)); });
    cleanup_connection = hubd.cleanup_requested.connect([this] { cleanup_sessions(); });
    hubd_write_connection = hubd.write_begun.connect([this] { info_pacer.resume(); });
}

struct sn_session_manager_t::inherited_t {
    std::unique_ptr<sn_relay_limiter_t> relay_limiter;
    std::vector<fork_ptr_t> forks;
    std::vector<sn_ns_key_t> keys;
    std::deque<departed_t> departed;
    sn_state_file_t state_file;
};

sn_session_manager_t::inherited_t* sn_session_manager_t::kept_inheritance = nullptr;

sn_session_manager_t::~sn_session_manager_t()
{
    if (inherited)
        release_inherited();
}

// A new session process leaves the master's session processes to the
// master. Their handles' descriptors are closed already and their loop
// never runs here (sn_fork_loop_t); their memory stays as it is, shared
// with the master: freeing it record by record would copy every page it
// sits on, at a cost that grows with the sessions open.
void sn_session_manager_t::release_inherited() noexcept
{
    try {
        kept_inheritance = new inherited_t{std::move(relay_limiter), std::move(forks), std::move(keys),
                                           std::move(departed), std::move(state_file)};
    } catch (const std::bad_alloc&) {
        // Freed as members then, at the cost this avoids; but the limiter
        // would write the master's count of left-out lines as this
        // process's own.
        static_cast<void>(relay_limiter.release());
    }
}

const sn_session_manager_t::fork_ptr_t* sn_session_manager_t::find(const sn_ns_key_t& key) const
{
    const auto found = std::find(keys.begin(), keys.end(), key);
    return found == keys.end() ? nullptr : &forks[static_cast<size_t>(found - keys.begin())];
}

bool sn_session_manager_t::session_gone(const fork_t& record) const
{
    try {
        return !(mount_ns_key(record.first_pid) == sn_ns_key(record.ns));
    } catch (const std::exception& e) {
        CF_LOG(cf_debug, cf_exception_text(e));
        return true;
    }
}

void sn_session_manager_t::session_opened(int pid, bool restore)
{
    loop.kick();
    CF_LOG(cf_debug, log_prefix << "session_opened: pid=" << pid << " restore=" << (restore ? 1 : 0));
    bool put_env = false;
    nv::Error error;
    std::optional<started_t> started;
    try {
        struct stat ns {};
        cf_scoped_fd ns_fd = open_mount_ns(pid, ns);
        const sn_ns_key_t key = sn_ns_key(ns);
        // A login in the master's own namespace needs no session process.
        if (!(key == mount_ns_key(::getpid()))) {
            put_env = true;
            if (!find(key)) {
                const uint64_t starttime = get_starttime(pid);
                // On disk before the session process exists: a master that
                // dies from here on is restarted with the login in its file.
                state_file.add(key, static_cast<uint32_t>(pid), starttime);
                started = do_fork(std::move(ns_fd), ns, pid);
            }
        }
    } catch (const notify_fork_exception_t& e) {
        e.rethrow_nested();
    } catch (const boost::system::system_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
        error = sn_make_error_from_system_error(e);
    } catch (const std::runtime_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
        error = sn_make_error(nv::EC_UNEXPECTED_ERROR);
    }
    if (started)
        finish_start(std::move(*started));
    if (!restore)
        hubd.send_open_session_response(put_env, error);
}

void sn_session_manager_t::session_closed(int pid)
{
    loop.kick();
    CF_LOG(cf_debug, log_prefix << "session_closed: pid=" << pid);
    nv::Error error;
    try {
        const sn_ns_key_t key = mount_ns_key(pid);
        state_file.remove(key);
        if (const fork_ptr_t* record = find(key)) {
            (*record)->handle->terminate();
            close_queue.emplace_back(std::weak_ptr<fork_t>(*record));
            return;
        }
    } catch (const boost::system::system_error& e) {
        CF_LOG(cf_error, cf_exception_text(e));
        error = sn_make_error_from_system_error(e);
    }
    // Answers leave in the order of the requests.
    if (close_queue.empty()) {
        report_departed();
        hubd.send_close_session_response(error);
    } else {
        close_queue.emplace_back(std::move(error));
    }
}

void sn_session_manager_t::cleanup_sessions()
{
    loop.kick();
    CF_LOG(cf_debug, log_prefix << "cleanup_sessions");
    cleanup_entry_t entry;
    for (const auto& record : forks) {
        try {
            if (!session_gone(*record))
                continue;
            CF_LOG(cf_debug, log_prefix << "cleanup_sessions: terminate " << record->handle->pid());
            state_file.remove(sn_ns_key(record->ns));
            record->handle->terminate();
            entry.awaited.push_back(record);
        } catch (const boost::system::system_error& e) {
            CF_LOG(cf_error, cf_exception_text(e));
            entry.error = sn_make_error_from_system_error(e);
        }
    }
    if (cleanup_queue.empty() && entry.awaited.empty()) {
        report_departed();
        hubd.send_cleanup_sessions_response(entry.error);
    } else {
        cleanup_queue.push_back(std::move(entry));
    }
}

void sn_session_manager_t::fork_terminated(int pid)
{
    for (auto it = forks.begin(); it != forks.end(); ++it) {
        if ((*it)->handle->pid() != pid)
            continue;
        fork_ptr_t record = std::move(*it);
        keys.erase(keys.begin() + (it - forks.begin()));
        forks.erase(it);
        // Its handle goes now, and nothing it sent reaches the record any
        // more. Its last list and exits, when HubD has not had them, wait
        // for the next report: paced, or sent before the next CLOSE or
        // CLEANUP answer, whichever comes first.
        record->appinfo_connection.disconnect();
        record->threat_connection.disconnect();
        record->handle.reset();
        if (record->list_serial > reported_lists || !record->exits.empty()) {
            departed.push_back({pid, std::move(record)});
        } else {
            keep_untold_exits(pid, record->exits);
            let_go(*record);
        }
        flush_close_queue();
        flush_cleanup_queue();
        info_pacer.changed();
        count_changed(-1);
        ask_for_strangers();
        break;
    }
    if (stopping && forks.empty()) {
        sigchld_set.cancel();
        loop.stop();
    }
}

bool sn_session_manager_t::ended(const std::weak_ptr<fork_t>& awaited)
{
    const fork_ptr_t record = awaited.lock();
    return !record || !record->handle;
}

void sn_session_manager_t::report_departed()
{
    if (!departed.empty())
        info_pacer.send_now();
}

void sn_session_manager_t::let_go(const fork_t& record)
{
    if (!record.over_share) {
        kept_appinfo_bytes -= record.appinfo_bytes;
        kept_stranger_bytes -= record.stranger_bytes;
    } else {
        --over_share_sessions;
    }
    if (record.strangers_dropped != 0)
        --strangers_dropped_sessions;
    for (auto* said : {&left_out.lists, &left_out.strangers}) {
        const auto found = std::lower_bound(said->begin(), said->end(), &record);
        if (found != said->end() && *found == &record)
            said->erase(found);
    }
}

void sn_session_manager_t::flush_close_queue()
{
    while (!close_queue.empty()) {
        auto& entry = close_queue.front();
        nv::Error answer;
        if (const auto* ready = std::get_if<nv::Error>(&entry))
            answer = *ready;
        else if (!ended(std::get<std::weak_ptr<fork_t>>(entry)))
            return;
        if (hubd.is_open()) {
            report_departed();
            hubd.send_close_session_response(answer);
        }
        close_queue.pop_front();
    }
}

void sn_session_manager_t::flush_cleanup_queue()
{
    while (!cleanup_queue.empty()) {
        auto& awaited = cleanup_queue.front().awaited;
        awaited.erase(std::remove_if(awaited.begin(), awaited.end(), ended), awaited.end());
        if (!awaited.empty())
            return;
        if (hubd.is_open()) {
            report_departed();
            hubd.send_cleanup_sessions_response(cleanup_queue.front().error);
        }
        cleanup_queue.pop_front();
    }
}

sn_session_manager_t::left_out_t sn_session_manager_t::lists_left_out() const
{
    left_out_t out;
    // The usual case, read from the counts alone: every OPEN's report asks.
    if (over_share_sessions == 0 && kept_appinfo_bytes <= report_appinfo_limit)
        return out;
    std::vector<const fork_t*> kept;
    const auto sort_out = [&](const fork_t* record) { (record->over_share ? out.lists : kept).push_back(record); };
    for (const auto& record : forks)
        sort_out(record.get());
    for (const departed_t& gone : departed)
        sort_out(gone.record.get());
    // Strangers' records within their share (fit_strangers) go before a
    // trusted record does, the largest part first.
    uint64_t total = kept_appinfo_bytes;
    std::stable_sort(kept.begin(), kept.end(),
                     [](const fork_t* a, const fork_t* b) { return a->stranger_bytes > b->stranger_bytes; });
    for (const fork_t* record : kept) {
        if (record->stranger_bytes == 0 || total <= report_appinfo_limit)
            break;
        out.strangers.push_back(record);
        total -= record->stranger_bytes;
    }
    if (total > report_appinfo_limit) {
        // Then whole lists, the largest first, so that one session's data
        // cannot crowd out the others'.
        const auto trusted = [](const fork_t* record) { return record->appinfo_bytes - record->stranger_bytes; };
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const fork_t* a, const fork_t* b) { return trusted(a) > trusted(b); });
        for (const fork_t* record : kept) {
            if (total <= report_appinfo_limit)
                break;
            out.lists.push_back(record);
            total -= trusted(record);
        }
    }
    std::sort(out.lists.begin(), out.lists.end());
    std::sort(out.strangers.begin(), out.strangers.end());
    return out;
}

void sn_session_manager_t::log_left_out(const left_out_t& now)
{
    if (now.lists.empty() && now.strangers.empty())
        return;
    const auto newly = [](const std::vector<const fork_t*>& now_out, const std::vector<const fork_t*>& before,
                          const fork_t* record) {
        return std::binary_search(now_out.begin(), now_out.end(), record) &&
               !std::binary_search(before.begin(), before.end(), record);
    };
    const auto say = [&](int pid, const fork_t* record) {
        if (newly(now.lists, left_out.lists, record)) {
            if (left_out_lines.admit(left_out_source))
                say_left_out(pid, "", record->appinfo_bytes);
        } else if (newly(now.strangers, left_out.strangers, record)) {
            if (left_out_lines.admit(left_out_source))
                say_left_out(pid, "strangers' ", record->stranger_bytes);
        }
    };
    for (const auto& record : forks)
        say(record->handle->pid(), record.get());
    for (const departed_t& gone : departed)
        say(gone.pid, gone.record.get());
}

std::shared_ptr<const cf_ipc_frame_t> sn_session_manager_t::build_report(const left_out_t& out, bool& added) const
{
    static const std::vector<std::unique_ptr<const nv::AppInfo>> no_records;
    std::vector<sn_info_report_t::session_t> sessions;
    sessions.reserve(forks.size() + departed.size());
    // The sessions that ended are named once more, as they last were: the
    // report after this one goes without them.
    added = !departed.empty();
    const auto add = [&](int pid, const fork_t* record) {
        auto& session = sessions.emplace_back(
            sn_info_report_t::session_t{static_cast<uint32_t>(pid), &record->security_context, {}});
        // A list left out for its size does not take its exits with it;
        // strangers' entries left out go together, records and exits.
        const bool list_out = std::binary_search(out.lists.begin(), out.lists.end(), record);
        const bool strangers_out = std::binary_search(out.strangers.begin(), out.strangers.end(), record);
        const auto& records = list_out ? no_records : record->appinfo;
        if (record->exits.empty() && !strangers_out) {
            session.records.reserve(records.size());
            for (const auto& entry : records)
                session.records.push_back(entry.get());
            return;
        }
        for (const auto& entry : record->exits.with_exits(records)) {
            const bool stranger = entry.exit ? entry.exit->stranger
                                             : entry.place < record->stranger.size() && record->stranger[entry.place];
            if (strangers_out && stranger)
                continue;
            added |= entry.exit != nullptr;
            session.records.push_back(entry.record);
        }
    };
    for (const auto& record : forks)
        add(record->handle->pid(), record.get());
    for (const departed_t& gone : departed)
        add(gone.pid, gone.record.get());
    return sn_info_report_t::frame(revision, sessions);
}

template <class Change> void sn_session_manager_t::change_exits(sn_exit_keeper_t& exits, Change change)
{
    const size_t trusted = exits.trusted_count();
    const size_t strangers = exits.stranger_count();
    const uint64_t trusted_bytes = exits.trusted_bytes();
    const uint64_t stranger_bytes = exits.stranger_bytes();
    change();
    kept_trusted_exits = kept_trusted_exits - trusted + exits.trusted_count();
    kept_stranger_exits = kept_stranger_exits - strangers + exits.stranger_count();
    kept_trusted_exit_bytes = kept_trusted_exit_bytes - trusted_bytes + exits.trusted_bytes();
    kept_stranger_exit_bytes = kept_stranger_exit_bytes - stranger_bytes + exits.stranger_bytes();
}

bool sn_session_manager_t::say_dropped_exits(int pid, uint64_t count)
{
    if (count == 0 || !left_out_lines.admit(left_out_source))
        return false;
    CF_LOG(cf_error, "Session-" << pid << ": " << count << " exits left out of the report to HubD");
    return true;
}

void sn_session_manager_t::log_dropped_exits(int pid, sn_exit_keeper_t& exits)
{
    if (say_dropped_exits(pid, exits.dropped_count()))
        exits.take_dropped();
}

void sn_session_manager_t::keep_untold_exits(int pid, sn_exit_keeper_t& exits)
{
    if (exits.dropped_count() != 0)
        untold_exits.emplace_back(pid, exits.take_dropped());
}

// Runs after every fork: it reads the records, and writes one only when it
// has news of its own (exits it kept).
uint64_t sn_session_manager_t::send_info()
{
    if (!hubd.is_open())
        return 0;
    left_out_t now = lists_left_out();
    log_left_out(now);
    bool carries_exits = false;
    for (const auto& record : forks) {
        carries_exits |= !record->exits.empty();
        if (record->exits.dropped_count() != 0)
            log_dropped_exits(record->handle->pid(), record->exits);
    }
    for (departed_t& gone : departed) {
        carries_exits |= !gone.record->exits.empty();
        log_dropped_exits(gone.pid, gone.record->exits);
    }
    while (!untold_exits.empty() && say_dropped_exits(untold_exits.front().first, untold_exits.front().second))
        untold_exits.pop_front();
    uint64_t bytes = 0;
    bool added = false;
    try {
        const auto info = build_report(now, added);
        bytes = info->size();
        hubd.send_info(info, carries_exits);
    } catch (const boost::system::system_error& e) {
        // What is left out keeps the report within the largest frame.
        if (e.code() != nv::make_error_code(nv::EC_BAD_MESSAGE_SIZE))
            throw;
        CF_LOG(cf_error, "HubD <-- MY_INFO_NOTIFICATION: " << e.code().message());
    }
    reported_lists = lists_received;
    left_out = std::move(now);
    const bool freed = carries_exits || !departed.empty();
    if (carries_exits) {
        for (const auto& record : forks)
            record->exits.clear();
        kept_stranger_exit_bytes = 0;
        kept_stranger_exits = 0;
        kept_trusted_exits = 0;
        kept_trusted_exit_bytes = 0;
    }
    for (departed_t& gone : departed) {
        keep_untold_exits(gone.pid, gone.record->exits);
        let_go(*gone.record);
    }
    departed.clear();
    if (freed)
        ask_for_strangers();
    // The exits added go once: the report without them follows at the
    // pace, so that a departure costs no report beside the paced ones.
    if (added)
        info_pacer.changed();
    return bytes;
}

namespace {

// Which places of a list of `size` entries `places` names: ascending, each
// within the list; a place out of order or out of the list names none.
std::vector<bool> places_in(const google::protobuf::RepeatedField<uint32_t>& places, int size)
{
    std::vector<bool> named;
    int64_t last = -1;
    for (const uint32_t place : places) {
        if (place >= static_cast<uint32_t>(size) || static_cast<int64_t>(place) <= last)
            continue;
        if (named.empty())
            named.resize(static_cast<size_t>(size));
        named[place] = true;
        last = place;
    }
    return named;
}

bool named(const std::vector<bool>& places, size_t place) { return place < places.size() && places[place]; }

} // namespace

void sn_session_manager_t::set_appinfo(fork_t& record, sn::AppInfoList& list)
{
    record.list_serial = ++lists_received;
    const int count = list.appinfo_size();
    const std::vector<bool> stranger = places_in(list.stranger(), count);
    const std::vector<bool> added = places_in(list.exit(), count);
    // Every exit, whichever list brought it, reaches HubD: those the
    // session added, and records that have newly ended.
    record.exits.announced(
        list.appinfo(), [&](size_t place) { return named(added, place); },
        [&](const nv::AppInfo& exit, size_t place) { keep_exit(record, exit, named(stranger, place)); });

    if (!record.over_share) {
        kept_appinfo_bytes -= record.appinfo_bytes;
        kept_stranger_bytes -= record.stranger_bytes;
    } else {
        --over_share_sessions;
    }
    if (record.strangers_dropped != 0) {
        record.strangers_dropped = 0;
        --strangers_dropped_sessions;
    }
    std::vector<nv::AppInfo*> received(static_cast<size_t>(count));
    list.mutable_appinfo()->ExtractSubrange(0, count, received.data());
    std::vector<std::unique_ptr<const nv::AppInfo>> records;
    std::vector<bool> record_stranger;
    records.reserve(received.size());
    uint64_t bytes = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        std::unique_ptr<const nv::AppInfo> entry(received[i]);
        if (named(added, i))
            continue;
        entry->ByteSizeLong();
        bytes += sn_reported_size(*entry);
        records.push_back(std::move(entry));
        record_stranger.push_back(named(stranger, i));
    }
    record.appinfo_bytes = bytes;
    record.over_share = record.appinfo_bytes > session_appinfo_limit;
    std::vector<bool>().swap(record.stranger);
    record.stranger_bytes = 0;
    if (record.over_share) {
        ++over_share_sessions;
        // Let go, rather than cleared, which would keep its memory.
        std::vector<std::unique_ptr<const nv::AppInfo>>().swap(record.appinfo);
        ask_for_strangers();
        return;
    }
    // A record unchanged since the last list is kept as it is, untouched.
    std::map<std::pair<int, int32_t>, std::unique_ptr<const nv::AppInfo>> before;
    for (auto& entry : record.appinfo)
        before.emplace(std::make_pair(static_cast<int>(entry->app()), entry->pid()), std::move(entry));
    for (auto& fresh : records) {
        const auto same = before.find(std::make_pair(static_cast<int>(fresh->app()), fresh->pid()));
        if (same != before.end() && same->second && cf_proto_equal(*same->second, *fresh))
            fresh = std::move(same->second);
    }
    record.appinfo = std::move(records);
    for (size_t i = 0; i < record_stranger.size(); ++i) {
        if (!record_stranger[i])
            continue;
        if (record.stranger.empty())
            record.stranger.resize(record.appinfo.size());
        record.stranger[i] = true;
        record.stranger_bytes += sn_reported_size(*record.appinfo[i]);
    }
    kept_appinfo_bytes += record.appinfo_bytes;
    kept_stranger_bytes += record.stranger_bytes;
    fit_strangers();
    if (list.strangers_left_out() != 0)
        say_strangers_left_out(record, list.strangers_left_out());
    else if (record.stranger_bytes != 0 || list.stranger().empty())
        record.strangers_left_out = false;
    ask_for_strangers();
}

void sn_session_manager_t::keep_exit(fork_t& record, const nv::AppInfo& exit, bool stranger)
{
    if (stranger) {
        exit.ByteSizeLong();
        const uint64_t size = sn_reported_size(exit);
        if (kept_stranger_bytes + kept_stranger_exit_bytes + size > sn_report_stranger_limit ||
            kept_stranger_exits >= report_stranger_exits) {
            say_strangers_left_out(record, size);
            return;
        }
    }
    change_exits(record.exits, [&] { record.exits.keep(exit, stranger); });
    if (!stranger)
        fit_trusted_exits();
}

void sn_session_manager_t::fit_trusted_exits()
{
    while (kept_trusted_exits > report_exit_limits.count || kept_trusted_exit_bytes > report_exit_limits.bytes) {
        // The oldest of all, whichever session's it is.
        sn_exit_keeper_t* oldest = nullptr;
        uint64_t oldest_serial = 0;
        const auto consider = [&](sn_exit_keeper_t& exits) {
            const auto serial = exits.oldest_trusted();
            if (serial && (!oldest || *serial < oldest_serial)) {
                oldest = &exits;
                oldest_serial = *serial;
            }
        };
        for (const auto& record : forks)
            consider(record->exits);
        for (departed_t& gone : departed)
            consider(gone.record->exits);
        if (!oldest)
            return;
        change_exits(*oldest, [&] { oldest->drop_oldest_trusted(); });
    }
}

void sn_session_manager_t::ask_for_strangers()
{
    const uint64_t held = kept_stranger_bytes + kept_stranger_exit_bytes;
    if (strangers_dropped_sessions == 0 || held >= sn_report_stranger_limit)
        return;
    uint64_t room = sn_report_stranger_limit - held;
    for (const auto& record : forks) {
        if (record->strangers_dropped == 0 || record->strangers_dropped > room)
            continue;
        room -= record->strangers_dropped;
        record->strangers_dropped = 0;
        --strangers_dropped_sessions;
        record->handle->request_appinfo();
    }
}

void sn_session_manager_t::fit_strangers()
{
    if (kept_stranger_bytes + kept_stranger_exit_bytes <= sn_report_stranger_limit)
        return;
    std::vector<fork_t*> holding;
    for (const auto& record : forks) {
        if (record->stranger_bytes != 0)
            holding.push_back(record.get());
    }
    std::stable_sort(holding.begin(), holding.end(),
                     [](const fork_t* a, const fork_t* b) { return a->stranger_bytes > b->stranger_bytes; });
    for (fork_t* record : holding) {
        if (kept_stranger_bytes + kept_stranger_exit_bytes <= sn_report_stranger_limit)
            break;
        drop_strangers(*record);
    }
}

void sn_session_manager_t::drop_strangers(fork_t& record)
{
    size_t kept = 0;
    for (size_t i = 0; i < record.appinfo.size(); ++i) {
        if (i >= record.stranger.size() || !record.stranger[i])
            record.appinfo[kept++] = std::move(record.appinfo[i]);
    }
    record.appinfo.resize(kept);
    std::vector<bool>().swap(record.stranger);
    say_strangers_left_out(record, record.stranger_bytes);
    record.appinfo_bytes -= record.stranger_bytes;
    kept_appinfo_bytes -= record.stranger_bytes;
    kept_stranger_bytes -= record.stranger_bytes;
    if (record.strangers_dropped == 0)
        ++strangers_dropped_sessions;
    record.strangers_dropped += record.stranger_bytes;
    record.stranger_bytes = 0;
}

// Once while they stay out, through the limiter.
void sn_session_manager_t::say_strangers_left_out(fork_t& record, uint64_t bytes)
{
    if (!record.strangers_left_out && left_out_lines.admit(left_out_source))
        say_left_out(record.handle->pid(), "strangers' ", bytes);
    record.strangers_left_out = true;
}

void sn_session_manager_t::async_wait_sigchld()
{
    sigchld_set.async_wait(wrap([this](const boost::system::error_code& ec, int) { sigchld_received(ec); }));
}

void sn_session_manager_t::sigchld_received(const boost::system::error_code& ec)
{
    loop.kick();
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        cf_throw_system_error(ec, "SIGCHLD");
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid == 0)
            break;
        if (pid < 0) {
            if (errno == ECHILD)
                break;
            cf_throw_errno("waitpid", errno);
        }
        // Look the handle up anew each time: exited() may remove records.
        sn_fork_t* handle = nullptr;
        for (const auto& record : forks) {
            if (record->handle->pid() == pid)
                handle = record->handle.get();
        }
        if (handle)
            handle->exited(status);
        else
            early_exits.emplace_back(pid, status);
    }
    if (!(stopping && forks.empty()))
        async_wait_sigchld();
}

void sn_session_manager_t::set_config(unsigned config_revision, const nv::SessionConfig& config)
{
    loop.kick();
    if (stopping)
        return;
    revision = config_revision;
    state_file.set_path(config.state_path());
    for (const auto& record : forks)
        record->handle->send_config(config);
    info_pacer.changed();
    for (const auto& entry : state_file.take_loaded()) {
        CF_LOG(cf_debug, "Found saved session: " << entry.ShortDebugString());
        uint64_t starttime = 0;
        try {
            starttime = get_starttime(static_cast<int>(entry.pid()));
        } catch (const std::runtime_error& e) {
            CF_LOG(cf_debug, cf_exception_text(e));
            continue;
        }
        // Another start time: the pid now belongs to another process.
        if (starttime == entry.starttime())
            session_opened(static_cast<int>(entry.pid()), true);
    }
    state_file.restore_done();
}

void sn_session_manager_t::stop()
{
    loop.kick();
    if (stopping)
        return;
    stopping = true;
    open_connection.disconnect();
    close_connection.disconnect();
    cleanup_connection.disconnect();
    if (forks.empty()) {
        sigchld_set.cancel();
        loop.stop();
        return;
    }
    for (const auto& record : forks)
        record->handle->terminate();
}

void sn_session_manager_t::notify_fork(boost::asio::execution_context::fork_event event)
{
    try {
        io.notify_fork(event);
    } catch (...) {
        std::throw_with_nested(notify_fork_exception_t());
    }
}

sn_session_manager_t::started_t sn_session_manager_t::do_fork(cf_scoped_fd ns_fd, const struct stat& ns_stat, int pid)
{
    sn_label_ptr_t label(nullptr, parsec ? parsec->pdpl_put : nullptr);
    if (parsec) {
        label.reset(parsec->pdp_get_pid(pid));
        if (!label)
            cf_throw_errno("pdp_get_pid", errno);
    }

    // The master's ends are numbered where a new session process closes
    // them at once (sn_fork_loop_t).
    sn_pipe_t stderr_pipe = make_pipe();
    stderr_pipe.read_end = loop.lift(std::move(stderr_pipe.read_end));
    const int log_fd = get_add_log_pipe();
    sn_pipe_t log_pipe;
    if (log_fd >= 0) {
        log_pipe = make_pipe();
        log_pipe.read_end = loop.lift(std::move(log_pipe.read_end));
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        cf_throw_errno("connect_pair", errno);
    cf_scoped_fd session_end(pair[0]);
    cf_scoped_fd master_end = loop.lift(cf_scoped_fd(pair[1]));

    sn_signal_blocker_t blocker;
    notify_fork(boost::asio::execution_context::fork_prepare);
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        notify_fork(boost::asio::execution_context::fork_parent);
        cf_throw_errno("fork", err);
    }

    if (child == 0) {
        // Read here rather than before the fork, off the master's path, and
        // before the login's namespace, whose /proc may be another's.
        std::optional<uid_t> login;
        try {
            login = login_uid(pid);
        } catch (...) {
            // Unknown: only root is trusted then.
        }
        // Any failure here ends the child before it becomes a session.
        if (sn_dup_onto(stderr_pipe.write_end.get(), STDERR_FILENO) < 0)
            _exit(nv::EC_UNEXPECTED_ERROR);
        if (log_fd >= 0) {
            if (sn_dup_onto(log_pipe.write_end.get(), log_fd) < 0 || ::fcntl(log_fd, F_SETFD, FD_CLOEXEC) != 0)
                _exit(nv::EC_UNEXPECTED_ERROR);
        }
        if (::setns(ns_fd.get(), CLONE_NEWNS) != 0)
            _exit(nv::EC_UNEXPECTED_ERROR);
        // Every descriptor of the master's is closed before the loop makes
        // its own, so that none of their numbers can name a new one.
        ::close(ns_fd.release());
        ::close(stderr_pipe.write_end.release());
        if (log_pipe.write_end)
            ::close(log_pipe.write_end.release());
        // The master's session processes, in one call; this process's own
        // loop never knew of them.
        loop.drop_in_child(log_fd, session_end.get());
        stderr_pipe.read_end.release();
        log_pipe.read_end.release();
        master_end.release();
        inherited = true;
        try {
            io.notify_fork(boost::asio::execution_context::fork_child);
            throw sn_fork_exception_t{adopt_socket(io, session_end), std::move(label), login};
        } catch (const sn_fork_exception_t&) {
            throw;
        } catch (...) {
            _exit(nv::EC_UNEXPECTED_ERROR);
        }
    }

    notify_fork(boost::asio::execution_context::fork_parent);
    blocker.release();

    // The handle and the record; finish_start does the rest.
    try {
        auto record = std::make_shared<fork_t>();
        boost::asio::io_context& handles = loop.io();
        record->handle = std::make_unique<sn_fork_t>(handles, child, sn_adopt_descriptor(handles, stderr_pipe.read_end),
                                                     sn_adopt_descriptor(handles, log_pipe.read_end),
                                                     adopt_socket(handles, master_end), *relay_limiter,
                                                     [this, child] { fork_terminated(child); });
        record->ns = ns_stat;
        record->first_pid = pid;
        forks.push_back(record);
        try {
            keys.push_back(sn_ns_key(ns_stat));
        } catch (...) {
            forks.pop_back();
            throw;
        }
        return {record.get(), std::move(label)};
    } catch (...) {
        // A child without a handle would run unsupervised: end it now.
        if (forks.empty() || forks.back()->handle->pid() != child)
            ::kill(child, SIGKILL);
        throw;
    }
}

// The rest of a start, once the handle and the record are made: the owner
// of the session's threats, and the reports that name the new process,
// which HubD receives before the answer.
void sn_session_manager_t::finish_start(started_t started)
{
    fork_t* record = started.record;
    std::string user;
    try {
        user = session_user(record->first_pid);
    } catch (const std::exception& e) {
        CF_LOG(cf_warning, cf_exception_text(e));
    }
    std::string owner = user;
    if (started.label) {
        record->security_context = label_text(*parsec, started.label.get());
        if (!user.empty())
            owner = user + ":" + record->security_context;
    }
    record->threat_connection =
        record->handle->link().threat_received.connect([this, owner](const nv::FileThreat& received) {
            if (!hubd.is_open())
                return;
            nv::FileThreat threat = received;
            if (!owner.empty())
                threat.mutable_who()->set_user(owner);
            hubd.send_threats({threat});
        });
    record->appinfo_connection = record->handle->link().appinfo_received.connect([this, record](sn::AppInfoList& list) {
        set_appinfo(*record, list);
        info_pacer.changed();
    });

    // At once and in order, whatever the pace: HubD learns of the new
    // process before the answer to its OPEN, which alone can bring a fork
    // about.
    info_pacer.send_now();
    count_changed(+1);

    // Last: the exit may remove the record.
    const int child = record->handle->pid();
    for (auto it = early_exits.begin(); it != early_exits.end(); ++it) {
        if (it->first == child) {
            const int status = it->second;
            early_exits.erase(it);
            record->handle->exited(status);
            break;
        }
    }
}
