#pragma once
// The master's manager of session processes: serves HubD's OPEN, CLOSE and
// CLEANUP per login mount namespace, reaps its children, keeps the served
// set on disk, and reports the session processes to HubD.

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/signals2/connection.hpp>

#include "cf_scoped_fd.h"
#include "sn_callback_wrapper.h"
#include "sn_exit_keeper.h"
#include "sn_fork.h"
#include "sn_fork_loop.h"
#include "sn_hubd_connector.h"
#include "sn_libparsec.h"
#include "sn_log_limiter.h"
#include "sn_pacer.h"
#include "sn_relay_limiter.h"
#include "sn_signal.h"
#include "sn_state_file.h"

class sn_session_manager_t : public sn_callback_wrapper_t {
public:
    // The report to HubD carries every session's list in one frame, which
    // the link bounds to 64 MiB. A session process holds its front ends to
    // 1 MiB and each of its three components to 1 MiB: twice that is one
    // session's share.
    static constexpr uint64_t session_appinfo_limit = 8 << 20; // bytes as reported
    // All lists together...
    static constexpr uint64_t report_appinfo_limit = 48 << 20; // bytes as reported
    // ...and the trusted exits of all sessions together, each session's
    // within its own keeper's bounds, leaving beside the strangers' share
    // some 7 MiB of the frame to every session's pid and label and to the
    // message around them: a report with its exits always fits a frame.
    static constexpr sn_exit_keeper_t::limits_t report_exit_limits{16384, 8 << 20};
    // Strangers' exits of all sessions together, within their share of
    // bytes: the least HubD may miss, and each kept costs the master more
    // than the bytes it reports.
    static constexpr size_t report_stranger_exits = 1024;

    sn_session_manager_t(boost::asio::io_context& io, sn_hubd_connector_t& hubd, const sn_libparsec_t* parsec);
    // In the master: the members go as members do. In a new session
    // process: see release_inherited.
    ~sn_session_manager_t();

    void set_config(unsigned revision, const nv::SessionConfig& config);
    // Terminates every session process; the event loop then runs dry once
    // the last one is reaped.
    void stop();

    // +1 for a session process started, -1 for one gone.
    sn_signal_t<void(int)> count_changed;

private:
    // Written only for news of its own session: the sessions forked since share its pages with the master.
    struct fork_t {
        std::unique_ptr<sn_fork_t> handle;
        struct stat ns {};
        int first_pid = 0;
        std::string security_context;
        // The last list received, each record with its size cached. A
        // record the next list holds unchanged stays as it is: strangers may
        // change theirs once a second in every session, and what the master
        // writes after a fork is copied page by page.
        std::vector<std::unique_ptr<const nv::AppInfo>> appinfo;
        // Whether each record of `appinfo` is a stranger's, at its index.
        std::vector<bool> stranger;
        // The size of the last list received, as the report carries it, and
        // that of its strangers' records.
        uint64_t appinfo_bytes = 0;
        uint64_t stranger_bytes = 0;
        // That list is above one session's share, and was not kept.
        bool over_share = false;
        // Its strangers' records were let go, here or by the session, past
        // their share (said once).
        bool strangers_left_out = false;
        // The bytes of the strangers' records let go here, whose list is
        // asked for again once their share has room for them.
        uint64_t strangers_dropped = 0;
        // Which list it is, in the order the master received them: the
        // reports have carried it when it is not above `reported_lists`.
        uint64_t list_serial = 0;
        // The exits its lists announced since the last report.
        sn_exit_keeper_t exits;
        boost::signals2::scoped_connection threat_connection;
        boost::signals2::scoped_connection appinfo_connection;
    };
    using fork_ptr_t = std::shared_ptr<fork_t>;
    // A session process gone with news HubD has not had: a list the
    // reports have not carried, or exits. Its record, without its handle,
    // stays until the next report has named it as it last was.
    struct departed_t {
        int pid;
        fork_ptr_t record;
    };
    using close_entry_t = std::variant<nv::Error, std::weak_ptr<fork_t>>;
    struct cleanup_entry_t {
        nv::Error error;
        std::vector<std::weak_ptr<fork_t>> awaited;
    };
    // A session process just forked, whose start finish_start completes
    // before HubD has its answer.
    struct started_t {
        fork_t* record;
        sn_label_ptr_t label;
    };
    struct inherited_t;
    // What a new session process keeps of its master's manager: reachable
    // for good, never freed.
    static inherited_t* kept_inheritance;

    void session_opened(int pid, bool restore);
    void session_closed(int pid);
    void cleanup_sessions();
    started_t do_fork(cf_scoped_fd ns_fd, const struct stat& ns_stat, int pid);
    void finish_start(started_t started);
    void release_inherited() noexcept;
    void notify_fork(boost::asio::execution_context::fork_event event);
    void fork_terminated(int pid);
    // What the report goes without, by the records' addresses, ascending:
    // whole lists, and the strangers' records of others.
    struct left_out_t {
        std::vector<const fork_t*> lists;
        std::vector<const fork_t*> strangers;
    };
    // Builds the report of every session's list, with the exits announced
    // since the last, and sends it; gives the bytes sent. Called through
    // `info_pacer` only.
    uint64_t send_info();
    left_out_t lists_left_out() const;
    // Says, through the limiter, what the report leaves out that the last
    // did not.
    void log_left_out(const left_out_t& now);
    // The report, each list with its exits; `added`: whether an exit was
    // added to a list (rather than carried as the record it holds).
    std::shared_ptr<const cf_ipc_frame_t> build_report(const left_out_t& out, bool& added) const;
    void set_appinfo(fork_t& record, sn::AppInfoList& list);
    // Keeps an exit of the session's, a stranger's within the strangers'
    // share, a trusted one within the bounds of its session and of all.
    void keep_exit(fork_t& record, const nv::AppInfo& exit, bool stranger);
    // Lets the oldest trusted exits of all sessions go while they hold more
    // than their bounds.
    void fit_trusted_exits();
    // Runs `change` on a keeper, with the totals kept up to date.
    template <class Change> void change_exits(sn_exit_keeper_t& exits, Change change);
    // Says the exits that keepers let go, through the limiter: false when
    // it holds the line back. A count is taken only once its line goes.
    bool say_dropped_exits(int pid, uint64_t count);
    void log_dropped_exits(int pid, sn_exit_keeper_t& exits);
    // A keeper that goes leaves what no line has said yet to untold_exits.
    void keep_untold_exits(int pid, sn_exit_keeper_t& exits);
    // Asks the sessions whose strangers' records were let go for their list
    // again, those that the share now has room for.
    void ask_for_strangers();
    // Whether the session a CLOSE or CLEANUP answer waits for has ended:
    // its record gone, or departed.
    static bool ended(const std::weak_ptr<fork_t>& awaited);
    // Before a CLOSE or CLEANUP answer: the report goes at once when
    // sessions that ended wait for it, so that none is named after the
    // answer.
    void report_departed();
    // Gives back what a session's list held of the report, once the
    // session has ended and HubD has had its news.
    void let_go(const fork_t& record);
    // Strangers' records past their share of the report are let go at once,
    // the largest part first: the master holds no more of them than it
    // reports, whatever the sessions strangers fill.
    void fit_strangers();
    void drop_strangers(fork_t& record);
    void say_strangers_left_out(fork_t& record, uint64_t bytes);
    void async_wait_sigchld();
    void sigchld_received(const boost::system::error_code& ec);
    bool session_gone(const fork_t& record) const;
    // The record of a namespace; null without one.
    const fork_ptr_t* find(const sn_ns_key_t& key) const;
    void flush_close_queue();
    void flush_cleanup_queue();

    boost::asio::io_context& io;
    sn_hubd_connector_t& hubd;
    const sn_libparsec_t* parsec;
    unsigned revision = 0;
    sn_state_file_t state_file;
    boost::asio::signal_set sigchld_set;
    // Before the records, whose handles run on it.
    sn_fork_loop_t loop;
    // The sessions' lines into the master's one log, on the handles' loop;
    // before the records, whose handles use it. Kept in a new session
    // process, as the records are.
    std::unique_ptr<sn_relay_limiter_t> relay_limiter;
    std::vector<fork_ptr_t> forks;
    // The namespace of each record of `forks`, at the same index: a lookup
    // reads no record, and a new entry moves none (as a rehash would).
    std::vector<sn_ns_key_t> keys;
    std::vector<std::pair<int, int>> early_exits;
    std::deque<close_entry_t> close_queue;
    std::deque<cleanup_entry_t> cleanup_queue;
    // The lists kept in the records, all together, as the report carries
    // them, and their strangers' records.
    uint64_t kept_appinfo_bytes = 0;
    uint64_t kept_stranger_bytes = 0;
    // The exits kept in all keepers: strangers', in the strangers' share
    // with their records, and the trusted ones.
    uint64_t kept_stranger_exit_bytes = 0;
    size_t kept_stranger_exits = 0;
    size_t kept_trusted_exits = 0;
    uint64_t kept_trusted_exit_bytes = 0;
    // Sessions gone, in the order they ended, whose news the next report
    // carries.
    std::deque<departed_t> departed;
    // Of sessions gone, (pid, count) of exits let go that no line has said.
    std::deque<std::pair<int, uint64_t>> untold_exits;
    // Lists received, and those of them the last report built had.
    uint64_t lists_received = 0;
    uint64_t reported_lists = 0;
    // Sessions whose strangers' records were let go here, and those whose
    // list is above one session's share.
    size_t strangers_dropped_sessions = 0;
    size_t over_share_sessions = 0;
    // What the last report went without: said once, not per report.
    left_out_t left_out;
    // The lines of what is left out, which strangers can bring about.
    sn_log_limiter_t left_out_lines;
    // The report is every session's lists at once, so its cost grows with
    // the sessions: it goes paced, whatever the sessions' lists do. Its
    // state is the manager's own, so that pacing writes no record.
    sn_pacer_t info_pacer;
    bool stopping = false;
    // Set in a new session process, whose copy of the manager is the
    // master's.
    bool inherited = false;
    boost::signals2::scoped_connection open_connection;
    boost::signals2::scoped_connection close_connection;
    boost::signals2::scoped_connection cleanup_connection;
    boost::signals2::scoped_connection hubd_write_connection;
};

// The namespace key of a stat result.
sn_ns_key_t sn_ns_key(const struct stat& st);
// The start time of a process: field 22 of /proc/PID/stat.
uint64_t get_starttime(int pid);
