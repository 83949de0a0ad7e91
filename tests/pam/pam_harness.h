// Drives pam_nivra_session the way a login does: through the real libpam, in a
// forked login process, against a stand-in for HubD's admin socket.
//
// The login process runs in a private mount namespace with its own /tmp,
// /run, /dev and /etc/passwd, so that the environment file, the login uid and
// the syslog socket of one test never meet those of another test or of the
// machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pamtest {

using bytes_t = std::vector<uint8_t>;

bytes_t unhex(const std::string& text); // "08 96 01" -> bytes
std::string hex(const bytes_t& data);   // bytes -> "08 96 01"
bytes_t varint(uint64_t value);
bytes_t length_prefix(uint32_t length); // 4 bytes, host byte order
bytes_t frame(const bytes_t& body);
bytes_t operator+(bytes_t a, const bytes_t& b);

// The requests as HubD receives them, length prefix included.
enum class request_t { open, close, cleanup };
bytes_t request_frame(request_t request, uint32_t pid);

// One step of the stand-in's answer.
struct action_t {
    enum kind_t { send, pause, call } kind;
    bytes_t data;
    std::chrono::milliseconds delay{0};
    std::function<void(pid_t peer)> fn;
};
action_t send_bytes(bytes_t data);
action_t pause_for(std::chrono::milliseconds delay);
action_t call(std::function<void(pid_t peer)> fn);

// One connection to the stand-in: the request it must carry and the answer.
// With `hold` the stand-in keeps its end open until the module closes its own,
// and complains about any byte beyond the request; otherwise it closes right
// after the answer. Without `read_request` it hangs up at once.
struct exchange_t {
    request_t request;
    std::vector<action_t> answer;
    bool hold = true;
    bool read_request = true;
};
exchange_t answer(request_t request, const bytes_t& body);
exchange_t scripted(request_t request, std::vector<action_t> steps, bool hold);
exchange_t hang_up(request_t request);

// Answers to OPEN_SESSION_REQUEST as HubD's generated code writes them.
extern const bytes_t put_env_true;   // 08 96 01 b0 09 01
extern const bytes_t put_env_false;  // 08 96 01 b0 09 00
extern const bytes_t put_env_absent; // 08 96 01

struct log_line_t {
    int severity;
    std::string text;
    bool operator==(const log_line_t& other) const;
};
std::ostream& operator<<(std::ostream& out, const log_line_t& line);
log_line_t err(const std::string& text);
log_line_t warning(const std::string& text);

// The login process's side. Everything it learns goes to the report, which
// the test reads once the process has ended.
class login_t {
public:
    login_t(int report_fd, std::string dir, std::string confdir, std::string service);

    void report(const std::string& key, const std::string& value);

    // Runs one PAM transaction for `user` (nullptr: none given) with the given
    // operations ("open", "close") in order. Reports "<op>" (the PAM result
    // code), "<op>.public", "<op>.admin" (the PAM environment) and
    // "<op>.file" (the environment file) after each, and "loginuid" at the end.
    // `before` runs after pam_start, right before the first operation.
    void pam(const char* user, const std::vector<std::string>& operations, const std::function<void()>& before = {});
    // Runs pamtester under pam_wrapper with the same service file; reports
    // "<op>.file" after each run and "pamtester" (exit status, output).
    void pamtester(const char* user, const std::string& operation);

    std::string ns() const;       // inode number of this mount namespace
    std::string env_file() const; // "/tmp/.nivra.session.env.<ns>"
    static std::string file_state(const std::string& path);
    static void write_file(const std::string& path, const std::string& contents, mode_t mode);

private:
    int report_fd_;
    std::string dir_, confdir_, service_;
};

struct outcome_t {
    std::string skipped; // the sandbox could not be made
    std::multimap<std::string, std::string> report;
    std::vector<log_line_t> log;       // the module's syslog lines
    std::vector<std::string> problems; // what the stand-in or the runner saw wrong
    std::vector<std::string> requests; // hex of every request received
    pid_t login_pid = -1;
    std::vector<pid_t> peers; // pid of each connecting process

    std::string get(const std::string& key) const; // "<missing>" when not reported
};

// A temporary directory with the stand-in's socket, the service file and the
// user database of the login sandbox.
class harness_t {
public:
    harness_t();
    ~harness_t();
    harness_t(const harness_t&) = delete;
    harness_t& operator=(const harness_t&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& socket_path() const { return socket_path_; }
    static const char* module_path();

    // The service file: one "session required <module> <args>" line each.
    void service(const std::vector<std::string>& module_args);
    // Moves the stand-in's listening socket to another path.
    void listen_at(const std::string& path);

    outcome_t run(const std::vector<exchange_t>& exchanges, const std::function<void(login_t&)>& body);

private:
    std::string dir_, socket_path_, confdir_, sandbox_module_;
    int listen_fd_ = -1;
};

// With this on, the login process's connect() returns only once the stand-in
// has closed its end of the new connection.
void hold_connects_until_peer_closes(bool on);

// Runtimes of the sanitizers this test program itself was built with (full
// paths), to be preloaded into programs that load the module.
std::vector<std::string> sanitizer_runtimes();

} // namespace pamtest
