// The stand-in component: the user's Sifter, Prober or LinuxGlint as a test
// needs it. What it does and how a test steers it: standin_component_layout.h.
//
// One thread, one poll loop. Writes block until done: its peers read on event
// loops, and a stand-in that waits on a slow peer is what a test wants.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "hubd_linux_glint_ipc.pb.h"
#include "hubd_prb_ipc.pb.h"
#include "hubd_sf_ipc.pb.h"
#include "prb_client_ipc.pb.h"
#include "standin_component_layout.h"

// Plays one of three component roles, picked by main from the program's name, and lets a test
// steer it with lines of text. run() lists the inherited descriptors, opens the control files,
// takes the monitor socket from the environment, runs the start file and then loops on poll. Bytes
// from a socket pass through read_available and take_frames to a message handler, and answers
// leave through frame and write_all. Cues change the settings those handlers consult, or act at
// once. What happens is written as event lines, so open_control has to succeed before the steps
// that record.
extern char** environ;

namespace {

using namespace standin_component;
using steady = std::chrono::steady_clock;
using google::protobuf::Message;

// The role decides which message types travel on the monitor socket and which cues are accepted;
// many cues work for the Prober alone.
enum class role_t { sifter, prober, glint };

// The stand-in's own descriptors sit apart from the inherited ones, so that
// a look at /proc/<pid>/fd tells them apart.
constexpr int own_fd_floor = 512;
// 64 MiB, or 67108864 bytes. take_frames refuses a longer length at once, so a garbled prefix does
// not leave the reader waiting for gigabytes. frame() does not apply the limit to what is sent.
constexpr uint32_t max_frame = 64u << 20;
// Used when a stat cue gives no period of its own.
constexpr auto default_stat_period = std::chrono::milliseconds(1000);
// A grandchild ends by itself after this time, so one that a test leaves behind does not linger.
constexpr auto default_grandchild_life = std::chrono::milliseconds(30000);
constexpr int listen_backlog = 16;

// Exit statuses, as result codes.
constexpr int ec_link_disconnected = 6;
// Default status on SIGTERM, which the sigterm cue can replace.
constexpr int ec_app_terminated = 107;
// Doubles as the error code in a CREATE_SOCKET_RESPONSE when the socket cannot be made.
constexpr int ec_unexpected_error = 125;

const char* role_name(role_t role)
{
    switch (role) {
    case role_t::sifter: return "Sifter";
    case role_t::prober: return "Prober";
    case role_t::glint: return "LinuxGlint";
    }
    return "?";
}

// Case matters, and the tests run in this order: a name holding both "prober" and "sifter" is a
// prober.
std::optional<role_t> role_of(const std::string& argv0)
{
    // Directories do not count: "/tmp/sifter/prober-1" is judged by "prober-1". Without a slash
    // rfind gives npos, which plus one wraps to 0 and keeps the whole string.
    const std::string name = argv0.substr(argv0.rfind('/') + 1);
    if (name.find("prober") != std::string::npos)
        return role_t::prober;
    if (name.find("sifter") != std::string::npos)
        return role_t::sifter;
    if (name.find("glint") != std::string::npos)
        return role_t::glint;
    return std::nullopt;
}

// Takes over `fd` and returns the descriptor to use from then on. A negative value passes through
// with errno untouched, so a caller can wrap an open or socket call directly and still report why
// it failed.
int lift(int fd)
{
    if (fd < 0)
        return fd;
    // The duplicate shares the open file and so keeps O_NONBLOCK and O_APPEND, but close-on-exec
    // belongs to the descriptor and must be asked for again. If no number from the floor up can be
    // had, as under a low descriptor limit, the original stays in use.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, own_fd_floor);
    if (high < 0)
        return fd;
    ::close(fd);
    return high;
}

// Writes everything, waiting while a non-blocking descriptor is full; false
// when the other end is gone.
bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A pipe or socket may take part of the bytes, so each turn goes on from `done`. run()
        // ignores SIGPIPE, which turns a vanished reader into an error here rather than the death
        // of the process.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits without a time limit. An error or hang-up also ends the wait, and the next
            // write then fails and returns false.
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

// Reads what is there; false at end of file or on an error.
bool read_available(int fd, std::string& into)
{
    char chunk[65536];
    // Reads until the descriptor has no more, so sockets and the FIFO must be non-blocking or this
    // would hang. Bytes read before an end of file are in `into` even when the result is false,
    // and callers handle them first.
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Running dry is the ordinary end and counts as still open; a read of 0 bytes is end of
        // file.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Takes the complete frames off the front of `buffer`; false on a length no
// peer may send.
bool take_frames(std::string& buffer, const std::function<void(const std::string&)>& each)
{
    // An incomplete frame stays in the buffer for the next read. With a length of 5 and 3 body
    // bytes there, 7 bytes are held where 9 are needed, so nothing is taken yet.
    for (;;) {
        uint32_t length = 0;
        if (buffer.size() < sizeof length)
            return true;
        // The prefix is four bytes in the machine's own byte order, copied because the buffer's
        // data need not be aligned for a uint32_t.
        std::memcpy(&length, buffer.data(), sizeof length);
        // Zero is refused too. After a bad length the start of the next frame cannot be found, so
        // the callers give up the connection.
        if (length == 0 || length > max_frame)
            return false;
        if (buffer.size() < sizeof length + length)
            return true;
        // The body is copied out and removed before the call, so the buffer already starts at the
        // next frame while the handler runs.
        const std::string body = buffer.substr(sizeof length, length);
        buffer.erase(0, sizeof length + length);
        each(body);
    }
}

// The counterpart of take_frames: a four-byte length in native order, then the body. Partial
// serialization lets a test send a message that lacks required fields.
std::string frame(const Message& message)
{
    const std::string body = message.SerializePartialAsString();
    const auto length = static_cast<uint32_t>(body.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + body;
}

// Goes through reflection so that one function serves the message types of all roles and of the
// clients. "-" stands for a message without a tag field or with the tag unset.
std::string tag_name(const Message& message)
{
    const auto* field = message.GetDescriptor()->FindFieldByName("tag");
    const auto* reflection = message.GetReflection();
    if (!field || !reflection->HasField(message, field))
        return "-";
    return reflection->GetEnum(message, field)->name();
}

// Text format that the caller may leave incomplete; errors stay quiet, the
// caller records them.
bool parse_text(const std::string& text, Message& message)
{
    // Without a collector the parser would write its errors to the log.
    struct quiet_t : google::protobuf::io::ErrorCollector {
        void AddError(int, int, const std::string&) override {}
    } quiet;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    parser.RecordErrorsTo(&quiet);
    return parser.ParseFromString(text, &message);
}

// The whole text must be the number. "12x", " 12", "+5", an empty text and a value too large for
// the type all give nullopt, as does "-1" for an unsigned type.
template <class Number> std::optional<Number> number(const std::string& text)
{
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // has to be compared as well.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Splits at spaces alone, and a run of them counts as one: "  exit  3 " gives "exit" and "3". A
// tab stays part of its word.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> result;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(' ', at);
        if (start == std::string::npos)
            break;
        // For the last word find gives npos, which min turns into the end of the text.
        const size_t end = std::min(text.find(' ', start), text.size());
        result.push_back(text.substr(start, end - start));
        at = end;
    }
    return result;
}

// The descriptors this process holds, as a list of numbers.
std::string open_descriptors()
{
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return "?";
    while (const dirent* entry = ::readdir(dir)) {
        // "." and ".." are not numbers and drop out here. The descriptor that opendir made is
        // skipped because it exists just for this listing.
        if (const auto fd = number<int>(entry->d_name); fd && *fd != ::dirfd(dir))
            fds.push_back(*fd);
    }
    ::closedir(dir);
    // The directory's order is not something to rely on; sorting gives a test a list it can
    // compare.
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (const int fd : fds)
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

// Death by `signal` as if nobody had asked to handle it. The raw call, so
// that a sanitizer runtime that keeps SIGSEGV for itself lets go of it too.
[[noreturn]] void die_by(int signal)
{
    // A crash made on purpose should leave no core file behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // A zeroed kernel sigaction is SIG_DFL with no flags, whatever the layout.
    const unsigned char dfl[64] = {};
    ::syscall(SYS_rt_sigaction, signal, dfl, nullptr, 8);
    // A blocked signal would merely stay pending after raise, so it is unblocked first.
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    // Reached if raise comes back; the function still has to end the process.
    std::abort();
}

// Holds the settings cues change and the state of the session. One thread runs it all, so there
// are no locks; any handler may end the process through finish, and code after such a call does
// not run.
class standin_t {
public:
    standin_t(role_t which, std::string program) : role(which), argv0(std::move(program)) {}

    // Returns a status when set-up or poll fails. The other ends go through finish or die_by.
    int run();

private:
    // The path is kept to answer a repeated request for the same uid and to remove the socket file
    // in finish.
    struct listener_t {
        std::string path;
        int fd = -1;
    };
    // An fd of -1 marks a closed connection. The entry stays in `clients` until the end of the
    // loop's pass, so that positions and references remain valid in between.
    struct client_t {
        int id = 0;
        int fd = -1;
        // Bytes received but not yet a complete frame.
        std::string input;
        // Set by an answered subscription and cleared by the alarm cue; notify and alarm reach
        // just the clients that have it.
        bool subscribed = false;
    };
    enum class stat_t { off, idle, busy };
    // How a kind of request is met: normally, with silence, or with an error whose code sits in
    // the setting next to it.
    enum class reply_t { answer, ignore, fail };

    // --- Set-up ---
    bool open_control();
    void record_start(const std::string& fds);
    bool open_monitor();
    void run_start_file();

    // --- Events ---
    void record(const std::string& kind, const std::string& args);
    void record_message(const char* kind, const Message& message);

    // --- Monitor socket ---
    void send(const Message& message);
    // Recorded as `recorded` rather than as its text.
    void send_as(const Message& message, const std::string& recorded);
    void send_text(const std::string& text);
    void on_monitor();
    void on_monitor_message(const std::string& body);
    void configured(uint32_t revision);
    void report_info(uint32_t revision);
    void send_stat();
    void create_socket(uint32_t uid);
    // The type this role receives from the monitor. Handlers that cast the result rely on this
    // choice matching `role`.
    std::unique_ptr<Message> monitor_message_in() const;
    // The type this role sends; text given in a cue is parsed against it.
    std::unique_ptr<Message> monitor_message_out() const;

    // --- Client sockets ---
    void on_listener(const listener_t& listener);
    void on_client(client_t& client);
    void on_client_message(client_t& client, const std::string& body);
    void send_client(client_t& client, const prc::ServerMessage& message);
    void close_client(client_t& client);
    // Returns how many subscribed clients were addressed, so that a cue that reached nobody can be
    // reported as failed.
    size_t send_subscribed(const prc::ServerMessage& message);

    // --- Cues ---
    void on_cue_fifo();
    void run_cue(const std::string& line);
    // `w` holds at least the command word and `rest` is the unsplit text after it. False means
    // unknown, malformed or without effect, and run_cue records it.
    bool run_cue_words(const std::vector<std::string>& w, const std::string& rest);
    bool select_inherited();
    void on_signal();
    // Options of the grandchild cue. Without flags the child keeps the outputs, stays in the
    // process group and dies on SIGTERM.
    struct grandchild_t {
        std::chrono::milliseconds life = default_grandchild_life;
        bool hold = false;     // keeps the monitor socket and client sockets too
        bool stubborn = false; // ignores SIGTERM
        bool apart = false;    // leaves the component's process group
    };
    void fork_grandchild(const grandchild_t& grandchild);
    [[noreturn]] void finish(int code);

    std::optional<steady::time_point> next_deadline() const;
    void on_deadlines();

    const role_t role;
    const std::string argv0;
    std::string control;
    // Starts each event line, which tells successive runs apart when they append to the same
    // events file.
    pid_t pid = ::getpid();

    int events_fd = -1;
    int cue_fd = -1;
    int signal_fd = -1;
    // Keeps the number it was inherited under, unlike the descriptors opened here. It is -1 once
    // the session has ended or close_monitor ran, and sends are then recorded as errors.
    int monitor_fd = -1;
    // Stays -1 when the environment names no usable log pipe; the log cue then fails.
    int log_fd = -1;
    // The tail of a cue line whose newline has not arrived yet.
    std::string cue_input;
    std::string monitor_input;

    // Settings.
    bool ask_config = true;
    // What follows a received configuration: a report with its own revision, none, or one with the
    // fixed info_revision.
    enum class info_t { automatic, off, fixed } info = info_t::automatic;
    uint32_t info_revision = 0;
    stat_t stat = stat_t::off;
    std::chrono::milliseconds stat_period = default_stat_period;
    // Exit status for the end of the monitor session. Empty means the process lives on without it.
    std::optional<int> eof_code = ec_link_disconnected;
    // Exit status for SIGTERM. Empty means the signal is recorded and nothing more.
    std::optional<int> sigterm_code = ec_app_terminated;
    reply_t sockets = reply_t::answer;
    int sockets_error = 0;
    std::string socket_dir;
    std::string threats_db;
    enum class subscribe_t { answer, ignore, alarm } subscribe = subscribe_t::answer;
    int64_t subscribed_history_id = 0;
    // When empty, the alarm that answers a subscription carries no error.
    std::optional<int> subscribe_alarm_code;
    reply_t handlers = reply_t::answer;
    int handlers_error = 0;

    // State.
    uint32_t last_revision = 0;
    // Taken from the configuration in the Prober role, as a place for client sockets.
    std::string run_dir;
    // No cue clears this. Sockets and the stat timer are left alone while it is set, but signals,
    // cues and a planned exit still work, so a test can still end the process.
    bool hung = false;
    // Empty while stat reports are off.
    std::optional<steady::time_point> next_stat;
    // Set by an exit cue with a delay; the process goes on serving until then.
    std::optional<steady::time_point> exit_at;
    int exit_code = 0;
    // One listening socket per uid.
    std::map<uint32_t, listener_t> listeners;
    std::vector<client_t> clients;
    int next_client_id = 1;
};

int standin_t::run()
{
    // Before anything is opened here: what the launcher handed over.
    const std::string fds = open_descriptors();
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked signals wait for the signalfd instead of killing the process. One that arrives
    // during set-up stays pending until the loop reads it, after the start file has run.
    sigset_t handled;
    ::sigemptyset(&handled);
    ::sigaddset(&handled, SIGHUP);
    ::sigaddset(&handled, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal_fd = lift(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));

    control = argv0 + control_suffix;
    // Set before the start file runs, so that a threats_db cue there can replace it.
    threats_db = control + "/" + default_threats_db;
    if (!open_control())
        return ec_unexpected_error;
    record_start(fds);
    if (!open_monitor())
        return ec_unexpected_error;

    const std::string hello = std::string("standin_component: ") + role_name(role) + " started\n";
    write_all(STDERR_FILENO, hello);
    if (log_fd >= 0)
        write_all(log_fd, hello);

    // Comes before the first request so that "config skip" can suppress it and the other settings
    // hold for the first answer.
    run_start_file();
    if (ask_config)
        send_text("tag: GET_CONFIG_REQUEST");

    for (;;) {
        enum class source_t { signal, cue, monitor, listener, client };
        // Built anew on each pass, because handlers open and close sockets and the hang cue takes
        // most of them out.
        std::vector<pollfd> fds_polled;
        // Runs parallel to fds_polled. The number is the uid for a listener and the position in
        // `clients` for a client.
        std::vector<std::pair<source_t, size_t>> sources;
        auto watch = [&](int fd, source_t source, size_t index) {
            fds_polled.push_back({fd, POLLIN, 0});
            sources.emplace_back(source, index);
        };
        // Signals and cues come first, so what they change already holds for the sockets that are
        // ready in the same pass.
        watch(signal_fd, source_t::signal, 0);
        watch(cue_fd, source_t::cue, 0);
        if (!hung) {
            if (monitor_fd >= 0)
                watch(monitor_fd, source_t::monitor, 0);
            for (const auto& [uid, listener] : listeners)
                watch(listener.fd, source_t::listener, uid);
            for (size_t i = 0; i < clients.size(); ++i)
                watch(clients[i].fd, source_t::client, i);
        }

        int timeout = -1;
        if (const auto deadline = next_deadline()) {
            // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give 0 and
            // spin until the deadline. A missed deadline gives 0. The cap keeps the value within
            // an int, and a longer wait simply takes several passes.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        }
        const int ready = ::poll(fds_polled.data(), fds_polled.size(), timeout);
        // An interrupted poll is no failure. The loop below is skipped and the deadlines are still
        // looked at.
        if (ready < 0 && errno != EINTR) {
            record("error", std::string("poll: ") + std::strerror(errno));
            return ec_unexpected_error;
        }
        for (size_t i = 0; ready > 0 && i < fds_polled.size(); ++i) {
            if (fds_polled[i].revents == 0)
                continue;
            const auto [source, index] = sources[i];
            switch (source) {
            case source_t::signal: on_signal(); break;
            case source_t::cue: on_cue_fifo(); break;
            // A cue or signal handled just before may have changed things:
            // each source is taken as it is now.
            case source_t::monitor:
                if (monitor_fd >= 0 && !hung)
                    on_monitor();
                break;
            case source_t::listener: {
                const auto found = listeners.find(static_cast<uint32_t>(index));
                if (found != listeners.end() && !hung)
                    on_listener(found->second);
                break;
            }
            case source_t::client:
                // Positions still hold here: earlier handlers may have added clients at the end or
                // marked some closed, but none are removed before the pass is over.
                if (index < clients.size() && clients[index].fd >= 0 && !hung)
                    on_client(clients[index]);
                break;
            }
        }
        // The one place where closed clients leave the vector, at a point where no handler holds a
        // reference into it.
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const client_t& c) { return c.fd < 0; }),
                      clients.end());
        on_deadlines();
    }
}

bool standin_t::open_control()
{
    const std::string fifo = control + "/" + cue_fifo;
    // A directory that already exists is fine, which lets a test put a start file there before
    // launch.
    if (::mkdir(control.c_str(), 0755) == 0 || errno == EEXIST) {
        // Opened for appending, so the events of an earlier run are kept.
        events_fd =
            lift(::open((control + "/" + events_file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        // Read and write: the FIFO never reaches end of file between writers.
        if (::mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST)
            cue_fd = lift(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
    if (events_fd >= 0 && cue_fd >= 0)
        return true;
    write_all(STDERR_FILENO,
              "standin_component: cannot open the control files in " + control + ": " + std::strerror(errno) + "\n");
    return false;
}

void standin_t::record_start(const std::string& fds)
{
    record("start", std::string(role_name(role)) + " " + argv0 + " ppid=" + std::to_string(::getppid()));
    record("fds", fds);
    // One event per variable, so a test can check the environment the launcher passed on.
    for (char** entry = environ; *entry; ++entry)
        record("env", *entry);
}

bool standin_t::open_monitor()
{
    const char* monitor = std::getenv("NIVRA_MONITOR");
    const auto fd = monitor ? number<int>(monitor) : std::nullopt;
    // F_GETFD fails on a number that is not an open descriptor and changes nothing on one that is.
    if (!fd || *fd < 0 || ::fcntl(*fd, F_GETFD) < 0) {
        record("error", "no monitor socket in NIVRA_MONITOR");
        write_all(STDERR_FILENO, "standin_component: no monitor socket in NIVRA_MONITOR\n");
        return false;
    }
    monitor_fd = *fd;
    // Reads take what is there; writes wait in write_all.
    ::fcntl(monitor_fd, F_SETFL, ::fcntl(monitor_fd, F_GETFL) | O_NONBLOCK);
    if (const char* log = std::getenv("NIVRA_ADD_LOG_PIPE")) {
        // The log pipe is optional: a bad number is recorded and start-up goes on, whereas a
        // missing monitor socket ends it.
        if (const auto log_pipe = number<int>(log); log_pipe && *log_pipe >= 0 && ::fcntl(*log_pipe, F_GETFD) >= 0)
            log_fd = *log_pipe;
        else
            record("error", std::string("no log pipe in NIVRA_ADD_LOG_PIPE=") + log);
    }
    return true;
}

void standin_t::run_start_file()
{
    // A missing start file is normal and leaves the defaults in force.
    const int fd = ::open((control + "/" + start_file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string text;
    read_available(fd, text);
    ::close(fd);
    size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline is run as well, unlike in the FIFO. For "a\nb" the ends
        // are 1 and 3, and `at` then becomes 4, which stops the loop.
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Comment lines exist in the start file alone; through the FIFO a line starting with # is
        // taken as a cue and fails.
        if (!line.empty() && line[0] != '#')
            run_cue(line);
    }
}

void standin_t::record(const std::string& kind, const std::string& args)
{
    // A line reads "<pid> <kind> <args>", for example "4711 accept 1".
    std::string line = std::to_string(pid) + " " + kind + " " + args;
    // One event, one line, whatever a cue or an environment value held.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    if (events_fd >= 0)
        write_all(events_fd, line);
}

void standin_t::record_message(const char* kind, const Message& message)
{
    record(kind, tag_name(message) + " " + message.ShortDebugString());
}

// --- Monitor socket ---

std::unique_ptr<Message> standin_t::monitor_message_in() const
{
    switch (role) {
    case role_t::sifter: return std::make_unique<nv::Hubd2SFMessage>();
    case role_t::prober: return std::make_unique<nv::Hubd2PrbMessage>();
    case role_t::glint: return std::make_unique<nv::Hubd2LinuxGlintMessage>();
    }
    return nullptr;
}

std::unique_ptr<Message> standin_t::monitor_message_out() const
{
    switch (role) {
    case role_t::sifter: return std::make_unique<nv::SF2HubdMessage>();
    case role_t::prober: return std::make_unique<nv::Prb2HubdMessage>();
    case role_t::glint: return std::make_unique<nv::LinuxGlint2HubdMessage>();
    }
    return nullptr;
}

void standin_t::send(const Message& message) { send_as(message, tag_name(message) + " " + message.ShortDebugString()); }

void standin_t::send_as(const Message& message, const std::string& recorded)
{
    if (monitor_fd < 0) {
        record("error", "monitor closed, not sent: " + tag_name(message));
        return;
    }
    // Recorded before the write, so the event stands ahead of anything the peer does in answer. A
    // failed write adds an error event but leaves the socket open; on_monitor deals with the end
    // of the session.
    record("send", recorded);
    if (!write_all(monitor_fd, frame(message)))
        record("error", std::string("send: ") + std::strerror(errno));
}

void standin_t::send_text(const std::string& text)
{
    auto message = monitor_message_out();
    // The text must fit the type this role sends, so a field known to another role alone ends up
    // as an error event.
    if (!parse_text(text, *message)) {
        record("error", "not a message of this role: " + text);
        return;
    }
    send(*message);
}

void standin_t::on_monitor()
{
    // The result is held back until the frames are handled: if the peer sends a last message and
    // closes at once, the message is recorded and acted on before the eof event.
    const bool open = read_available(monitor_fd, monitor_input);
    const bool sane = take_frames(monitor_input, [this](const std::string& body) { on_monitor_message(body); });
    if (!sane)
        record("bad-frame", "length beyond any message");
    if (open && sane)
        return;
    // The session has gone (or spoke nonsense): a component ends with it.
    record("eof", "monitor");
    ::close(monitor_fd);
    // Takes the socket out of the poll loop and makes later sends fail with an event, which
    // matters when no exit code is set.
    monitor_fd = -1;
    if (eof_code)
        finish(*eof_code);
}

void standin_t::on_monitor_message(const std::string& body)
{
    auto message = monitor_message_in();
    // A body that does not parse is skipped without ending the session, since its length already
    // marked where the next frame begins.
    if (!message->ParseFromString(body)) {
        record("bad-frame", std::to_string(body.size()));
        return;
    }
    record_message("recv", *message);
    const std::string tag = tag_name(*message);
    if (tag == "GET_CONFIG_RESPONSE") {
        // The cast holds because monitor_message_in made this type for the Prober role.
        if (role == role_t::prober)
            run_dir = static_cast<const nv::Hubd2PrbMessage&>(*message).config().run_dir();
        // The revision is read by field name because each role has its own message class.
        const auto* field = message->GetDescriptor()->FindFieldByName("config_revision");
        configured(message->GetReflection()->GetUInt32(*message, field));
    } else if (tag == "CREATE_SOCKET_REQUEST") {
        create_socket(static_cast<const nv::Hubd2PrbMessage&>(*message).uid());
    }
}

void standin_t::configured(uint32_t revision)
{
    // Stored even when no report follows, so that a later report_info cue can use it.
    last_revision = revision;
    switch (info) {
    case info_t::automatic: report_info(revision); break;
    case info_t::fixed: report_info(info_revision); break;
    case info_t::off: break;
    }
}

// Written as text so that one line serves every role. Revision 7 gives "config_revision: 7", and
// the empty info {} makes that field present without content.
void standin_t::report_info(uint32_t revision)
{
    send_text("tag: MY_INFO_NOTIFICATION config_revision: " + std::to_string(revision) + " info {}");
}

void standin_t::send_stat()
{
    // Idle is what the idle detector counts as idle: a Prober always has
    // the session's own connection as a client.
    const bool busy = stat == stat_t::busy;
    // The two roles name the field differently, nclients and clients, and a busy Prober has a base
    // of 2 where a busy Sifter has 1.
    if (role == role_t::sifter)
        send_text(busy ? "tag: MY_STAT_NOTIFICATION stat { nclients { base: 1 in: 1 out: 1 } }"
                       : "tag: MY_STAT_NOTIFICATION stat { nclients { base: 0 in: 0 out: 0 } }");
    else
        send_text(busy ? "tag: MY_STAT_NOTIFICATION stat { clients { base: 2 in: 1 out: 1 } }"
                       : "tag: MY_STAT_NOTIFICATION stat { clients { base: 1 in: 0 out: 0 } }");
}

void standin_t::create_socket(uint32_t uid)
{
    nv::Prb2HubdMessage answer;
    answer.set_tag(nv::Prb2HubdMessage::CREATE_SOCKET_RESPONSE);
    answer.set_uid(uid);
    // Completes the shared answer with an error and sends it. An empty `what` leaves that field
    // unset.
    auto fail = [&](int code, const std::string& what) {
        answer.mutable_error()->set_code(static_cast<nv::ErrorCode>(code));
        if (!what.empty())
            answer.mutable_error()->set_what(what);
        send(answer);
    };
    switch (sockets) {
    // Sends nothing, so the asker is left waiting.
    case reply_t::ignore: return;
    case reply_t::fail: return fail(sockets_error, {});
    case reply_t::answer: break;
    }
    // A second request for a uid gets the socket that is already open. Making it anew would unlink
    // a path that clients may be about to use.
    if (const auto found = listeners.find(uid); found != listeners.end()) {
        answer.set_client_socket(found->second.path);
        return send(answer);
    }

    // A directory set by cue wins over the one from the configuration, and the control directory
    // is the last resort. Under "/run/x", uid 1000 gets "/run/x/prober-1000.sock".
    const std::string dir = !socket_dir.empty() ? socket_dir : !run_dir.empty() ? run_dir : control;
    const std::string path = dir + "/prober-" + std::to_string(uid) + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well: with Linux's 108-byte sun_path a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) {
        record("error", "socket path too long: " + path);
        return fail(ec_unexpected_error, "socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = lift(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::unlink(path.c_str());
    // bind fails on a path that exists, even a socket file left by an earlier run, which is why
    // the path is unlinked before this.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, listen_backlog) != 0) {
        // Saved before close, which may change errno.
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        record("error", "cannot listen on " + path + ": " + why);
        return fail(ec_unexpected_error, why);
    }
    // The socket is listening and registered before the answer goes out, so a client can connect
    // as soon as it learns the path.
    listeners[uid] = {path, fd};
    record("listen", path);
    answer.set_client_socket(path);
    send(answer);
}

// --- Client sockets ---

void standin_t::on_listener(const listener_t& listener)
{
    // Takes all waiting connections in one go; an empty queue shows up as a failed accept and ends
    // the loop. New clients are first polled on the next pass.
    for (;;) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        client_t client;
        // Counts up and is not reused, so an accept and its cclose can be matched in the events.
        client.id = next_client_id++;
        client.fd = lift(fd);
        record("accept", std::to_string(client.id));
        clients.push_back(std::move(client));
    }
}

void standin_t::on_client(client_t& client)
{
    // As on the monitor socket, frames that arrived before the close are handled before the client
    // is dropped.
    const bool open = read_available(client.fd, client.input);
    const bool sane = take_frames(client.input, [&](const std::string& body) { on_client_message(client, body); });
    if (!sane)
        record("bad-frame", "length beyond any message");
    if (!open || !sane)
        close_client(client);
}

void standin_t::on_client_message(client_t& client, const std::string& body)
{
    prc::ClientMessage message;
    // An unreadable body is recorded by its size and the connection goes on.
    if (!message.ParseFromString(body)) {
        record("bad-frame", std::to_string(body.size()));
        return;
    }
    record_message("crecv", message);
    prc::ServerMessage answer;
    switch (message.tag()) {
    case prc::ClientMessage::SUBSCRIBE_TO_THREATS:
        switch (subscribe) {
        case subscribe_t::ignore: return;
        case subscribe_t::answer:
            // From here on notify and alarm cues include this client.
            client.subscribed = true;
            answer.set_tag(prc::ServerMessage::THREATS_SUBSCRIBED);
            answer.set_dbpath(threats_db);
            answer.set_history_id(subscribed_history_id);
            return send_client(client, answer);
        case subscribe_t::alarm:
            answer.set_tag(prc::ServerMessage::THREATS_ALARM);
            // Without a configured code the alarm goes out with no error field.
            if (subscribe_alarm_code)
                answer.mutable_error()->set_code(static_cast<nv::ErrorCode>(*subscribe_alarm_code));
            return send_client(client, answer);
        }
        return;
    case prc::ClientMessage::REGISTER_HANDLERS_REQUEST:
        if (handlers == reply_t::ignore)
            return;
        answer.set_tag(prc::ServerMessage::REGISTER_HANDLERS_RESPONSE);
        if (handlers == reply_t::fail)
            answer.mutable_error()->set_code(static_cast<nv::ErrorCode>(handlers_error));
        return send_client(client, answer);
    default: return; // handler responses: recorded, nothing more
    }
}

void standin_t::send_client(client_t& client, const prc::ServerMessage& message)
{
    // One read can bring several requests, and a failed send for the first closes the client while
    // the others are still being handled.
    if (client.fd < 0)
        return;
    record_message("csend", message);
    if (!write_all(client.fd, frame(message))) {
        record("error", std::string("client send: ") + std::strerror(errno));
        close_client(client);
    }
}

// Marks the entry and leaves it in the vector, because callers hold a reference to it or are
// walking over `clients`.
void standin_t::close_client(client_t& client)
{
    record("cclose", std::to_string(client.id));
    ::close(client.fd);
    client.fd = -1;
}

size_t standin_t::send_subscribed(const prc::ServerMessage& message)
{
    size_t sent = 0;
    for (auto& client : clients) {
        if (client.fd >= 0 && client.subscribed) {
            send_client(client, message);
            ++sent;
        }
    }
    return sent;
}

// --- Cues ---

void standin_t::on_cue_fifo()
{
    // The result does not matter: the FIFO is held open for writing here too, so no end of file
    // comes.
    read_available(cue_fd, cue_input);
    // Runs complete lines and keeps the rest. From "hang\nex" it runs "hang" and holds "ex" until
    // its newline arrives.
    for (size_t end; (end = cue_input.find('\n')) != std::string::npos;) {
        const std::string line = cue_input.substr(0, end);
        cue_input.erase(0, end + 1);
        if (!line.empty())
            run_cue(line);
    }
}

void standin_t::run_cue(const std::string& line)
{
    // Recorded before it runs, so the cue's effects follow it in the events and a malformed cue is
    // visible as well.
    record("cue", line);
    const auto w = words(line);
    if (w.empty())
        return;
    // What follows the command word, spaces kept: texts and messages.
    const size_t command_end = line.find(w[0]) + w[0].size();
    const size_t rest_start = line.find_first_not_of(' ', command_end);
    const std::string rest = rest_start == std::string::npos ? std::string() : line.substr(rest_start);
    if (!run_cue_words(w, rest))
        record("error", "cannot run the cue: " + line);
}

bool standin_t::run_cue_words(const std::vector<std::string>& w, const std::string& rest)
{
    const std::string& command = w[0];
    // Conditions below test the count and the role too. A cue that fails them falls through to the
    // last branch and is reported like an unknown command.
    const size_t args = w.size() - 1;
    // An index past the last word gives nullopt, so optional arguments need no check of their own.
    auto arg_int = [&](size_t i) { return i < w.size() ? number<int>(w[i]) : std::nullopt; };
    auto arg_u32 = [&](size_t i) { return i < w.size() ? number<uint32_t>(w[i]) : std::nullopt; };
    const bool prober = role == role_t::prober;

    // Settings.
    if (command == "config" && args == 1 && (w[1] == "ask" || w[1] == "skip")) {
        // Matters for the first request when given in the start file; later it decides whether
        // SIGHUP asks again.
        ask_config = w[1] == "ask";
    } else if (command == "info" && args == 1) {
        if (w[1] == "auto")
            info = info_t::automatic;
        else if (w[1] == "off")
            info = info_t::off;
        else if (const auto revision = arg_u32(1)) {
            info = info_t::fixed;
            info_revision = *revision;
        } else {
            return false;
        }
    } else if (command == "stat" && (args == 1 || args == 2) && role != role_t::glint) {
        // The period is checked even for "off", so "stat off 0" is refused.
        const auto period = args == 2 ? arg_int(2) : std::optional<int>(static_cast<int>(default_stat_period.count()));
        if (!period || *period <= 0)
            return false;
        if (w[1] == "off")
            stat = stat_t::off;
        else if (w[1] == "idle" || w[1] == "busy")
            stat = w[1] == "idle" ? stat_t::idle : stat_t::busy;
        else
            return false;
        stat_period = std::chrono::milliseconds(*period);
        // The first report comes one full period after the cue, and repeating the cue starts the
        // wait over.
        next_stat = stat == stat_t::off ? std::nullopt : std::optional(steady::now() + stat_period);
    } else if (command == "eof" && args == 1) {
        if (w[1] == "stay")
            eof_code.reset();
        else if (const auto code = arg_int(1))
            eof_code = *code;
        else
            return false;
    } else if (command == "sigterm" && args == 1) {
        if (w[1] == "ignore")
            sigterm_code.reset();
        else if (const auto code = arg_int(1))
            sigterm_code = *code;
        else
            return false;
    } else if (command == "sockets" && prober && args >= 1) {
        if (w[1] == "serve" && args == 1)
            sockets = reply_t::answer;
        else if (w[1] == "ignore" && args == 1)
            sockets = reply_t::ignore;
        else if (w[1] == "error" && args == 2 && arg_int(2)) {
            sockets = reply_t::fail;
            sockets_error = *arg_int(2);
        } else {
            return false;
        }
    } else if (command == "socket_dir" && prober && args == 1) {
        // Holds for sockets made from now on; a uid that already has one keeps its path.
        socket_dir = w[1];
    } else if (command == "threats_db" && prober && args == 1) {
        threats_db = w[1];
    } else if (command == "subscribe" && prober && args >= 1 && args <= 2) {
        if (w[1] == "answer") {
            // Without a number the history id goes back to 0 rather than keeping an earlier one.
            const auto history_id = args == 2 ? (number<int64_t>(w[2])) : std::optional<int64_t>(0);
            if (!history_id)
                return false;
            subscribe = subscribe_t::answer;
            subscribed_history_id = *history_id;
        } else if (w[1] == "ignore" && args == 1) {
            subscribe = subscribe_t::ignore;
        } else if (w[1] == "alarm") {
            if (args == 2 && !arg_int(2))
                return false;
            subscribe = subscribe_t::alarm;
            // A plain "subscribe alarm" clears a code set before.
            subscribe_alarm_code = args == 2 ? arg_int(2) : std::nullopt;
        } else {
            return false;
        }
    } else if (command == "handlers" && prober && args >= 1) {
        if (w[1] == "accept" && args == 1)
            handlers = reply_t::answer;
        else if (w[1] == "ignore" && args == 1)
            handlers = reply_t::ignore;
        else if (w[1] == "refuse" && args == 2 && arg_int(2)) {
            handlers = reply_t::fail;
            handlers_error = *arg_int(2);
        } else {
            return false;
        }

        // Actions on the monitor socket.
    } else if (command == "repeat" && args >= 2 && arg_u32(1)) {
        // The repeated cue is what follows the count: "repeat 3 notify 5" leaves "notify 5". At
        // least two arguments are required, so there is text to find.
        const std::string cue = rest.substr(rest.find_first_not_of(' ', rest.find(w[1]) + w[1].size()));
        // Each round is recorded as a cue of its own, and so is its failure; the repeat itself
        // still succeeds. A count of 0 runs nothing.
        for (uint32_t i = *arg_u32(1); i > 0; --i)
            run_cue(cue);
    } else if (command == "ask_config" && args == 0) {
        send_text("tag: GET_CONFIG_REQUEST");
    } else if (command == "report_info" && args <= 1) {
        const auto revision = args == 1 ? arg_u32(1) : std::optional(last_revision);
        if (!revision)
            return false;
        report_info(*revision);
    } else if (command == "get_sf" && prober && args <= 1) {
        nv::Prb2HubdMessage message;
        message.set_tag(nv::Prb2HubdMessage::GET_SF_REQUEST);
        if (args == 1) {
            const auto app = arg_int(1);
            // A number outside the enum is refused before it reaches the setter.
            if (!app || !nv::Application_IsValid(*app))
                return false;
            message.set_app(static_cast<nv::Application>(*app));
        }
        send(message);
    } else if (command == "check_token" && prober && args == 1) {
        nv::Prb2HubdMessage message;
        message.set_tag(nv::Prb2HubdMessage::CHECK_TOKEN_REQUEST);
        message.set_token(w[1]);
        send(message);
    } else if (command == "get_prb" && role == role_t::glint && args == 1 && arg_u32(1)) {
        nv::LinuxGlint2HubdMessage message;
        message.set_tag(nv::LinuxGlint2HubdMessage::GET_PRB_REQUEST);
        message.set_uid(*arg_u32(1));
        send(message);
    } else if (command == "send" && args >= 1) {
        auto message = monitor_message_out();
        if (!parse_text(rest, *message))
            return false;
        send(*message);
    } else if (command == "send_padded" && args >= 2 && arg_u32(1)) {
        auto message = monitor_message_out();
        // Parses what stands after the size; for "1000 tag: X info {}" that is " tag: X info {}".
        if (!parse_text(rest.substr(rest.find(w[1]) + w[1].size()), *message))
            return false;
        // Recorded without the padding, which would make each event as large.
        const std::string recorded = tag_name(*message) + " " + message->ShortDebugString() + " padded " + w[1];
        const auto* reflection = message->GetReflection();
        // The padding goes into the first of the two fields that is set; a message with neither
        // makes the cue fail.
        for (const char* name : {"info", "stat"}) {
            const auto* field = message->GetDescriptor()->FindFieldByName(name);
            if (field && reflection->HasField(*message, field)) {
                Message* inner = reflection->MutableMessage(message.get(), field);
                // The padding travels as an unknown field, which a protobuf parser accepts without
                // knowing it. A size of 1000 adds 1004 bytes to the inner message: two for the
                // field key, two for the length and the text itself.
                inner->GetReflection()->MutableUnknownFields(inner)->AddLengthDelimited(999,
                                                                                        std::string(*arg_u32(1), 'p'));
                send_as(*message, recorded);
                return true;
            }
        }
        return false;

        // Actions on client connections.
    } else if (command == "notify" && prober && (args == 1 || args == 2)) {
        const auto first = number<int64_t>(w[1]);
        const auto count = args == 2 ? number<int64_t>(w[2]) : std::optional<int64_t>(1);
        if (!first || !count || *count < 1)
            return false;
        prc::ServerMessage message;
        message.set_tag(prc::ServerMessage::THREATS_NOTIFICATION);
        size_t sent = 0;
        for (int64_t i = 0; i < *count; ++i) {
            // The ids count up from the first: "notify 10 3" sends 10, 11 and 12 to each
            // subscribed client.
            message.set_history_id(*first + i);
            sent += send_subscribed(message);
        }
        // A notification that had no subscriber counts as a failed cue, which shows a test that it
        // cued too early.
        return sent > 0;
    } else if (command == "alarm" && prober && args <= 1) {
        prc::ServerMessage message;
        message.set_tag(prc::ServerMessage::THREATS_ALARM);
        if (args == 1) {
            const auto code = arg_int(1);
            if (!code)
                return false;
            message.mutable_error()->set_code(static_cast<nv::ErrorCode>(*code));
        }
        const size_t sent = send_subscribed(message);
        // An alarm ends the subscriptions. Later notify cues reach a client again after it has
        // subscribed anew.
        for (auto& client : clients)
            client.subscribed = false;
        return sent > 0;
    } else if (command == "client_send" && prober && args >= 1) {
        prc::ServerMessage message;
        if (!parse_text(rest, message))
            return false;
        size_t sent = 0;
        for (auto& client : clients) {
            // Goes to every open connection, subscribed or not.
            if (client.fd >= 0) {
                send_client(client, message);
                ++sent;
            }
        }
        return sent > 0;

        // Output and the end.
    } else if (command == "stderr" || command == "stderr_raw") {
        // stderr_raw adds no newline, which allows an unfinished line of output.
        write_all(STDERR_FILENO, command == "stderr" ? rest + "\n" : rest);
    } else if (command == "log") {
        if (log_fd < 0)
            return false;
        write_all(log_fd, rest + "\n");
    } else if (command == "exit" && (args == 1 || args == 2) && arg_int(1)) {
        const auto delay = args == 2 ? arg_int(2) : std::optional<int>(0);
        if (!delay || *delay < 0)
            return false;
        // finish does not return, so with no delay the two lines below are not reached.
        if (*delay == 0)
            finish(*arg_int(1));
        // A later exit cue with a delay replaces this plan.
        exit_at = steady::now() + std::chrono::milliseconds(*delay);
        exit_code = *arg_int(1);
    } else if (command == "crash" && args == 1 && (w[1] == "segv" || w[1] == "abort")) {
        // Recorded first, because nothing runs after the crash. finish is bypassed too, so client
        // socket files stay on disk.
        record("crash", w[1]);
        die_by(w[1] == "segv" ? SIGSEGV : SIGABRT);
    } else if (command == "select" && args == 0) {
        if (!select_inherited())
            finish(ec_unexpected_error);
    } else if (command == "hang" && args == 0) {
        hung = true;
    } else if (command == "regroup" && args == 0) {
        // Joins the parent's process group. The kernel allows this within one session only;
        // otherwise the cue fails.
        if (::setpgid(0, ::getpgid(::getppid())) != 0)
            return false;
    } else if (command == "close_monitor" && args == 0 && monitor_fd >= 0) {
        ::close(monitor_fd);
        // Closes the session from this side with no eof event and no exit, so the process goes on
        // without a monitor.
        monitor_fd = -1;
    } else if (command == "grandchild") {
        grandchild_t grandchild;
        size_t at = 1;
        // The lifetime is optional but must come first, as in "grandchild 5000 hold apart"; the
        // flags may follow in any order.
        if (at < w.size() && number<int>(w[at])) {
            const int life = *number<int>(w[at++]);
            if (life < 0)
                return false;
            grandchild.life = std::chrono::milliseconds(life);
        }
        for (; at < w.size(); ++at) {
            if (w[at] == "hold")
                grandchild.hold = true;
            else if (w[at] == "stubborn")
                grandchild.stubborn = true;
            else if (w[at] == "apart")
                grandchild.apart = true;
            else
                return false;
        }
        fork_grandchild(grandchild);
    } else {
        return false;
    }
    return true;
}

// What a component built on select() does with the descriptors it was
// given. An fd_set holds none at FD_SETSIZE or above, so such a program
// cannot watch one there and fails.
bool standin_t::select_inherited()
{
    std::vector<int> watched;
    for (const int fd : {monitor_fd, log_fd}) {
        if (fd >= 0)
            watched.push_back(fd);
    }
    fd_set writable;
    FD_ZERO(&writable);
    int highest = -1;
    for (const int fd : watched) {
        // FD_SET on such a number would write outside the set. With glibc's FD_SETSIZE of 1024,
        // descriptor 1023 passes and 1024 does not.
        if (fd >= FD_SETSIZE) {
            record("error", "select: descriptor " + std::to_string(fd) + " is beyond FD_SETSIZE");
            return false;
        }
        FD_SET(fd, &writable);
        highest = std::max(highest, fd);
    }
    // Up to ten seconds, during which the poll loop stands still. If the time runs out the set
    // comes back empty and the event lists no descriptor.
    timeval wait{10, 0};
    // select wants the highest descriptor plus one, not a count.
    if (::select(highest + 1, nullptr, &writable, nullptr, &wait) < 0) {
        record("error", std::string("select: ") + std::strerror(errno));
        return false;
    }
    std::string ready;
    for (const int fd : watched) {
        if (FD_ISSET(fd, &writable))
            ready += (ready.empty() ? "" : " ") + std::to_string(fd);
    }
    record("select", ready);
    return true;
}

void standin_t::on_signal()
{
    signalfd_siginfo received{};
    // The signalfd is non-blocking, so the loop takes all pending signals and stops at the first
    // failed read. Equal signals that came close together may have merged into one.
    while (::read(signal_fd, &received, sizeof received) == static_cast<ssize_t>(sizeof received)) {
        if (received.ssi_signo == SIGHUP) {
            record("signal", "SIGHUP");
            // A reload: the component asks for its configuration again.
            if (ask_config && !hung)
                send_text("tag: GET_CONFIG_REQUEST");
        } else if (received.ssi_signo == SIGTERM) {
            record("signal", "SIGTERM");
            // Not tied to `hung`: a hanging component still ends on SIGTERM unless the sigterm cue
            // said to ignore it.
            if (sigterm_code)
                finish(*sigterm_code);
        }
    }
}

void standin_t::fork_grandchild(const grandchild_t& grandchild)
{
    const pid_t child = ::fork();
    if (child < 0) {
        record("error", std::string("fork: ") + std::strerror(errno));
        return;
    }
    // Without hold, a log pipe at 7 means that 3 to 6 and 8 upwards are closed; with no log pipe
    // all from 3 upwards go.
    if (child == 0) {
        // While a holding grandchild lives, its copy keeps the monitor socket open, so the peer
        // sees no end of file even after the component has exited.
        if (grandchild.hold) {
            // Everything that reaches the session stays open; the control
            // files go, so that cues reach the component alone.
            for (const int fd : {events_fd, cue_fd, signal_fd})
                ::close(fd);
        } else {
            // Only the outputs stay open.
            if (log_fd > STDERR_FILENO + 1)
                ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(log_fd) - 1, 0);
            ::close_range(std::max(log_fd, STDERR_FILENO) + 1, ~0u, 0);
        }
        // A new session brings a new process group, so a signal sent to the component's group does
        // not reach this child.
        if (grandchild.apart)
            ::setsid();
        if (grandchild.stubborn)
            ::signal(SIGTERM, SIG_IGN);
        // The mask from run() is inherited across fork. Left in place it would keep SIGTERM
        // pending, and even a grandchild that is not stubborn would sleep on.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::this_thread::sleep_for(grandchild.life);
        // Skips the exit handlers and stream buffers copied from the component, which belong to
        // the parent.
        _exit(0);
    }
    // Written by the parent, and it gives a test the pid to watch or signal.
    record("grandchild", std::to_string(child));
}

// The planned way out: removes the client socket files, records the status and exits. The parent
// sees the low eight bits, so a code of 300 arrives as 44.
[[noreturn]] void standin_t::finish(int code)
{
    for (const auto& [uid, listener] : listeners)
        ::unlink(listener.path.c_str());
    record("exit", std::to_string(code));
    std::exit(code);
}

std::optional<steady::time_point> standin_t::next_deadline() const
{
    // The earlier of the two deadlines counts. A hang hides the stat deadline but not the exit, so
    // a hanging process with a planned exit still wakes up for it.
    std::optional<steady::time_point> deadline = exit_at;
    if (next_stat && !hung && (!deadline || *next_stat < *deadline))
        deadline = next_stat;
    return deadline;
}

void standin_t::on_deadlines()
{
    const auto now = steady::now();
    // Looked at first: when both are due, the process ends without another report.
    if (exit_at && *exit_at <= now)
        finish(exit_code);
    if (next_stat && *next_stat <= now && !hung) {
        send_stat();
        // Counted from now rather than from the missed time, so after a stall of five periods one
        // report goes out instead of five in a row.
        next_stat = now + stat_period;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A launcher may pass no arguments at all; the empty name then matches no role and ends in the
    // message below.
    const std::string argv0 = argc > 0 ? argv[0] : "";
    const auto role = role_of(argv0);
    if (!role) {
        const std::string text =
            "standin_component: the program's name must hold \"sifter\", \"prober\" or \"glint\": " + argv0 + "\n";
        write_all(STDERR_FILENO, text);
        return ec_unexpected_error;
    }
    return standin_t(*role, argv0).run();
}
