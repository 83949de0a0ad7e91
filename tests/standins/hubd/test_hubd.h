#pragma once
// A stand-in for HubD in tests: it starts the real nivra-session with the
// monitor channel in NIVRA_MONITOR (and a log pipe in NIVRA_ADD_LOG_PIPE when
// asked), speaks the session protocol on the channel, can send frames that no
// HubD would, and collects what the daemon writes to stderr, to the log pipe
// and, in a private mount namespace, to syslog.
//
// Everything runs on the caller's thread: the daemon's output is read while
// a call waits (recv, expect, wait_log, wait_exit, pump), so a test that
// lets the daemon talk for long should keep calling one of them. With
// TEST_HUBD_VERBOSE set in the environment, the daemon's lines are echoed to
// the test's stderr as they arrive.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "hubd_session_ipc.pb.h"

namespace test_hubd {

using std::chrono::milliseconds;

// Bounds a hang only, so generous: under AddressSanitizer on a machine
// loaded to several times its cores, the daemon takes more than ten seconds
// to start.
constexpr milliseconds default_timeout{60000};

// Where the daemon's lines arrive.
enum class source_t { stderr_pipe, log_pipe, syslog };

struct exit_t {
    bool exited = false; // false: ended by a signal
    int status = -1;     // exit status when `exited`
    int signal = 0;      // the signal that ended it otherwise
};

struct options_t {
    // Set in the daemon's environment, over the defaults. The stand-in
    // removes NIVRA_*, LD_LIBRARY_PATH and STANDIN_PARSEC_* from the inherited
    // environment first, so that only what a test sets reaches the daemon.
    std::map<std::string, std::string> env;
    // Give the daemon a log pipe (NIVRA_ADD_LOG_PIPE).
    bool log_pipe = false;
    // Run the daemon in a mount namespace of its own in which /dev/log is a
    // datagram socket of the stand-in. See private_syslog_supported().
    bool private_syslog = false;
    // Descriptor numbers in the daemon.
    int monitor_fd = 3;
    int log_pipe_fd = 4;
    // Another build of the daemon (a benchmark's reference); empty: the one
    // built with the tests.
    std::string executable;
    // The soft limit of descriptors the daemon starts with; unset: this
    // process's own.
    std::optional<unsigned long> fd_soft_limit;
};

// True when this process may make the private mount namespace that
// options_t::private_syslog needs; otherwise `why` says what failed.
bool private_syslog_supported(std::string* why = nullptr);

class hubd_t {
public:
    // Starts the daemon. Throws std::runtime_error when it cannot.
    explicit hubd_t(options_t options = {});
    // Kills the daemon and every session process (the daemon's process
    // group) unless they have ended, and reaps the daemon.
    ~hubd_t();
    hubd_t(const hubd_t&) = delete;
    hubd_t& operator=(const hubd_t&) = delete;

    pid_t pid() const { return pid_; }

    // --- The monitor channel ---
    // The next message; MY_STAT_NOTIFICATIONs are only recorded in stats()
    // unless `with_stats`. Nothing within the timeout: nullopt.
    std::optional<nv::Session2HubdMessage> recv(milliseconds timeout = default_timeout, bool with_stats = false);
    // The next message with `tag`; the others received meanwhile are only
    // recorded in history(). Throws std::runtime_error on timeout.
    nv::Session2HubdMessage expect(nv::Session2HubdMessage::MessageTag tag, milliseconds timeout = default_timeout);
    // Exactly `count` raw bytes, before any frame parsing. Throws on timeout.
    std::string recv_raw(size_t count, milliseconds timeout = default_timeout);
    // Every message received so far except MY_STAT_NOTIFICATIONs, in order.
    const std::vector<nv::Session2HubdMessage>& history() const { return history_; }
    // Every MY_STAT_NOTIFICATION's statistics received so far, in order.
    const std::vector<nv::SessionAppStat>& stats() const { return stats_; }

    // False when the channel is closed or broken.
    bool send(const nv::Hubd2SessionMessage& message);
    bool send_raw(const std::string& bytes);
    // Closes HubD's end of the channel.
    void close_monitor();

    // Waits for GET_CONFIG_REQUEST and answers it.
    void configure(unsigned revision, const nv::SessionConfig& config, milliseconds timeout = default_timeout);

    // --- The process ---
    void signal(int sig) const;
    bool running();
    // The daemon's end; nullopt when it still runs after the timeout. Once
    // it has ended, stderr and the log pipe are read to their end (or for at
    // most two seconds, should a session process hold them).
    std::optional<exit_t> wait_exit(milliseconds timeout = default_timeout);

    // --- The daemon's lines ---
    // Everything received so far from `source`; syslog datagrams are joined
    // with newlines.
    std::string log(source_t source);
    // Waits until the text from `source` contains `text`.
    bool wait_log(source_t source, const std::string& text, milliseconds timeout = default_timeout);
    // Reads whatever is there for up to `duration`.
    void pump(milliseconds duration);
    // The same for the daemon's lines alone: HubD reads nothing on the
    // monitor channel meanwhile, and the daemon never waits on its lines.
    void pump_logs(milliseconds duration);
    // How often `text` occurs in what has come from `source` so far,
    // reading nothing more.
    size_t log_count(source_t source, const std::string& text) const;
    // Waits until `text` has come from `source` `times` times, reading the
    // daemon's lines alone, as pump_logs does.
    bool wait_log_count(source_t source, const std::string& text, size_t times, milliseconds timeout = default_timeout);

private:
    struct fd_t {
        int fd = -1;
        ~fd_t();
        void close();
    };

    void spawn(const options_t& options);
    bool poll_once(int timeout_ms, bool monitor = true);
    std::optional<nv::Session2HubdMessage> take_message();
    template <class Done> bool pump_until(milliseconds timeout, Done done, bool monitor = true);
    const std::string& text_of(source_t source) const;

    pid_t pid_ = -1;
    std::optional<exit_t> exit_;
    std::string dir_; // scratch directory for the syslog socket
    fd_t monitor_;
    fd_t stderr_;
    fd_t log_pipe_;
    fd_t syslog_;
    std::string monitor_in_;
    std::string stderr_text_;
    std::string log_pipe_text_;
    std::string syslog_text_;
    std::vector<nv::Session2HubdMessage> history_;
    std::vector<nv::SessionAppStat> stats_;
};

// --- Messages ---
// A frame as the link framing carries it: 4-byte length in host byte order,
// then the body.
std::string frame(const std::string& body);

nv::Log stderr_log(bool show_timestamp = false);
nv::Log file_log(const std::string& path);
nv::Log syslog_log(const std::string& ident = {}, nv::Log::LogFacility facility = nv::Log::DAEMON);

// A configuration with `state_path`, `log_level` and, when given,
// `actual_log`.
nv::SessionConfig make_config(const std::string& state_path, nv::LogLevel level = nv::LOG_LEVEL_DEBUG,
                              const std::optional<nv::Log>& actual_log = stderr_log());

nv::Hubd2SessionMessage config_response(unsigned revision, const nv::SessionConfig& config);
nv::Hubd2SessionMessage open_request(pid_t pid);
nv::Hubd2SessionMessage close_request(pid_t pid);
nv::Hubd2SessionMessage cleanup_request();

std::string tag_name(nv::Session2HubdMessage::MessageTag tag);

} // namespace test_hubd
