#pragma once
// What benchmarks of a session's ".public" need around the real daemon under
// the stand-in HubD: HubD's public socket and its end of the monitor
// channel, a daemon with logins of the login user (each with its session
// process), answers read with deadlines, and the login user's timed fresh
// clients with their figures.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include "bench_clients.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_files.h"
#include "test_hubd.h"
#include "test_process.h"

namespace bench {

// The logins' user; any uid but root's would do.
constexpr uid_t login_uid = 4242;

// Deadlines of single steps: generous, the machine is shared.
constexpr auto connect_timeout = seconds(5);
constexpr auto answer_deadline = seconds(10);
constexpr auto setup_deadline = seconds(60);

// --- Answers, read with deadlines ---

enum class got_t { frame, closed, late };

inline got_t read_exact(int fd, char* data, size_t size, clock_type::time_point deadline)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_for(fd, POLLIN, deadline))
                return got_t::late;
        } else {
            return got_t::closed;
        }
    }
    return got_t::frame;
}

inline got_t read_frame(int fd, std::string& body, clock_type::time_point deadline)
{
    uint32_t length = 0;
    const got_t head = read_exact(fd, reinterpret_cast<char*>(&length), sizeof length, deadline);
    if (head != got_t::frame)
        return head;
    body.assign(length, '\0');
    return read_exact(fd, body.data(), length, deadline);
}

inline bool is_reply(const std::string& body, nv::Hubd2PublicMessage::MessageTag tag)
{
    nv::Hubd2PublicMessage reply;
    return reply.ParseFromString(body) && reply.tag() == tag && !reply.has_error();
}

// --- Frames ---

inline std::string framed(const google::protobuf::MessageLite& message)
{
    return test_hubd::frame(message.SerializeAsString());
}

// Bodies written byte by byte rather than built as messages, so that a
// frame of many megabytes costs a benchmark its bytes alone, and so that a
// body may hold what the library's serializer never writes (a singular
// field given again, a oneof switched). A benchmark compares small ones
// with the library's own.
namespace wire {

constexpr int varint_type = 0;
constexpr int delimited_type = 2;

inline std::string varint(uint64_t value)
{
    std::string bytes;
    for (; value >= 0x80; value >>= 7)
        bytes += static_cast<char>((value & 0x7f) | 0x80);
    bytes += static_cast<char>(value);
    return bytes;
}

inline std::string key(int field, int wire_type) { return varint(static_cast<uint64_t>(field) << 3 | wire_type); }

inline std::string number(int field, uint64_t value) { return key(field, varint_type) + varint(value); }

inline std::string delimited(int field, const std::string& body)
{
    return key(field, delimited_type) + varint(body.size()) + body;
}

inline std::string times(const std::string& unit, size_t count)
{
    std::string bytes;
    bytes.reserve(unit.size() * count);
    for (size_t i = 0; i < count; ++i)
        bytes += unit;
    return bytes;
}

// Fields of Public2HubdMessage, LexMap, LexOption and LexValue.
constexpr int tag_field = 1;
constexpr int lexmap_field = 43;
constexpr int incident_field = 92;
constexpr int option_field = 1;
constexpr int key_field = 1;
constexpr int value_field = 2;
constexpr int map_field = 3;
constexpr int item_field = 1;

inline std::string tagged(nv::Public2HubdMessage::MessageTag tag) { return number(tag_field, tag); }

} // namespace wire

inline std::string config_request()
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::GET_CONFIG_REQUEST);
    request.set_app(nv::APP_LINUX_FACE);
    return framed(request);
}

// GET_LEXMAP_REQUEST for all three option maps.
inline std::string lexmap_request()
{
    nv::Public2HubdMessage request;
    request.set_tag(nv::Public2HubdMessage::GET_LEXMAP_REQUEST);
    request.set_active(true);
    request.set_hardcoded(true);
    request.set_master(true);
    return framed(request);
}

// HubD's LEXMAP_NOTIFICATION of three option maps of `options` options each,
// every option a key and one value of one item, about 56 bytes on the wire
// as an option of a real configuration is.
inline nv::Hubd2PublicMessage lexmap_notification(int options)
{
    nv::Hubd2PublicMessage notification;
    notification.set_tag(nv::Hubd2PublicMessage::LEXMAP_NOTIFICATION);
    for (nv::LexMap* map :
         {notification.mutable_active_map(), notification.mutable_hardcoded_map(), notification.mutable_master_map()}) {
        for (int i = 0; i < options; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "Section.Option%05d", i);
            nv::LexOption* option = map->add_option();
            option->set_key(key);
            option->mutable_value()->add_item("/usr/share/nivra/value/000000");
        }
    }
    return notification;
}

// --- HubD's public socket ---

struct public_hubd_state_t {
    std::atomic<long> auth_received{0};
    std::atomic<long> auth_answered{0};
    // The place among the answers (from 1) of the login user's and root's
    // AUTH; 0 until answered.
    std::atomic<long> login_rank{0};
    std::atomic<long> root_rank{0};
    // Set while HubD serves: each GET_CERTIFICATE_REQUEST answered this long
    // after it came, with a certificate of this many bytes (0: unanswered);
    // the option maps changed this often (0: never).
    std::atomic<long> certificate_bytes{0};
    std::atomic<long> certificate_delay_ms{0};
    std::atomic<long> lexmap_change_ms{0};
};

// HubD's public socket, served by a child process: it publishes the front
// end's configuration to each session that connects, and its option maps
// (`lexmaps`, a LEXMAP_NOTIFICATION; none when empty) to each that
// subscribes to them, answers each SET_LEXMAP_REQUEST at once with an empty
// result, takes every other subscription and request without a word, and
// checks AUTH_REQUESTs one at a time, in order, `answer_time` each, as a
// password check does. Each AUTH answered issues a token of its own; a
// CHECK_TOKEN_REQUEST is answered at once with the token it names, and the
// passport of the AUTH that issued it or, for a token it never issued,
// EC_INVALID_TOKEN. Once asked to, it answers GET_CERTIFICATE_REQUESTs, and
// changes its option maps now and then (each change a LEXMAP_NOTIFICATION
// to each that subscribed).
class public_hubd_t {
public:
    public_hubd_t(std::string socket_path, milliseconds answer_time, std::string lexmaps = {})
        : path(std::move(socket_path))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 128) != 0)
            fail("public socket " + path);
        process = std::make_unique<child_t>(
            0, [&] { serve(listener, answer_time, lexmaps); }, listener);
        ::close(listener);
    }
    ~public_hubd_t()
    {
        process.reset();
        ::unlink(path.c_str());
    }

    const std::string path;
    const public_hubd_state_t& state() const { return *shared; }

    // From now on each GET_CERTIFICATE_REQUEST is answered `delay` after it
    // came with a certificate of `bytes` (0: left unanswered, as at first);
    // the delay lets a session's callers pile up behind its one request.
    void answer_certificates(size_t bytes, milliseconds delay)
    {
        shared->certificate_delay_ms = delay.count();
        shared->certificate_bytes = static_cast<long>(bytes);
    }
    // From now on the option maps change every `interval` (0: never, as at
    // first), one value flipped back and forth; needs `lexmaps`.
    void change_lexmaps(milliseconds interval) { shared->lexmap_change_ms = interval.count(); }

private:
    struct client_t {
        int fd;
        std::string in;
        bool lexmaps = false;
    };

    void serve(int listener, milliseconds answer_time, const std::string& lexmaps)
    {
        nv::Hubd2PublicMessage config;
        config.set_tag(nv::Hubd2PublicMessage::CONFIG_NOTIFICATION);
        config.set_config_revision(1);
        config.mutable_config()->set_app(nv::APP_LINUX_FACE);
        const std::string config_frame = framed(config);
        nv::Hubd2PublicMessage set_lexmap;
        set_lexmap.set_tag(nv::Hubd2PublicMessage::SET_LEXMAP_RESPONSE);
        set_lexmap.mutable_setres();
        const std::string set_lexmap_frame = framed(set_lexmap);

        std::vector<client_t> clients;
        // The AUTHs waiting for their check, oldest first: the client's
        // descriptor and the asker.
        std::deque<std::pair<int, nv::AuthOptions>> checks;
        // The tokens issued, and whom to.
        std::unordered_map<std::string, nv::TokenPassport> issued;
        clock_type::time_point due{};
        // The certificates asked for, oldest first: the client's descriptor
        // and when it is answered; the answer, made once for each size.
        std::deque<std::pair<int, clock_type::time_point>> certificates;
        std::string certificate_frame;
        long certificate_size = 0;
        // The option maps as changed, made at the first change; each change
        // sends the other of the two.
        std::string changed_lexmaps;
        bool changed = false;
        long change_ms = 0;
        clock_type::time_point change_due{};
        std::vector<char> buffer(1 << 16);
        for (;;) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (const auto& client : clients)
                fds.push_back({client.fd, POLLIN, 0});
            const auto now = clock_type::now();
            if (const long wanted = lexmaps.empty() ? 0 : shared->lexmap_change_ms.load(); wanted != change_ms) {
                change_ms = wanted;
                change_due = now + milliseconds(change_ms);
            }
            auto wake = now + seconds(1);
            if (!checks.empty())
                wake = std::min(wake, due);
            if (!certificates.empty())
                wake = std::min(wake, certificates.front().second);
            if (change_ms > 0)
                wake = std::min(wake, change_due);
            const int timeout =
                std::max(0, static_cast<int>(std::chrono::ceil<milliseconds>(wake - clock_type::now()).count()));
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                return;
            if (fds[0].revents) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && send_until(fd, config_frame, clock_type::now() + answer_deadline))
                    clients.push_back({fd, {}});
                else if (fd >= 0)
                    ::close(fd);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                client_t& client = clients[i - 1];
                const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    const auto of_client = [&](const auto& waiting) { return waiting.first == client.fd; };
                    checks.erase(std::remove_if(checks.begin(), checks.end(), of_client), checks.end());
                    certificates.erase(std::remove_if(certificates.begin(), certificates.end(), of_client),
                                       certificates.end());
                    ::close(client.fd);
                    client.fd = -1;
                    continue;
                }
                if (n > 0)
                    client.in.append(buffer.data(), static_cast<size_t>(n));
                size_t at = 0;
                for (uint32_t length = 0; client.in.size() - at >= sizeof length;) {
                    std::memcpy(&length, client.in.data() + at, sizeof length);
                    if (client.in.size() - at - sizeof length < length)
                        break;
                    // Only an AUTH and a token check are parsed: the option
                    // maps relayed here may be megabytes, and their answer
                    // needs no more than the tag.
                    const char* body = client.in.data() + at + sizeof length;
                    const uint32_t tag = tag_of(body, length);
                    nv::Public2HubdMessage request;
                    const bool parsed = (tag == nv::Public2HubdMessage::AUTH_REQUEST ||
                                         tag == nv::Public2HubdMessage::CHECK_TOKEN_REQUEST) &&
                                        request.ParseFromArray(body, static_cast<int>(length));
                    if (parsed && tag == nv::Public2HubdMessage::AUTH_REQUEST) {
                        shared->auth_received.fetch_add(1);
                        if (checks.empty())
                            due = clock_type::now() + answer_time;
                        checks.emplace_back(client.fd, request.auth());
                    } else if (parsed && tag == nv::Public2HubdMessage::CHECK_TOKEN_REQUEST) {
                        send_until(client.fd, framed(token_checked(request.token(), issued)),
                                   clock_type::now() + answer_deadline);
                    } else if (tag == nv::Public2HubdMessage::SET_LEXMAP_REQUEST) {
                        send_until(client.fd, set_lexmap_frame, clock_type::now() + answer_deadline);
                    } else if (tag == nv::Public2HubdMessage::SUBSCRIBE_TO_LEXMAP && !lexmaps.empty()) {
                        send_until(client.fd, changed ? changed_lexmaps : lexmaps, clock_type::now() + answer_deadline);
                        client.lexmaps = true;
                    } else if (tag == nv::Public2HubdMessage::GET_CERTIFICATE_REQUEST &&
                               shared->certificate_bytes > 0) {
                        certificates.emplace_back(client.fd,
                                                  clock_type::now() + milliseconds(shared->certificate_delay_ms));
                    }
                    at += sizeof length + length;
                }
                client.in.erase(0, at);
            }
            clients.erase(std::remove_if(clients.begin(), clients.end(), [](const client_t& c) { return c.fd < 0; }),
                          clients.end());
            while (!checks.empty() && clock_type::now() >= due) {
                const auto [fd, asker] = checks.front();
                checks.pop_front();
                const long rank = shared->auth_answered.fetch_add(1) + 1;
                if (asker.user() == "login")
                    shared->login_rank = rank;
                else if (asker.user() == "root")
                    shared->root_rank = rank;
                nv::Hubd2PublicMessage auth;
                auth.set_tag(nv::Hubd2PublicMessage::AUTH_RESPONSE);
                auth.set_token("token" + std::to_string(rank));
                issued[auth.token()] = passport_of(asker);
                send_until(fd, framed(auth), clock_type::now() + answer_deadline);
                due = clock_type::now() + answer_time;
            }
            while (!certificates.empty() && clock_type::now() >= certificates.front().second) {
                const int fd = certificates.front().first;
                certificates.pop_front();
                const long bytes = shared->certificate_bytes;
                if (bytes <= 0)
                    continue;
                if (bytes != certificate_size) {
                    certificate_frame = framed(certificate(static_cast<size_t>(bytes)));
                    certificate_size = bytes;
                }
                send_until(fd, certificate_frame, clock_type::now() + answer_deadline);
            }
            if (change_ms > 0 && clock_type::now() >= change_due) {
                if (changed_lexmaps.empty())
                    changed_lexmaps = changed_maps(lexmaps);
                changed = !changed;
                for (const client_t& client : clients) {
                    if (client.fd >= 0 && client.lexmaps)
                        send_until(client.fd, changed ? changed_lexmaps : lexmaps, clock_type::now() + answer_deadline);
                }
                change_due = clock_type::now() + milliseconds(change_ms);
            }
        }
    }

    static nv::Hubd2PublicMessage certificate(size_t bytes)
    {
        nv::Hubd2PublicMessage answer;
        answer.set_tag(nv::Hubd2PublicMessage::GET_CERTIFICATE_RESPONSE);
        answer.set_certificate(std::string(bytes, 'c'));
        return answer;
    }

    // The option maps of the frame `lexmaps` with the first option's value
    // changed.
    static std::string changed_maps(const std::string& lexmaps)
    {
        nv::Hubd2PublicMessage maps;
        if (lexmaps.size() < sizeof(uint32_t) ||
            !maps.ParseFromArray(lexmaps.data() + sizeof(uint32_t),
                                 static_cast<int>(lexmaps.size() - sizeof(uint32_t))) ||
            maps.active_map().option_size() == 0)
            fail("HubD's option maps cannot be changed");
        maps.mutable_active_map()->mutable_option(0)->mutable_value()->add_item("changed");
        return framed(maps);
    }

    static nv::TokenPassport passport_of(const nv::AuthOptions& asker)
    {
        nv::TokenPassport passport;
        passport.set_app(asker.origin());
        passport.set_pid(static_cast<uint32_t>(asker.pid()));
        passport.set_user(asker.user());
        if (asker.has_ttyname())
            passport.set_ttyname(asker.ttyname());
        if (asker.has_xdisplay())
            passport.set_xdisplay(asker.xdisplay());
        if (asker.has_host())
            passport.set_host(asker.host());
        return passport;
    }

    // The answer to a check of `token`, which it always carries back.
    static nv::Hubd2PublicMessage token_checked(const std::string& token,
                                                const std::unordered_map<std::string, nv::TokenPassport>& issued)
    {
        nv::Hubd2PublicMessage answer;
        answer.set_tag(nv::Hubd2PublicMessage::CHECK_TOKEN_RESPONSE);
        answer.set_token(token);
        const auto found = issued.find(token);
        if (found != issued.end())
            *answer.mutable_token_passport() = found->second;
        else
            answer.mutable_error()->set_code(nv::EC_INVALID_TOKEN);
        return answer;
    }

    // A request's tag, field 1, which the session writes first; 0 when the
    // body does not begin with it.
    static uint32_t tag_of(const char* body, uint32_t length)
    {
        google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body), static_cast<int>(length));
        uint32_t tag = 0;
        return in.ReadTag() == (1 << 3) && in.ReadVarint32(&tag) ? tag : 0;
    }

    shared_t<public_hubd_state_t> shared;
    std::unique_ptr<child_t> process;
};

// --- HubD's end of the monitor channel ---

// Reads what the master sends HubD frame by frame, without keeping it, and
// counts the reports (MY_INFO_NOTIFICATION) and everything else. A read also
// serves as this process's sleep, so that the master is never held up by a
// HubD that does not read.
// Unlike master_share_bench's end it neither parses the reports nor stops
// when the daemon ends: a scenario whose daemon ends reads on to its
// deadlines and shows the end in its figures.
class monitor_t {
public:
    explicit monitor_t(test_hubd::hubd_t& daemon) : hubd(daemon) {}

    void drain(milliseconds duration)
    {
        const auto deadline = clock_type::now() + duration;
        while (clock_type::now() < deadline) {
            std::string head;
            try {
                head = hubd.recv_raw(sizeof(uint32_t),
                                     std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()));
            } catch (const std::runtime_error&) {
                continue; // nothing whole yet; the deadline ends the loop
            }
            uint32_t length = 0;
            std::memcpy(&length, head.data(), sizeof length);
            // A frame that has begun comes whole, unless the master is stuck.
            const std::string body = hubd.recv_raw(length, seconds(120));
            count(body);
        }
    }

    // Drains until `done` holds; false when it does not within `timeout`.
    bool wait_until(const std::function<bool()>& done, milliseconds timeout)
    {
        return drain_until(*this, done, timeout);
    }

    void reset()
    {
        report_arrivals.clear();
        other_bytes = 0;
        largest_report = 0;
    }

    // Reports since the last reset: when each arrived and its frame's size.
    std::vector<std::pair<clock_type::time_point, uint64_t>> report_arrivals;
    uint64_t other_bytes = 0;
    uint64_t largest_report = 0;

private:
    void count(const std::string& body)
    {
        const uint64_t bytes = sizeof(uint32_t) + body.size();
        // The tag is field 1, which comes first on the wire.
        const bool report =
            body.size() >= 2 && body[0] == 0x08 && body[1] == nv::Session2HubdMessage::MY_INFO_NOTIFICATION;
        if (report) {
            report_arrivals.emplace_back(clock_type::now(), bytes);
            largest_report = std::max(largest_report, bytes);
        } else {
            other_bytes += bytes;
        }
    }

    test_hubd::hubd_t& hubd;
};

// --- A daemon, a login and its session ---

// HubD's OPEN for the login `login` in a mount namespace of its own: the
// session process the master reports new, beside those `known`.
inline pid_t open_session(test_hubd::hubd_t& hubd, pid_t login, const std::vector<pid_t>& known)
{
    hubd.send(test_hubd::open_request(login));
    pid_t started = 0;
    while (started == 0) {
        const auto message = hubd.expect(nv::Session2HubdMessage::MY_INFO_NOTIFICATION, setup_deadline);
        for (const auto& fork : message.info().fork()) {
            const auto pid = static_cast<pid_t>(fork.pid());
            if (std::find(known.begin(), known.end(), pid) == known.end())
                started = pid;
        }
    }
    const auto answer = hubd.expect(nv::Session2HubdMessage::OPEN_SESSION_RESPONSE, setup_deadline);
    if (answer.has_error() && answer.error().code() != nv::EC_OK)
        fail("OPEN_SESSION_REQUEST answered with error " + std::to_string(answer.error().code()));
    return started;
}

struct daemon_options_t {
    // Logins of the login user, each in a mount namespace of its own and so
    // with a session process of its own.
    int sessions = 1;
    // HubD's check of one AUTH.
    milliseconds auth_time{25};
    // Options in each of HubD's three option maps (lexmap_notification);
    // 0: HubD has none, and the session answers no GET_LEXMAP.
    int lexmap_options = 0;
    // Another build of the daemon; empty: the one built with the benchmark.
    std::string executable;
    // Where the master logs.
    nv::Log log = test_hubd::stderr_log();
};

class daemon_t {
public:
    explicit daemon_t(const daemon_options_t& wanted = {})
    {
        // Strangers must reach ".public" through the directories above it.
        if (::chmod(dir.path().c_str(), 0711) != 0)
            fail("chmod " + dir.path());
        temp = dir.file("tmp");
        if (::mkdir(temp.c_str(), 0755) != 0)
            fail("mkdir " + temp);
        public_hubd = std::make_unique<public_hubd_t>(
            dir.file("hubd-public"), wanted.auth_time,
            wanted.lexmap_options > 0 ? framed(lexmap_notification(wanted.lexmap_options)) : std::string());
        test_hubd::options_t options;
        options.env["TMPDIR"] = temp;
        options.executable = wanted.executable;
        hubd = std::make_unique<test_hubd::hubd_t>(options);
        nv::SessionConfig config = test_hubd::make_config(dir.file("state"), nv::LOG_LEVEL_NOTICE, wanted.log);
        config.set_public_socket_path(public_hubd->path);
        hubd->configure(1, config);

        for (int i = 0; i < wanted.sessions; ++i) {
            logins.push_back(std::make_unique<login_process_t>(login_uid));
            public_paths.push_back(test_hubd::work_dir_of(temp, logins.back()->pid()) + "/run/.public");
            sessions.push_back(open_session(*hubd, logins.back()->pid(), sessions));
        }
        session = sessions.front();
        public_path = public_paths.front();
        monitor = std::make_unique<monitor_t>(*hubd);

        // The configuration and the option maps reach the session's cache
        // soon after it starts; asked earlier, the session closes the
        // connection.
        for (const auto& path : public_paths) {
            if (!cached(path, config_request(), nv::Hubd2PublicMessage::GET_CONFIG_RESPONSE))
                fail("the session does not answer GET_CONFIG from its cache");
            if (wanted.lexmap_options > 0 &&
                !cached(path, lexmap_request(), nv::Hubd2PublicMessage::GET_LEXMAP_RESPONSE))
                fail("the session does not answer GET_LEXMAP from its cache");
        }
        monitor->drain(milliseconds(300));
    }
    ~daemon_t()
    {
        // The daemon and its session processes end with hubd_t, killed.
        monitor.reset();
        hubd.reset();
    }

    bool session_alive() const { return !test_hubd::process_gone(session); }
    // Waits until root's fresh client that sends `request` to `path` gets
    // the `answer`; false when it does not within the setup deadline.
    bool cached(const std::string& path, const std::string& request, nv::Hubd2PublicMessage::MessageTag answer)
    {
        return monitor->wait_until(
            [&] {
                const int fd = connect_within(path, connect_timeout);
                std::string body;
                const auto deadline = clock_type::now() + answer_deadline;
                const bool ok = fd >= 0 && send_until(fd, request, deadline) &&
                                read_frame(fd, body, deadline) == got_t::frame && is_reply(body, answer);
                if (fd >= 0)
                    ::close(fd);
                return ok;
            },
            setup_deadline);
    }
    test_hubd::memory_t session_memory() const { return test_hubd::memory_of(session); }
    test_hubd::memory_t master_memory() const { return test_hubd::memory_of(hubd->pid()); }
    size_t log_lines() { return nv_test::split_lines(hubd->log(test_hubd::source_t::stderr_pipe)).size(); }

    test_hubd::scratch_dir_t dir;
    std::string temp;
    std::unique_ptr<public_hubd_t> public_hubd;
    std::unique_ptr<test_hubd::hubd_t> hubd;
    std::vector<std::unique_ptr<login_process_t>> logins;
    // Of each login, in order; the first one's alone for the scenarios of
    // one session.
    std::vector<std::string> public_paths;
    std::vector<pid_t> sessions;
    std::string public_path;
    pid_t session = 0;
    std::unique_ptr<monitor_t> monitor;
};

// --- Timed requests from a uid ---

// Results of a probe: the time to the answer, or one of these.
constexpr double no_connection = -1; // connect failed or was refused
constexpr double no_answer = -2;     // none within the deadline
constexpr double closed = -3;        // closed, or a wrong answer

constexpr int max_probes = 4096;

struct probe_state_t {
    std::atomic<int> asked{0};
    std::atomic<int> done{0};
    // The order: how many, how far apart, each one's deadline.
    int count = 0;
    int interval_ms = 0;
    int deadline_ms = 0;
    // What the clients found, `made` of them.
    int made = 0;
    double ms[max_probes] = {};
};

// How a probe's requests reach the session: each from a fresh client that
// connects, or all on one connection that a tool keeps open (made again
// after a request that failed, whose answer could still come).
enum class probe_client_t { fresh, kept };

// A process of `uid` that times requests on order, each from sending it to
// its answer (and for a fresh client, from its connect on).
class probe_t {
public:
    probe_t(uid_t uid, const std::string& path, std::string request, nv::Hubd2PublicMessage::MessageTag answer,
            probe_client_t client = probe_client_t::fresh)
    {
        process = std::make_unique<child_t>(uid, [&] { serve(path, request, answer, client); });
    }

    void start(int count, milliseconds interval, milliseconds deadline)
    {
        if (count > max_probes)
            fail("too many probes");
        shared->count = count;
        shared->interval_ms = static_cast<int>(interval.count());
        shared->deadline_ms = static_cast<int>(deadline.count());
        set_and_wake(shared->asked, shared->asked.load() + 1);
    }
    bool finished() const
    {
        return shared->done.load(std::memory_order_acquire) == shared->asked.load(std::memory_order_relaxed);
    }
    bool running() { return process->running(); }
    std::vector<double> results() const { return {shared->ms, shared->ms + shared->made}; }

    // start, then wait (draining the monitor) until they are done.
    std::vector<double> run(monitor_t& monitor, int count, milliseconds interval, milliseconds deadline)
    {
        start(count, interval, deadline);
        const auto longest = interval * count + deadline + seconds(10);
        if (!monitor.wait_until([&] { return finished() || !running(); },
                                std::chrono::duration_cast<milliseconds>(longest)) ||
            !finished())
            fail("a probe process stopped answering");
        return results();
    }

private:
    void serve(const std::string& path, const std::string& request, nv::Hubd2PublicMessage::MessageTag answer,
               probe_client_t client)
    {
        int kept = -1;
        int seen = 0;
        for (;;) {
            const int asked = shared->asked.load(std::memory_order_acquire);
            if (asked == seen) {
                wait_while(shared->asked, seen);
                continue;
            }
            seen = asked;
            // One client in each slot; the slots that pass while a client
            // waits are skipped, so that a session that does not answer
            // costs one deadline, not one for each slot.
            const auto begin = clock_type::now();
            const milliseconds interval(shared->interval_ms);
            int made = 0;
            for (int i = 0; i < shared->count;) {
                sleep_until(begin + interval * i);
                const milliseconds deadline(shared->deadline_ms);
                shared->ms[made++] = client == probe_client_t::fresh ? once(path, request, answer, deadline)
                                                                     : on_kept(kept, path, request, answer, deadline);
                const double passed = ms_between(begin, clock_type::now());
                i = std::max(i + 1, interval.count() > 0 ? static_cast<int>(passed / interval.count()) + 1 : 0);
            }
            shared->made = made;
            shared->done.store(seen, std::memory_order_release);
        }
    }

    static double once(const std::string& path, const std::string& request, nv::Hubd2PublicMessage::MessageTag answer,
                       milliseconds deadline_in)
    {
        const auto begin = clock_type::now();
        const auto deadline = begin + deadline_in;
        const int fd = connect_within(path, deadline_in);
        if (fd < 0)
            return no_connection;
        std::string body;
        got_t got = send_until(fd, request, deadline) ? read_frame(fd, body, deadline) : got_t::closed;
        const auto end = clock_type::now();
        ::close(fd);
        if (got == got_t::late)
            return no_answer;
        if (got != got_t::frame || !is_reply(body, answer))
            return closed;
        return ms_between(begin, end);
    }

    // The same on the connection `fd`, connected first when it is not (-1),
    // and closed again after a failure.
    static double on_kept(int& fd, const std::string& path, const std::string& request,
                          nv::Hubd2PublicMessage::MessageTag answer, milliseconds deadline_in)
    {
        if (fd < 0 && (fd = connect_within(path, deadline_in)) < 0)
            return no_connection;
        const auto begin = clock_type::now();
        const auto deadline = begin + deadline_in;
        std::string body;
        const got_t got = send_until(fd, request, deadline) ? read_frame(fd, body, deadline) : got_t::closed;
        const auto end = clock_type::now();
        const bool answered = got == got_t::frame && is_reply(body, answer);
        if (!answered) {
            ::close(fd);
            fd = -1;
        }
        if (got == got_t::late)
            return no_answer;
        return answered ? ms_between(begin, end) : closed;
    }

    shared_t<probe_state_t> shared;
    std::unique_ptr<child_t> process;
};

struct summary_t {
    int answered = 0;
    int failed = 0;
    // Of the failed: no connection, no answer in time, closed.
    int unconnected = 0;
    int late = 0;
    int closed = 0;
    double median = 0;
    double p90 = 0;
    double p99 = 0;
    double worst = 0;
};

inline summary_t summarize(const std::vector<double>& ms)
{
    summary_t summary;
    std::vector<double> good;
    for (const double value : ms) {
        if (value >= 0)
            good.push_back(value);
        else
            ++summary.failed;
        summary.unconnected += value == no_connection;
        summary.late += value == no_answer;
        summary.closed += value == closed;
    }
    summary.answered = static_cast<int>(good.size());
    if (good.empty())
        return summary;
    std::sort(good.begin(), good.end());
    summary.median = good[good.size() / 2];
    summary.p90 = good[good.size() * 9 / 10];
    summary.p99 = good[good.size() * 99 / 100];
    summary.worst = good.back();
    return summary;
}

inline std::string describe(double ms, milliseconds deadline)
{
    char text[96];
    if (ms == no_connection)
        std::snprintf(text, sizeof text, "could not connect within %lld s",
                      static_cast<long long>(connect_timeout.count()));
    else if (ms == no_answer)
        std::snprintf(text, sizeof text, "not answered within %.0f s", deadline.count() / 1000.0);
    else if (ms == closed)
        std::snprintf(text, sizeof text, "closed without the answer");
    else
        std::snprintf(text, sizeof text, "%.2f ms", ms);
    return text;
}

} // namespace bench
