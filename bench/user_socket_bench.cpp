// A session process's ".public" as a user's tool meets it, through the real
// daemon under the stand-in HubD: the round trip of a request answered from
// the session's cache (GET_CONFIG) and of one relayed to HubD's public socket
// and answered there (GET_CERTIFICATE), each next to a bare round trip of
// the same frames over a socket pair measured in the same run; a fresh
// client's connect and round trip while another client floods the socket,
// next to the same when it is quiet, and while processes of one stranger (a
// uid that is not root) loop connect / close, next to a bare accept loop
// under the same flood; the time from OPEN_SESSION_REQUEST to ".public"
// accepting connections; and the memory of one session process with
// everything built and no component running. Run as root:
//
//   user_socket_bench [--strangers N]
//
// N is the number of the stranger's flooding processes (8 by default).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace test_hubd;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int round_trips = 20000;
constexpr int warm_up = 500;
constexpr int logins = 30;
// A fresh client: connect, one request, its answer, close.
constexpr int fresh_clients = 2000;
// What the flooding client sends on each connection before it closes,
// reading nothing.
constexpr int flood_requests = 3000;
// Fewer fresh clients under the stranger's flood: each may wait for a place
// in the listen backlog for a long while.
constexpr int stranger_fresh_clients = 1000;
constexpr int default_strangers = 8;
// nobody: any uid but root's would do; the session bounds each one's
// connections.
constexpr uid_t stranger_uid = 65534;
constexpr gid_t stranger_gid = 65534;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

bool read_exact(int fd, char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t got = ::recv(fd, data + done, size - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

std::optional<std::string> read_frame(int fd)
{
    uint32_t length = 0;
    if (!read_exact(fd, reinterpret_cast<char*>(&length), sizeof length))
        return std::nullopt;
    std::string body(length, '\0');
    if (!read_exact(fd, body.data(), length))
        return std::nullopt;
    return body;
}

struct stats_t {
    double median_us = 0;
    double p90_us = 0;
    double p99_us = 0;
    double max_us = 0;
    double mean_us = 0;
};

stats_t stats_of(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (const double value : us)
        sum += value;
    return {us[us.size() / 2], us[us.size() * 9 / 10], us[us.size() * 99 / 100], us.back(),
            sum / static_cast<double>(us.size())};
}

// Round trips of `request` on `fd`, each checked by `check`.
stats_t round_trip(int fd, const std::string& request, const std::function<bool(const std::string&)>& check)
{
    std::vector<double> us;
    us.reserve(round_trips);
    for (int i = 0; i < warm_up + round_trips; ++i) {
        const auto begin = clock_type::now();
        if (!nv_test::send_all(fd, request))
            fail("send");
        const auto reply = read_frame(fd);
        const auto end = clock_type::now();
        if (!reply || !check(*reply))
            fail("no good answer");
        if (i >= warm_up)
            us.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    return stats_of(us);
}

// The same frames echoed by a thread over a socket pair: what the kernel and
// two blocking loops cost, without the session.
stats_t bare_round_trip(const std::string& request, const std::string& reply)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fail("socketpair");
    std::thread echo([fd = pair[1], &reply] {
        while (read_frame(fd))
            if (!nv_test::send_all(fd, reply))
                break;
    });
    const stats_t stats =
        round_trip(pair[0], request, [&](const std::string& body) { return body.size() + 4 == reply.size(); });
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return stats;
}

// Fresh clients one after another, each timed from its connect to the
// answer of its one request. A client that gets no answer throws, unless
// `failed` counts it.
stats_t fresh_round_trips(const std::string& path, const std::string& request, int clients = fresh_clients,
                          int* failed = nullptr)
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        const auto begin = clock_type::now();
        const int fd = nv_test::connect_to(path);
        const bool answered = fd >= 0 && nv_test::send_all(fd, request) && read_frame(fd);
        const auto end = clock_type::now();
        if (fd >= 0)
            ::close(fd);
        if (answered)
            us.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
        else if (failed)
            ++*failed;
        else
            fail("fresh client");
    }
    if (us.empty())
        fail("no fresh client got an answer");
    return stats_of(us);
}

// A client that connects, sends a burst of requests, and closes without
// reading the answers, over and over, on a thread of its own.
class flood_t {
public:
    flood_t(const std::string& path, const std::string& request)
    {
        std::string burst;
        for (int i = 0; i < flood_requests; ++i)
            burst += request;
        thread = std::thread([this, path, burst] {
            while (!stop) {
                const int fd = nv_test::connect_to(path);
                if (fd < 0)
                    continue;
                if (nv_test::send_all(fd, burst))
                    ++bursts;
                ::close(fd);
            }
        });
    }
    ~flood_t()
    {
        stop = true;
        thread.join();
    }

    std::atomic<long> bursts{0};

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

sockaddr_un socket_address(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        fail("too long for a socket address: " + path);
    path.copy(address.sun_path, path.size());
    return address;
}

// Processes of one stranger that connect to a socket and close at once, over
// and over, each as fast as the socket takes it. Forked from a process with
// threads, so the children make bare system calls only, and never outlive
// this process.
class stranger_flood_t {
public:
    stranger_flood_t(const std::string& path, int processes)
        : address(socket_address(path)), slots(static_cast<size_t>(processes)),
          counts(static_cast<count_t*>(
              ::mmap(nullptr, sizeof(count_t) * slots, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)))
    {
        if (counts == MAP_FAILED)
            fail("mmap");
        for (size_t i = 0; i < slots; ++i)
            new (&counts[i]) count_t;
        const pid_t parent = ::getpid();
        for (size_t i = 0; i < slots; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) {
                stop();
                fail("fork");
            }
            if (pid == 0)
                run(parent, counts[i]);
            children.push_back(pid);
        }
    }
    ~stranger_flood_t() { stop(); }
    stranger_flood_t(const stranger_flood_t&) = delete;
    stranger_flood_t& operator=(const stranger_flood_t&) = delete;

    // Waits until every process has connected once; throws when one has
    // ended by itself (one that could not become the stranger, for one) or
    // cannot connect.
    void wait_until_flooding() const
    {
        const auto begin = clock_type::now();
        for (size_t i = 0; i < slots; ++i) {
            while (counts[i].made == 0) {
                check_running();
                if (clock_type::now() - begin > std::chrono::seconds(10))
                    fail("a stranger's process cannot connect");
                ::usleep(1000);
            }
        }
    }

    // Throws when a flooding process has ended by itself.
    void check_running() const
    {
        for (const pid_t pid : children) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != 0)
                fail("a stranger's process ended (status " + std::to_string(status) + ")");
        }
    }

    // Connections made so far, and connects that failed.
    std::pair<long, long> totals() const
    {
        long made = 0;
        long failed = 0;
        for (size_t i = 0; i < slots; ++i) {
            made += counts[i].made;
            failed += counts[i].failed;
        }
        return {made, failed};
    }

private:
    // One cache line per process, so that their counting does not slow
    // each other.
    struct alignas(64) count_t {
        std::atomic<long> made{0};
        std::atomic<long> failed{0};
    };

    void stop() noexcept
    {
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        for (size_t i = 0; i < slots; ++i)
            counts[i].~count_t();
        ::munmap(counts, sizeof(count_t) * slots);
    }

    [[noreturn]] void run(pid_t parent, count_t& count) const
    {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(1);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(stranger_gid, stranger_gid, stranger_gid) != 0 ||
            ::setresuid(stranger_uid, stranger_uid, stranger_uid) != 0 || ::geteuid() != stranger_uid)
            ::_exit(2);
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                ::_exit(3);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                count.made.fetch_add(1, std::memory_order_relaxed);
            else
                count.failed.fetch_add(1, std::memory_order_relaxed);
            ::close(fd);
        }
    }

    const sockaddr_un address;
    const size_t slots;
    count_t* const counts;
    std::vector<pid_t> children;
};

// The bare reference for a socket that everyone may open: one blocking loop
// that accepts a client, answers each of its requests with `reply` and
// closes it when it goes. What the kernel's listen backlog costs a fresh
// client under a flood, without the session.
class bare_server_t {
public:
    bare_server_t(std::string socket_path, std::string reply) : path(std::move(socket_path))
    {
        const sockaddr_un address = socket_address(path);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0)
            fail("socket");
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, backlog) != 0) {
            ::close(listener);
            fail("bare socket " + path);
        }
        thread = std::thread([this, reply = std::move(reply)] {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0 && errno == EINTR)
                    continue;
                if (fd < 0)
                    return;
                if (stop) {
                    ::close(fd);
                    return;
                }
                while (read_frame(fd) && nv_test::send_all(fd, reply)) {
                }
                ::close(fd);
            }
        });
    }
    // Once the flood is over, so that the client that wakes the loop finds
    // a place in the backlog.
    ~bare_server_t()
    {
        stop = true;
        const int wake = nv_test::connect_to(path);
        thread.join();
        if (wake >= 0)
            ::close(wake);
        ::close(listener);
        ::unlink(path.c_str());
    }
    bare_server_t(const bare_server_t&) = delete;
    bare_server_t& operator=(const bare_server_t&) = delete;

    // The session's own.
    static constexpr int backlog = 128;
    const std::string path;

private:
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// What a fresh client meets while a stranger floods: its connect and round
// trip, the clients that got no answer, and the stranger's connections a
// second and failed connects meanwhile.
struct stranger_flood_figures_t {
    stats_t fresh;
    int unanswered = 0;
    double connects_per_second = 0;
    long failed_connects = 0;
};

stranger_flood_figures_t under_stranger_flood(const std::string& path, const std::string& request, int strangers)
{
    stranger_flood_figures_t figures;
    stranger_flood_t flood(path, strangers);
    flood.wait_until_flooding();
    const auto before = flood.totals();
    const auto begin = clock_type::now();
    figures.fresh = fresh_round_trips(path, request, stranger_fresh_clients, &figures.unanswered);
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    const auto after = flood.totals();
    flood.check_running();
    figures.connects_per_second = static_cast<double>(after.first - before.first) / seconds;
    figures.failed_connects = after.second - before.second;
    return figures;
}

// HubD's answer to every GET_CERTIFICATE_REQUEST, framed.
std::string certificate_reply()
{
    nv::Hubd2PublicMessage certificate;
    certificate.set_tag(nv::Hubd2PublicMessage::GET_CERTIFICATE_RESPONSE);
    certificate.set_certificate(std::string(64, 'c'));
    return frame(certificate.SerializeAsString());
}

// HubD's public socket, answered on a thread: it publishes one configuration
// to each session that connects and answers every GET_CERTIFICATE_REQUEST.
class public_hubd_t {
public:
    explicit public_hubd_t(std::string socket_path) : path(std::move(socket_path))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 128) != 0 || ::pipe2(wake, O_CLOEXEC) != 0)
            fail("public socket " + path);
        thread = std::thread([this] { run(); });
    }
    ~public_hubd_t()
    {
        const char stop = 0;
        if (::write(wake[1], &stop, 1) != 1)
            std::perror("write");
        thread.join();
        for (const int fd : {wake[0], wake[1], listener})
            ::close(fd);
        ::unlink(path.c_str());
    }

    const std::string path;

private:
    void run()
    {
        nv::Hubd2PublicMessage config;
        config.set_tag(nv::Hubd2PublicMessage::CONFIG_NOTIFICATION);
        config.set_config_revision(1);
        config.mutable_config()->set_app(nv::APP_LINUX_FACE);
        const std::string config_frame = frame(config.SerializeAsString());
        const std::string certificate_frame = certificate_reply();

        std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
        while (::poll(fds.data(), fds.size(), -1) >= 0 && !fds[0].revents) {
            if (fds[1].revents) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && nv_test::send_all(fd, config_frame))
                    fds.push_back({fd, POLLIN, 0});
            }
            for (size_t i = 2; i < fds.size();) {
                bool open = true;
                if (fds[i].revents) {
                    const auto body = read_frame(fds[i].fd);
                    nv::Public2HubdMessage request;
                    open = body.has_value();
                    if (open && request.ParseFromString(*body) &&
                        request.tag() == nv::Public2HubdMessage::GET_CERTIFICATE_REQUEST)
                        open = nv_test::send_all(fds[i].fd, certificate_frame);
                }
                if (open) {
                    ++i;
                } else {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
            ::close(fds[i].fd);
    }

    int listener = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
};

// Opens the login's session; returns once ".public" accepts, with the time
// it took from the request, and the session process's pid.
std::pair<double, pid_t> open_until_accepting(hubd_t& hubd, pid_t login, const std::string& public_path)
{
    const auto begin = clock_type::now();
    hubd.send(open_request(login));
    int fd = -1;
    while ((fd = nv_test::connect_to(public_path)) < 0) {
        if (clock_type::now() - begin > std::chrono::seconds(20))
            fail("no .public at " + public_path);
        ::usleep(50);
    }
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
    ::close(fd);
    pid_t session = 0;
    for (;;) {
        const auto message = hubd.expect(nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
        for (const auto& fork : message.info().fork())
            session = static_cast<pid_t>(fork.pid());
        if (session != 0)
            break;
    }
    return {ms, session};
}

void print_fresh(const char* name, const stats_t& stats, const stats_t& quiet)
{
    std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %8.1f\n", name, stats.median_us, stats.p99_us, stats.mean_us,
                quiet.median_us, stats.median_us / quiet.median_us);
}

void print_flooded(const char* name, const stranger_flood_figures_t& flooded, const stats_t& quiet)
{
    const stats_t& stats = flooded.fresh;
    std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %11.1f %11.1f %11.1f\n", name, quiet.median_us, stats.median_us,
                stats.p90_us, stats.max_us, stats.median_us / quiet.median_us, stats.p90_us / quiet.median_us,
                stats.max_us / quiet.median_us);
    std::printf("    (%d fresh clients got no answer; the stranger connected %.0f times a second, %ld connects "
                "failed)\n",
                flooded.unanswered, flooded.connects_per_second, flooded.failed_connects);
}

void print(const char* name, const stats_t& stats, const stats_t& bare)
{
    std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %8.1f\n", name, stats.median_us, stats.p99_us, stats.mean_us,
                bare.median_us, stats.median_us / bare.median_us);
}

int parse_strangers(int argc, char** argv)
{
    int strangers = default_strangers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--strangers" && i + 1 < argc)
            strangers = std::stoi(argv[++i]);
        else
            fail("usage: user_socket_bench [--strangers N]");
    }
    if (strangers < 1)
        fail("--strangers: at least 1");
    return strangers;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int strangers = parse_strangers(argc, argv);
        scratch_dir_t dir;
        // The stranger must reach ".public" through the directories above it.
        if (::chmod(dir.path().c_str(), 0711) != 0)
            fail("chmod " + dir.path());
        const std::string temp = dir.file("tmp");
        if (::mkdir(temp.c_str(), 0755) != 0)
            fail("mkdir " + temp);
        public_hubd_t public_hubd(dir.file("hubd-public"));
        options_t options;
        options.env["TMPDIR"] = temp;
        hubd_t hubd(options);
        nv::SessionConfig config = make_config(dir.file("state"), nv::LOG_LEVEL_NOTICE, stderr_log());
        config.set_public_socket_path(public_hubd.path);
        hubd.configure(1, config);

        // From OPEN_SESSION_REQUEST to ".public" accepting, each login in a
        // namespace of its own, closed before the next.
        std::vector<double> open_ms;
        for (int i = 0; i < logins; ++i) {
            login_t login = login_t::new_namespace();
            const std::string public_path = work_dir_of(temp, login.pid()) + "/run/.public";
            open_ms.push_back(open_until_accepting(hubd, login.pid(), public_path).first);
            hubd.send(close_request(login.pid()));
            hubd.expect(nv::Session2HubdMessage::CLOSE_SESSION_RESPONSE, std::chrono::seconds(60));
        }
        std::sort(open_ms.begin(), open_ms.end());
        std::printf("OPEN_SESSION_REQUEST -> .public accepting, %d logins (ms): min %.2f median %.2f max %.2f\n",
                    logins, open_ms.front(), open_ms[open_ms.size() / 2], open_ms.back());

        // One session for the round trips and the memory.
        login_t login = login_t::new_namespace();
        const std::string public_path = work_dir_of(temp, login.pid()) + "/run/.public";
        const pid_t session = open_until_accepting(hubd, login.pid(), public_path).second;
        hubd.expect(nv::Session2HubdMessage::OPEN_SESSION_RESPONSE);
        hubd.pump(milliseconds(500));
        const memory_t memory = memory_of(session);
        std::printf("session process with its root built, no component running (KiB): Rss %lu Pss %lu private %lu\n",
                    static_cast<unsigned long>(memory.rss_kb), static_cast<unsigned long>(memory.pss_kb),
                    static_cast<unsigned long>(memory.private_kb));

        nv::Public2HubdMessage get_config;
        get_config.set_tag(nv::Public2HubdMessage::GET_CONFIG_REQUEST);
        get_config.set_app(nv::APP_LINUX_FACE);
        nv::Public2HubdMessage get_certificate;
        get_certificate.set_tag(nv::Public2HubdMessage::GET_CERTIFICATE_REQUEST);
        const std::string config_request = frame(get_config.SerializeAsString());
        const std::string certificate_request = frame(get_certificate.SerializeAsString());

        int tool = -1;
        std::string config_reply;
        // The configuration reaches the cache soon after the session starts;
        // asked earlier, the session closes the connection.
        for (int i = 0; i < 1000 && config_reply.empty(); ++i) {
            tool = nv_test::connect_to(public_path);
            nv::Hubd2PublicMessage reply;
            const auto body = tool >= 0 && nv_test::send_all(tool, config_request) ? read_frame(tool) : std::nullopt;
            if (body && reply.ParseFromString(*body) && !reply.has_error())
                config_reply = frame(*body);
            else
                ::close(tool);
            if (config_reply.empty())
                ::usleep(10000);
        }
        if (config_reply.empty())
            fail("no cached configuration");

        auto is = [](nv::Hubd2PublicMessage::MessageTag tag) {
            return [tag](const std::string& body) {
                nv::Hubd2PublicMessage reply;
                return reply.ParseFromString(body) && reply.tag() == tag && !reply.has_error();
            };
        };
        std::printf("\n%d round trips after %d to warm up (us)\n", round_trips, warm_up);
        std::printf("%-34s %10s %10s %10s %10s %8s\n", "request", "median", "p99", "mean", "bare med", "x bare");
        const stats_t cached = round_trip(tool, config_request, is(nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE));
        print("GET_CONFIG (from the cache)", cached, bare_round_trip(config_request, config_reply));
        const stats_t relayed =
            round_trip(tool, certificate_request, is(nv::Hubd2PublicMessage::GET_CERTIFICATE_RESPONSE));
        print("GET_CERTIFICATE (relayed to HubD)", relayed, bare_round_trip(certificate_request, certificate_reply()));
        ::close(tool);

        // A fresh client while another one floods ".public" with bursts of
        // cached requests and goes without reading, against the same when
        // the socket is quiet, measured in the same run.
        std::printf("\n%d fresh clients, connect to answer (us), quiet and while one client floods with bursts of "
                    "%d requests\n",
                    fresh_clients, flood_requests);
        std::printf("%-34s %10s %10s %10s %10s %8s\n", "client", "median", "p99", "mean", "quiet med", "x quiet");
        const stats_t quiet = fresh_round_trips(public_path, config_request);
        print_fresh("quiet", quiet, quiet);
        long bursts = 0;
        stats_t flooded;
        {
            flood_t flood(public_path, config_request);
            flooded = fresh_round_trips(public_path, config_request);
            bursts = flood.bursts;
        }
        print_fresh("while one client floods", flooded, quiet);
        std::printf("(the flooding client sent %ld bursts meanwhile)\n", bursts);

        // A fresh client while processes of a stranger loop connect / close
        // on ".public", which every local user may open, against the quiet
        // figures above; and the same on a bare accept loop, against its own
        // quiet figures, measured after.
        const stranger_flood_figures_t stranger = under_stranger_flood(public_path, config_request, strangers);
        stats_t bare_quiet;
        stranger_flood_figures_t bare_stranger;
        {
            bare_server_t bare(dir.file("bare"), config_reply);
            bare_quiet = fresh_round_trips(bare.path, config_request);
            bare_stranger = under_stranger_flood(bare.path, config_request, strangers);
        }
        std::printf("\n%d fresh clients, connect to answer (us), while %d processes of uid %u loop connect / close, "
                    "against %d when quiet\n",
                    stranger_fresh_clients, strangers, static_cast<unsigned>(stranger_uid), fresh_clients);
        std::printf("%-34s %10s %10s %10s %10s %11s %11s %11s\n", "server", "quiet med", "median", "p90", "worst",
                    "med/quiet", "p90/quiet", "worst/quiet");
        print_flooded(".public", stranger, quiet);
        print_flooded("bare accept loop", bare_stranger, bare_quiet);
        std::printf(".public under the flood against the bare loop under it: median %.1fx, p90 %.1fx, worst %.1fx\n",
                    stranger.fresh.median_us / bare_stranger.fresh.median_us,
                    stranger.fresh.p90_us / bare_stranger.fresh.p90_us,
                    stranger.fresh.max_us / bare_stranger.fresh.max_us);

        hubd.signal(SIGTERM);
        hubd.wait_exit(std::chrono::seconds(60));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "user_socket_bench: %s\n", e.what());
        return 1;
    }
}
