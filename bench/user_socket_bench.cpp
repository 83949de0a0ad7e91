// A session process's ".public" as a user's tool meets it, through the real
// daemon under the stand-in HubD: the round trip of a request answered from
// the session's cache (GET_CONFIG) and of one relayed to HubD's public socket
// and answered there (GET_CERTIFICATE), each next to a bare round trip of
// the same frames over a socket pair measured in the same run; a fresh
// client's connect and round trip while another client floods the socket,
// next to the same when it is quiet; the time from OPEN_SESSION_REQUEST to
// ".public" accepting connections; and the memory of one session process
// with everything built and no component running. Run as root.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    double p99_us = 0;
    double mean_us = 0;
};

stats_t stats_of(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (const double value : us)
        sum += value;
    return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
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
// answer of its one request.
stats_t fresh_round_trips(const std::string& path, const std::string& request)
{
    std::vector<double> us;
    us.reserve(fresh_clients);
    for (int i = 0; i < fresh_clients; ++i) {
        const auto begin = clock_type::now();
        const int fd = nv_test::connect_to(path);
        if (fd < 0 || !nv_test::send_all(fd, request) || !read_frame(fd))
            fail("fresh client");
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - begin).count());
        ::close(fd);
    }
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

void print(const char* name, const stats_t& stats, const stats_t& bare)
{
    std::printf("%-34s %10.1f %10.1f %10.1f %10.1f %8.1f\n", name, stats.median_us, stats.p99_us, stats.mean_us,
                bare.median_us, stats.median_us / bare.median_us);
}

} // namespace

int main()
{
    try {
        scratch_dir_t dir;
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

        hubd.signal(SIGTERM);
        hubd.wait_exit(std::chrono::seconds(60));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "user_socket_bench: %s\n", e.what());
        return 1;
    }
}
