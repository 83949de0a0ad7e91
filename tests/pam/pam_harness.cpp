/*
 * Runs a PAM session module in a forked login process while the parent plays the daemon at the
 * other end of its socket. harness_t prepares a directory with accounts, service file, module copy
 * and listening socket; run() then forks, and the child enters a private mount namespace, collects
 * syslog and executes the test's body. The parent answers each connection from the next scripted
 * exchange and gathers the child's key/value records from a pipe. Once the child has ended, the
 * records, syslog lines and protocol mismatches are merged into an outcome_t. service() has to be
 * called before run(), because the child reads that file.
 */
#include "pam_harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Weak, so the address is null when LeakSanitizer is not linked in; login_main() tests for that
// before calling.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
extern char** environ;

namespace pamtest {

namespace {

constexpr const char* service_name = "nivra-test";
constexpr auto run_limit = std::chrono::seconds(90); // longest login the runner waits for
// Much shorter than run_limit, so a module that connects but sends too little is recorded with a
// short request instead of using up the whole run.
constexpr int request_read_ms = 10000;

// Read by the connect() wrapper at the end. Setting it inside a login body changes only that
// process's copy; setting it before run() lets the child inherit it.
bool hold_connect = false;

// Reads errno, so call it before anything else can overwrite the failed call's value.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads until end of file without asking for the size, which also suits /proc files. An unreadable
// file gives an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* pam_code_name(int code)
{
    switch (code) {
    case PAM_SUCCESS: return "PAM_SUCCESS";
    case PAM_SESSION_ERR: return "PAM_SESSION_ERR";
    default: return nullptr;
    }
}

// Codes without a name are still reported, for example 7 as "PAM code 7".
std::string pam_code(int code)
{
    const char* name = pam_code_name(code);
    return name ? name : "PAM code " + std::to_string(code);
}

// Any prompt from the stack fails with PAM_CONV_ERR, so a login never waits for input.
int refuse_conversation(int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }

// --- the login process's sandbox -------------------------------------------

struct sandbox_error {
    // True only when the namespace cannot be created at all; the run is then marked as skipped,
    // while other setup errors become problems.
    bool unavailable;
    std::string what;
};

void must(bool ok, const std::string& what)
{
    if (!ok)
        throw sandbox_error{false, errno_text(what)};
}

// Must run in the forked child, since it changes the mounts and umask of the calling process. The
// order of steps matters: each new tmpfs hides what lay below it.
void enter_sandbox(const std::string& dir, const std::string& socket_path)
{
    if (unshare(CLONE_NEWNS) < 0)
        throw sandbox_error{true, errno_text("unshare(CLONE_NEWNS)")};
    // Without this, mounts made below could propagate back into the namespace the test runner
    // lives in.
    must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    // Opened inside the new namespace: only its own mounts can be bound.
    int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    must(dir_fd >= 0, "open " + dir);

    const std::string hostdev = dir + "/hostdev";
    must(mount("/dev", hostdev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /dev");

    // A /tmp of our own, with the test directory (which lies in /tmp) put back.
    must(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0, "mount /tmp");
    must(mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
    // The descriptor still refers to the original directory, although the new tmpfs now covers its
    // path.
    const std::string dir_by_fd = "/proc/self/fd/" + std::to_string(dir_fd);
    must(mount(dir_by_fd.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + dir);
    close(dir_fd);

    // The stand-in also answers at the module's default admin socket.
    must(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "mount /run");
    // A bind mount needs an existing target, so an empty file is created for the socket to be
    // mounted over.
    int stub = open("/run/.nivra.admin", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    must(stub >= 0, "create /run/.nivra.admin");
    close(stub);
    must(mount(socket_path.c_str(), "/run/.nivra.admin", nullptr, MS_BIND, nullptr) == 0, "bind the admin socket");

    // A /dev whose "log" is ours.
    must(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0, "mount /dev");
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"})
        must(symlink((hostdev + "/" + node).c_str(), (std::string("/dev/") + node).c_str()) == 0,
             std::string("link /dev/") + node);
    must(symlink("/proc/self/fd", "/dev/fd") == 0, "link /dev/fd");

    // Account lookups that read /etc/passwd now find the users written by the harness_t
    // constructor.
    const std::string passwd = dir + "/passwd";
    must(mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0, "bind /etc/passwd");
    // Makes the modes of files created during the login independent of the umask the tests were
    // started with.
    umask(022);
}

// Receives the datagrams that syslog() sends to /dev/log; a thread drains the
// socket so that a chatty stack never blocks on a full queue.
class syslog_sink_t {
public:
    // Call after enter_sandbox(), so that /dev/log is created in the private /dev and not in the
    // machine's own.
    void start()
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        must(fd_ >= 0, "syslog socket");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        must(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "bind /dev/log");
        // Only this thread touches lines_ until stop() has joined it, which is why no lock is
        // needed.
        reader_ = std::thread([this] {
            char buf[16384];
            for (;;) {
                // Each recv() returns one datagram, hence one syslog message; anything beyond
                // 16384 bytes of it is cut off.
                ssize_t n = recv(fd_, buf, sizeof(buf), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                lines_.emplace_back(buf, static_cast<size_t>(n));
            }
        });
    }

    // shutdown() wakes the blocked recv(), which first hands out datagrams already queued and then
    // returns 0. Joining before lines_ is read makes the result complete.
    std::vector<std::string> stop()
    {
        shutdown(fd_, SHUT_RDWR);
        reader_.join();
        close(fd_);
        return lines_;
    }

private:
    int fd_ = -1;
    std::thread reader_;
    std::vector<std::string> lines_;
};

// The child's whole life. It leaves through _exit(), so neither the test program's exit handlers
// nor the inherited harness_t's destructor, which would delete the shared directory, run here.
[[noreturn]] void login_main(int report_fd, const std::string& dir, const std::string& confdir,
                             const std::string& socket_path, const std::function<void(login_t&)>& body)
{
    // With the default action, an unguarded write to a closed socket kills this process, and run()
    // reports the signal.
    signal(SIGPIPE, SIG_DFL);
    login_t login(report_fd, dir, confdir, service_name);
    syslog_sink_t sink;
    try {
        enter_sandbox(dir, socket_path);
        sink.start();
    } catch (const sandbox_error& e) {
        // Exits with 0 because the record itself carries the result; a nonzero status would add a
        // second problem in run().
        login.report(e.unavailable ? "sandbox.unavailable" : "sandbox.error", e.what);
        _exit(0);
    }
    try {
        login.report("ns", login.ns());
        body(login);
    } catch (const std::exception& e) {
        login.report("error", e.what());
    }
    // Sent after the body has ended, so messages from its last PAM call are included, also when
    // the body threw.
    for (const auto& line : sink.stop())
        login.report("syslog", line);
    if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
        login.report("error", "LeakSanitizer found leaks in the login process");
    _exit(0);
}

// --- the stand-in's side ----------------------------------------------------

using clock_type = std::chrono::steady_clock;

// Never negative, because poll() would take a negative timeout as "wait forever". Less than one
// millisecond left counts as 0.
int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads up to n bytes before the deadline; returns how many arrived (fewer on
// end of file or time-out).
size_t read_until(int fd, uint8_t* buf, size_t n, clock_type::time_point deadline)
{
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        // The remaining time is computed anew on each round, so a peer that sends byte by byte
        // cannot extend the deadline.
        int ready = poll(&p, 1, ms_left(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t got = read(fd, buf + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// MSG_NOSIGNAL turns a vanished peer into an EPIPE error and a false result, where SIGPIPE would
// end the test runner.
bool send_all(int fd, const bytes_t& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Handles one accepted connection; the caller closes it. A null exchange means the script has run
// out: the request is still read and recorded, then reported as unexpected.
void serve(int conn, const exchange_t* exchange, outcome_t& out, clock_type::time_point deadline)
{
    ucred peer{};
    socklen_t peer_len = sizeof(peer);
    // The kernel supplies these credentials, so the pid is known before a byte is read and even
    // when the request is left unread.
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) < 0)
        out.problems.push_back(errno_text("SO_PEERCRED"));
    out.peers.push_back(peer.pid);
    if (exchange != nullptr && !exchange->read_request)
        return;

    auto request_deadline = std::min(deadline, clock_type::now() + std::chrono::milliseconds(request_read_ms));
    bytes_t request(4);
    // Shrinks the buffer to what really arrived, so a truncated request is recorded as it was.
    request.resize(read_until(conn, request.data(), 4, request_deadline));
    if (request.size() == 4) {
        uint32_t length;
        std::memcpy(&length, request.data(), 4);
        // A claimed length above 64 is not followed: only the four prefix bytes are recorded,
        // without waiting for a body that may never come.
        if (length <= 64) {
            request.resize(4 + length);
            request.resize(4 + read_until(conn, request.data() + 4, length, request_deadline));
        }
    }
    out.requests.push_back(hex(request));

    if (exchange == nullptr) {
        out.problems.push_back("unexpected connection with request " + hex(request));
        return;
    }
    // Built with the kernel's pid, so an open or close request matches only if it carries the pid
    // of the process that connected.
    const bytes_t expected = request_frame(exchange->request, static_cast<uint32_t>(peer.pid));
    if (request != expected)
        out.problems.push_back("request was " + hex(request) + ", expected " + hex(expected));

    // Played even after a mismatch, so the module still gets its reply and the login can go on to
    // its end.
    for (const auto& step : exchange->answer) {
        switch (step.kind) {
        case action_t::send:
            if (!send_all(conn, step.data))
                out.problems.push_back(errno_text("stand-in send"));
            break;
        case action_t::pause: std::this_thread::sleep_for(step.delay); break;
        case action_t::call: step.fn(peer.pid); break;
        }
    }

    // Keeps the connection open until the module closes it or the run's deadline passes, and
    // catches stray bytes sent after the request.
    if (exchange->hold) {
        uint8_t extra[256];
        size_t n = read_until(conn, extra, sizeof(extra), deadline);
        if (n > 0)
            out.problems.push_back("module sent more than its request: " + hex(bytes_t(extra, extra + n)));
    }
}

// Splits a raw message into severity and text. "<83>" followed by the module's prefix gives
// priority 83: 83 & ~7 is 80, which is LOG_AUTHPRIV, and 83 & 7 is 3, which is LOG_ERR.
void parse_syslog(const std::string& raw, outcome_t& out)
{
    static const std::string prefix = std::string("pam_nivra_session(") + service_name + ":session): ";
    std::string line = raw;
    while (!line.empty() && (line.back() == '\0' || line.back() == '\n'))
        line.pop_back();
    size_t at = line.find(prefix);
    // Messages from other programs or PAM modules are kept in the report, but stay out of the log
    // that tests compare.
    if (line.empty() || line[0] != '<' || at == std::string::npos) {
        out.report.emplace("syslog.other", line);
        return;
    }
    int priority = std::stoi(line.substr(1));
    if ((priority & ~7) != LOG_AUTHPRIV)
        out.problems.push_back("syslog line not of facility authpriv: " + line);
    out.log.push_back({priority & 7, line.substr(at + prefix.size())});
}

// Reverses login_t::report(): each record is a key and a value, both preceded by a four-byte
// length in host order. Some keys are routed to the log, the skip reason or the problems; the rest
// go into the report.
void read_report(const std::string& data, outcome_t& out)
{
    size_t pos = 0;
    auto take = [&](std::string& field) {
        uint32_t len;
        // pos never passes the end, so comparing against the remaining size cannot wrap, even for
        // a huge length.
        if (data.size() - pos < 4)
            return false;
        std::memcpy(&len, data.data() + pos, 4);
        pos += 4;
        if (data.size() - pos < len)
            return false;
        field.assign(data, pos, len);
        pos += len;
        return true;
    };
    std::string key, value;
    while (pos < data.size()) {
        if (!take(key) || !take(value)) {
            // Happens when the process died in the middle of a record; the records before it have
            // already been taken.
            out.problems.push_back("torn report from the login process");
            return;
        }
        if (key == "syslog")
            parse_syslog(value, out);
        else if (key == "sandbox.unavailable")
            out.skipped = "no private mount namespace for the login process (needs root): " + value;
        else if (key == "sandbox.error" || key == "error")
            out.problems.push_back(key + ": " + value);
        else
            out.report.emplace(key, value);
    }
}

int collect_sanitizer(dl_phdr_info* info, size_t, void* data)
{
    auto* found = static_cast<std::vector<std::string>*>(data);
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    // Matches part of the path, so the directory and any version suffix do not matter.
    for (const char* runtime : {"/libasan.so", "/libubsan.so", "/libtsan.so"})
        if (name.find(runtime) != std::string::npos)
            found->push_back(name);
    // Zero tells dl_iterate_phdr() to go on to the next object.
    return 0;
}

} // namespace

// --- wire helpers -------------------------------------------------------------

bytes_t unhex(const std::string& text)
{
    bytes_t out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

std::string hex(const bytes_t& data)
{
    std::ostringstream out;
    for (size_t i = 0; i < data.size(); ++i) {
        // Data of 65 to 80 bytes is still printed in full; only longer data is cut after 64.
        if (i == 64 && data.size() > 80) {
            out << " ... (" << data.size() << " bytes)";
            break;
        }
        // Widened to unsigned because a uint8_t would be printed as a character.
        out << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << unsigned{data[i]};
    }
    return out.str();
}

// Emits seven bits at a time, lowest first, with the top bit set while more follow. 300 gives AC
// 02: the low byte of 300 | 0x80 is AC, and 300 >> 7 is 2. Zero gives a single 00.
bytes_t varint(uint64_t value)
{
    bytes_t out;
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
    return out;
}

// Copied in host byte order, the same way serve() reads it back.
bytes_t length_prefix(uint32_t length)
{
    bytes_t out(4);
    std::memcpy(out.data(), &length, 4);
    return out;
}

bytes_t frame(const bytes_t& body) { return length_prefix(static_cast<uint32_t>(body.size())) + body; }

bytes_t operator+(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// For a close with pid 300 the five fixed bytes are followed by AC 02, so the length prefix says
// 7. A cleanup request ignores the pid.
bytes_t request_frame(request_t request, uint32_t pid)
{
    switch (request) {
    case request_t::open: return frame(unhex("08 96 01 98 08") + varint(pid));
    case request_t::close: return frame(unhex("08 97 01 98 08") + varint(pid));
    case request_t::cleanup: break;
    }
    return frame(unhex("08 98 01"));
}

action_t send_bytes(bytes_t data) { return {action_t::send, std::move(data), {}, {}}; }

action_t pause_for(std::chrono::milliseconds delay) { return {action_t::pause, {}, delay, {}}; }

action_t call(std::function<void(pid_t)> fn) { return {action_t::call, {}, {}, std::move(fn)}; }

// The usual exchange: body gets its length prefix here, and the connection then stays open until
// the module closes it.
exchange_t answer(request_t request, const bytes_t& body) { return {request, {send_bytes(frame(body))}, true, true}; }

// Steps are sent exactly as given, without an added length prefix, so a test can split, delay or
// malform a reply.
exchange_t scripted(request_t request, std::vector<action_t> steps, bool hold)
{
    return {request, std::move(steps), hold, true};
}

// Closes the connection without reading. The peer's pid is recorded, but no entry is added to the
// outcome's requests.
exchange_t hang_up(request_t request) { return {request, {}, false, false}; }

// These are bare bodies; pass them to answer() or frame() to get the length prefix.
const bytes_t put_env_true = unhex("08 96 01 b0 09 01");
const bytes_t put_env_false = unhex("08 96 01 b0 09 00");
const bytes_t put_env_absent = unhex("08 96 01");

bool log_line_t::operator==(const log_line_t& other) const { return severity == other.severity && text == other.text; }

std::ostream& operator<<(std::ostream& out, const log_line_t& line)
{
    // Ordered by syslog severity, 0 to 7; the mask below keeps the index inside the table.
    const char* names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    return out << names[line.severity & 7] << " \"" << line.text << "\"";
}

log_line_t err(const std::string& text) { return {LOG_ERR, text}; }

log_line_t warning(const std::string& text) { return {LOG_WARNING, text}; }

// --- the login side -----------------------------------------------------------

login_t::login_t(int report_fd, std::string dir, std::string confdir, std::string service)
    : report_fd_(report_fd), dir_(std::move(dir)), confdir_(std::move(confdir)), service_(std::move(service))
{}

// Sends one record to run() over the pipe, in the layout read_report() expects.
void login_t::report(const std::string& key, const std::string& value)
{
    std::string record;
    for (const std::string* field : {&key, &value}) {
        uint32_t len = static_cast<uint32_t>(field->size());
        record.append(reinterpret_cast<const char*>(&len), 4);
        record += *field;
    }
    size_t done = 0;
    // A pipe may accept only part of a large record, so writing continues until all of it is out.
    while (done < record.size()) {
        ssize_t n = write(report_fd_, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // With the pipe gone nothing more can be reported; the exit status 3 is what run() will
        // see.
        if (n <= 0)
            _exit(3);
        done += static_cast<size_t>(n);
    }
}

// The inode number identifies the mount namespace. It has the sandbox's value only when called in
// the login process after enter_sandbox().
std::string login_t::ns() const
{
    struct stat st {};
    if (stat("/proc/self/ns/mnt", &st) < 0)
        throw std::runtime_error(errno_text("stat /proc/self/ns/mnt"));
    return std::to_string(st.st_ino);
}

std::string login_t::env_file() const { return "/tmp/.nivra.session.env." + ns(); }

// Describes a path in one string that tests can compare, such as "file 0600 A=1" for mode, then
// contents. lstat() keeps a symlink from being followed, so it shows up as a link.
std::string login_t::file_state(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) < 0)
        return errno == ENOENT ? "absent" : errno_text("lstat");
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink() adds no terminating null, so the returned length delimits the target.
        ssize_t n = readlink(path.c_str(), target, sizeof(target));
        return "symlink -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISDIR(st.st_mode))
        return "directory";
    if (!S_ISREG(st.st_mode))
        return "other";
    std::ostringstream out;
    out << "file " << std::oct << std::setw(4) << std::setfill('0') << (st.st_mode & 07777) << " " << slurp(path);
    return out.str();
}

// The fchmod() is needed because open() filters the mode through the umask and ignores it for a
// file that already exists.
void login_t::write_file(const std::string& path, const std::string& contents, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
        throw std::runtime_error(errno_text("write " + path));
    fchmod(fd, mode);
    close(fd);
}

// Runs the operations in this process on a single PAM handle, so state the module keeps on the
// handle carries over from one to the next. Each operation reports its result, duration, two PAM
// variables and the session file under its own name, for example "open.ms".
void login_t::pam(const char* user, const std::vector<std::string>& operations, const std::function<void()>& before)
{
    const pam_conv conversation{refuse_conversation, nullptr};
    pam_handle_t* handle = nullptr;
    // The directory argument makes libpam read the file written by harness_t::service().
    int rc = pam_start_confdir(service_.c_str(), user, &conversation, confdir_.c_str(), &handle);
    if (rc != PAM_SUCCESS)
        throw std::runtime_error("pam_start_confdir: " + pam_code(rc));
    // Runs once the handle exists but before the first operation, letting a test change the
    // surroundings at that point.
    if (before)
        before();
    for (const auto& op : operations) {
        auto started = clock_type::now();
        // Any name other than "open" closes the session.
        rc = op == "open" ? pam_open_session(handle, 0) : pam_close_session(handle, 0);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started);
        report(op, pam_code(rc));
        report(op + ".ms", std::to_string(took.count()));
        const std::pair<const char*, const char*> variables[] = {{".public", "NVR_PUBLIC_SOCKET"},
                                                                 {".admin", "NVR_ADMIN_SOCKET"}};
        for (const auto& [suffix, name] : variables) {
            const char* value = pam_getenv(handle, name);
            report(op + suffix, value ? value : "<unset>");
        }
        report(op + ".file", file_state(env_file()));
    }
    pam_end(handle, rc);
    std::string loginuid = slurp("/proc/self/loginuid");
    report("loginuid", loginuid);
}

// Performs the operation in a separate pamtester process, with libpam_wrapper pointing it at the
// harness's service directory. It thus shows what happens when the connecting process is not the
// login process itself.
void login_t::pamtester(const char* user, const std::string& operation)
{
    const std::string program = NIVRA_PAMTESTER;
    const std::string wrapper = NIVRA_PAM_WRAPPER;
    if (program.empty() || wrapper.empty()) {
        report("pamtester.missing", "pamtester or libpam_wrapper was not found at configure time");
        return;
    }

    // Everything the exec needs is built before fork: the syslog reader runs
    // on another thread of this process.
    std::string preload;
    const auto runtimes = sanitizer_runtimes();
    // The sanitizer runtimes go first because AddressSanitizer refuses to start when another
    // library is loaded ahead of it.
    for (const auto& runtime : runtimes)
        preload += runtime + ":";
    preload += wrapper;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        // Inherited settings are dropped so that the ones added below do not appear twice; the
        // bare "PAM_WRAPPER" prefix covers all of that library's variables.
        if (var.rfind("LD_PRELOAD=", 0) != 0 && var.rfind("ASAN_OPTIONS=", 0) != 0 && var.rfind("PAM_WRAPPER", 0) != 0)
            env.push_back(var);
    }
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("PAM_WRAPPER=1");
    env.push_back("PAM_WRAPPER_SERVICE_DIR=" + confdir_);
    env.push_back("PAM_WRAPPER_USE_SYSLOG=1");
    if (!runtimes.empty()) {
        // pamtester and pam_wrapper are not ours to keep leak-free.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        // AddressSanitizer does not support libraries loaded with RTLD_DEEPBIND.
        env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
    }
    // These pointers refer to the strings in env, which must not change from here until execve().
    std::vector<char*> envp;
    for (auto& var : env)
        envp.push_back(var.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program, "-v", service_, user, operation};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        throw std::runtime_error(errno_text("pipe2"));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held its own write end, the loop below would never see end of file.
    close(out[1]);
    std::string output;
    char buf[4096];
    ssize_t n;
    // The output is drained before waitpid(); a child blocked on a full pipe would otherwise never
    // exit.
    while ((n = read(out[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string how = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    report(operation + ".pamtester", how);
    report(operation + ".output", output);
    // Lets a test compare this pid with the peer pids that serve() recorded.
    report(operation + ".pid", std::to_string(pid));
    report(operation + ".file", file_state(env_file()));
}

// "<missing>" means the key was never reported, which differs from an empty value and from the
// "<unset>" of a PAM variable.
std::string outcome_t::get(const std::string& key) const
{
    auto it = report.find(key);
    return it == report.end() ? "<missing>" : it->second;
}

// --- the harness --------------------------------------------------------------

harness_t::harness_t()
{
    // The login sandbox puts this directory back at the same path inside its
    // own /tmp, which is why it lies directly in /tmp.
    char name[] = "/tmp/nivra-pam-test.XXXXXX";
    if (mkdtemp(name) == nullptr)
        throw std::runtime_error(errno_text("mkdtemp"));
    dir_ = name;
    // mkdtemp() creates the directory with mode 0700, which would keep other users from reaching
    // the socket inside.
    chmod(dir_.c_str(), 0755);
    confdir_ = dir_ + "/pam.d";
    mkdir(confdir_.c_str(), 0755);
    mkdir((dir_ + "/hostdev").c_str(), 0755);

    const std::string wide_gecos(6000, 'w'); // far beyond getpwnam_r's first buffer
    std::ofstream passwd(dir_ + "/passwd");
    // The uid of "nouid", 4294967295, is (uid_t)-1, the value the kernel uses for a login uid that
    // is not set.
    passwd << "root:x:0:0:root:/root:/bin/sh\n"
           << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
           << "nivra:x:4242:4242:Nivra Tester:/home/nivra:/bin/sh\n"
           << "wide:x:4343:4343:" << wide_gecos << ":/home/wide:/bin/sh\n"
           << "nouid:x:4294967295:4294967295:no login uid:/:/bin/sh\n";
    passwd.close();

    // The module is loaded from a copy in this directory: the login sandbox
    // hides the rest of /tmp, where the build tree itself may lie.
    sandbox_module_ = dir_ + "/pam_nivra_session.so";
    std::filesystem::copy_file(module_path(), sandbox_module_);

    socket_path_ = dir_ + "/hubd.sock";
    listen_at(socket_path_);
}

harness_t::~harness_t()
{
    if (listen_fd_ >= 0)
        close(listen_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

const char* harness_t::module_path() { return NIVRA_PAM_MODULE; }

// Replaces the service file. Each element becomes one session line, so several elements load the
// module several times in one stack.
void harness_t::service(const std::vector<std::string>& module_args)
{
    std::ofstream file(confdir_ + "/" + service_name);
    for (const auto& args : module_args)
        file << "session required " << sandbox_module_ << " " << args << "\n";
}

void harness_t::listen_at(const std::string& path)
{
    if (listen_fd_ >= 0) {
        // The old path is removed as well, since bind() fails on a path that already exists.
        close(listen_fd_);
        unlink(socket_path_.c_str());
    }
    socket_path_ = path;
    sockaddr_un addr{};
    // Leaves room for the terminating null that the zeroed address supplies.
    if (path.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("socket path too long: " + path);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Connecting to a Unix socket needs write permission on its file, hence mode 0666 for logins
    // under any user.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        chmod(path.c_str(), 0666) < 0 || listen(listen_fd_, 16) < 0)
        throw std::runtime_error(errno_text("listen at " + path));
}

// Serves connections and collects the report in a single loop. Exchanges are used strictly in
// order of connection, one each, whether or not the request matches.
outcome_t harness_t::run(const std::vector<exchange_t>& exchanges, const std::function<void(login_t&)>& body)
{
    outcome_t out;
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) < 0)
        throw std::runtime_error(errno_text("pipe2"));
    std::cout.flush();
    std::cerr.flush();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(errno_text("fork"));
    if (pid == 0) {
        close(report_pipe[0]);
        login_main(report_pipe[1], dir_, confdir_, socket_path_, body);
    }
    // End of file on the pipe marks the end of the login, and it cannot arrive while the parent
    // still holds a write end.
    close(report_pipe[1]);
    out.login_pid = pid;

    const auto deadline = clock_type::now() + run_limit;
    std::string report;
    size_t next = 0;
    bool login_done = false;
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {report_pipe[0], POLLIN, 0}};
        // Once the login has ended, only a connection already waiting counts.
        int ready = poll(fds, login_done ? 1 : 2, login_done ? 0 : ms_left(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout before the login ended means it hung; killing it lets waitpid() below return.
        // Afterwards, zero simply means that no connection is waiting.
        if (ready <= 0) {
            if (!login_done) {
                out.problems.push_back("the login process hung; killed");
                kill(pid, SIGKILL);
            }
            break;
        }
        if (login_done && !(fds[0].revents & POLLIN))
            break;
        if (fds[0].revents & POLLIN) {
            int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                serve(conn, next < exchanges.size() ? &exchanges[next] : nullptr, out, deadline);
                close(conn);
                // Counts connections beyond the script too; serve() has already reported those as
                // problems.
                ++next;
            }
            continue;
        }
        // Tests for any event, because a closed pipe may signal only POLLHUP; the read() then
        // returns 0.
        if (!login_done && fds[1].revents) {
            char buf[65536];
            ssize_t n = read(report_pipe[0], buf, sizeof(buf));
            if (n > 0)
                report.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                login_done = true;
        }
    }
    close(report_pipe[0]);

    int status = 0;
    waitpid(pid, &status, 0);
    // login_main() ends with status 0, so anything else means a crash, a failed report or an exit
    // called from within the body.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out.problems.push_back(WIFSIGNALED(status)
                                   ? "login process killed by signal " + std::to_string(WTERMSIG(status))
                                   : "login process exited with " + std::to_string(WEXITSTATUS(status)));
    read_report(report, out);
    // Only too few connections are checked here, and not for a skipped run, whose body never
    // started.
    if (out.skipped.empty() && next < exchanges.size())
        out.problems.push_back("the stand-in heard " + std::to_string(next) + " request(s), expected " +
                               std::to_string(exchanges.size()));
    return out;
}

// Looks at the libraries loaded in this process; the list is empty when no shared sanitizer
// runtime is among them.
std::vector<std::string> sanitizer_runtimes()
{
    std::vector<std::string> found;
    dl_iterate_phdr(collect_sanitizer, &found);
    return found;
}

void hold_connects_until_peer_closes(bool on) { hold_connect = on; }

} // namespace pamtest

// Stands between the module and the C library's connect(): with the switch on,
// a connect returns only once the peer has closed its end, which lets a test
// make HubD hang up before the request is written.
extern "C" int connect(int fd, const sockaddr* addr, socklen_t len)
{
    using connect_fn = int (*)(int, const sockaddr*, socklen_t);
    // RTLD_NEXT finds the following definition of connect(), where a plain call would come back to
    // this function. The lookup is done once.
    static const auto next_connect = reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "connect"));
    int rc = next_connect(fd, addr, len);
    // Only a successful connect waits, and for at most ten seconds, so a peer that stays open
    // causes a delay and not a hang. Pair it with hang_up().
    if (rc == 0 && pamtest::hold_connect) {
        pollfd p{fd, POLLRDHUP, 0};
        poll(&p, 1, 10000);
    }
    return rc;
}
