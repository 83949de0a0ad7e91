// What long-lived processes cost when they have nothing to do, through the
// real daemon under the stand-in HubD: a master with two logins, each in a
// mount namespace of its own and so with a session process of its own, and
// HubD's public socket played here, which publishes to each session the
// configurations of a Sifter and a Prober that name the stand-in component.
// Root's tool asks the first session for both, so that it runs them and its
// own connection to the Prober. Then three things happen in turn, each
// followed by 30 s of nothing (past the session's 25 s kill grace and the
// components' timers) and a window of 60 s in which the CPU (user and
// system) of the master and of the first session is read from /proc:
//
// a. a component's exit: the first session's Sifter exits with code 1;
// b. a session's end: HubD closes the second login's session;
// c. a burst of strangers' requests: 16 uids that are neither root nor the
//    login's user, 4 connections each, send GET_CONFIG_REQUESTs to the first
//    session's ".public" for 2 s, then close.
//
// Each window also reads a bare process that only wakes once a second, as
// the master's statistics tick does: what resting costs on this machine in
// the same run. Goal: the master and the session below 1 % of a core in
// every window. While it waits and measures, this program reads the master's
// monitor channel and the sessions' links to HubD's public socket, as a HubD
// at rest would. Run as root:
//
//   rest_bench [--quick]
//
// --quick: windows of 10 s instead of 60 s, for a check of the set-up.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_clients.h"
#include "bench_session.h"
#include "fake_public_hubd.h"
#include "hubd_public_ipc.pb.h"
#include "nv_test_threat_db.h"
#include "prb_config.pb.h"
#include "sf_config.pb.h"
#include "standin_component_control.h"
#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace bench;
using standin_component::component_t;
using standin_component::role_t;
using request_t = nv::Public2HubdMessage;
using reply_t = nv::Hubd2PublicMessage;

// Strangers' uids, as a subordinate range gives them.
constexpr uid_t stranger_base_uid = 400000;
constexpr int stranger_uids = 16;
constexpr int connections_per_stranger = 4;
constexpr auto burst_time = seconds(2);

constexpr auto settle_time = seconds(30);
constexpr auto full_window = seconds(60);
constexpr auto quick_window = seconds(10);
constexpr double goal_percent = 1;

// Slices in which this program reads the master and then the public links.
constexpr auto read_slice = milliseconds(250);

std::string framed_request(request_t::MessageTag tag)
{
    request_t request;
    request.set_tag(tag);
    return framed(request);
}

std::string config_of(nv::Application app)
{
    request_t request;
    request.set_tag(request_t::GET_CONFIG_REQUEST);
    request.set_app(app);
    return framed(request);
}

std::string prober_for(uint32_t uid)
{
    request_t request;
    request.set_tag(request_t::GET_PRB_REQUEST);
    request.set_uid(uid);
    return framed(request);
}

// A process that does nothing but wake once a second.
void wake_once_a_second()
{
    for (;;)
        ::poll(nullptr, 0, 1000);
}

// What a window read: each process's share of a core, in percent; negative
// when the process was gone by its end.
struct rest_t {
    double master = 0;
    double session = 0;
    double reference = 0;
    double window_s = 0;
};

// One stranger uid's burst: it keeps a few connections and asks on each in
// turn until the burst is over, connecting again where the session closed
// one; its counters are the answers and the connections it lost.
enum { stranger_answered, stranger_lost };

void ask_as_stranger(const std::string& path, member_t& self)
{
    const std::string request = config_request();
    std::vector<int> fds(connections_per_stranger, -1);
    const auto end = clock_type::now() + burst_time;
    while (clock_type::now() < end) {
        for (int& fd : fds) {
            if (fd < 0 && (fd = connect_within(path, connect_timeout)) < 0)
                continue;
            const auto deadline = clock_type::now() + answer_deadline;
            std::string body;
            if (send_until(fd, request, deadline) && read_frame(fd, body, deadline) == got_t::frame &&
                is_reply(body, reply_t::GET_CONFIG_RESPONSE)) {
                ++self.count[stranger_answered];
            } else {
                ++self.count[stranger_lost];
                ::close(fd);
                fd = -1;
            }
        }
    }
    for (const int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
    self.phase = 1;
}

// The master, two logins with their sessions, HubD's public socket, the
// stand-in Sifter and Prober, and the reference process.
class rig_t {
public:
    rig_t()
    {
        // Strangers must reach ".public" through the directories above it.
        if (::chmod(dir.path().c_str(), 0711) != 0)
            fail("chmod " + dir.path());
        if (::mkdir(temp.c_str(), 0755) != 0)
            fail("mkdir " + temp);
        prober.at_start({"threats_db " + threats.path()});
        // Their waits read the daemon too.
        sifter.pump = [this](milliseconds slice) { drain(slice); };
        prober.pump = [this](milliseconds slice) { drain(slice); };

        test_hubd::options_t options;
        options.env["TMPDIR"] = temp;
        hubd = std::make_unique<test_hubd::hubd_t>(options);
        nv::SessionConfig config =
            test_hubd::make_config(dir.file("state"), nv::LOG_LEVEL_NOTICE, test_hubd::stderr_log());
        config.set_public_socket_path(public_hubd.path());
        hubd->configure(1, config);
        monitor = std::make_unique<monitor_t>(*hubd);
        for (int i = 0; i < 2; ++i)
            open_login();
        for (size_t i = 0; i < links.size(); ++i)
            publish(i);
    }

    // Root's tool asks the first session for the Sifter and for its own
    // Prober; both start, and the session connects to the Prober.
    void start_components()
    {
        const int fd = connect_within(public_paths[0], connect_timeout);
        if (fd < 0)
            fail("cannot connect to the first session's .public");
        const bool got = ask(fd, framed_request(request_t::GET_SF_REQUEST), reply_t::GET_SF_RESPONSE, setup_deadline) &&
                         ask(fd, prober_for(0), reply_t::GET_PRB_RESPONSE, setup_deadline);
        ::close(fd);
        if (!got)
            fail("GET_SF_REQUEST and GET_PRB_REQUEST were not both answered");
        const auto sifter_start = sifter.wait_event("start", {}, 0, setup_deadline);
        const auto prober_start = prober.wait_event("start", {}, 0, setup_deadline);
        if (!sifter_start || !prober_start)
            fail("the Sifter or the Prober did not start");
        if (!prober.wait_event("accept", {}, 0, setup_deadline))
            fail("the session did not connect to the Prober");
        sifter_pid = sifter_start->pid;
        std::printf("  session %d runs the Sifter (pid %d) and the Prober (pid %d), connected to it\n", sessions[0],
                    sifter_pid, prober_start->pid);
    }

    // a. The Sifter exits on its own.
    void component_exit()
    {
        const size_t from = sifter.event_count();
        if (!sifter.cue("exit 1", setup_deadline) || !sifter.wait_event("exit", {}, from, setup_deadline))
            fail("the Sifter did not exit");
        const bool reaped = drain_until(
            *this, [&] { return test_hubd::process_gone(sifter_pid); }, setup_deadline);
        std::printf("  the Sifter (pid %d) exited with code 1; %s\n", sifter_pid,
                    reaped ? "the session reaped it" : "NOT REAPED by the session");
    }

    // b. HubD closes the second login's session, as at its logout.
    void session_end()
    {
        const auto begin = clock_type::now();
        hubd->send(test_hubd::close_request(logins[1]->pid()));
        bool answered = false;
        while (!answered && clock_type::now() - begin < setup_deadline) {
            if (const auto message = hubd->recv(read_slice))
                answered = message->tag() == nv::Session2HubdMessage::CLOSE_SESSION_RESPONSE;
            settle_links();
        }
        if (!answered)
            fail("no CLOSE_SESSION_RESPONSE");
        const double answer_ms = ms_between(begin, clock_type::now());
        const bool ended = drain_until(
            *this, [&] { return test_hubd::process_gone(sessions[1]); }, setup_deadline);
        std::printf("  CLOSE of session %d answered in %.0f ms; the session process %s\n", sessions[1], answer_ms,
                    ended ? "ended" : "DID NOT END");
        // The login goes too, as after its logout.
        logins[1].reset();
    }

    // c. Strangers' requests for a while, then they close.
    void stranger_burst()
    {
        const std::string path = public_paths[0];
        const auto begin = clock_type::now();
        crew_t crew(stranger_uids, stranger_base_uid,
                    [&](int, member_t& self, const crew_state_t&) { ask_as_stranger(path, self); });
        if (!crew.wait_phase(*this, 1, setup_deadline))
            fail("the strangers did not finish");
        std::printf("  %d stranger uids, %d connections each: %ld GET_CONFIG answered, %ld connections lost, in "
                    "%.1f s; all closed\n",
                    stranger_uids, connections_per_stranger, crew.total(stranger_answered), crew.total(stranger_lost),
                    ms_between(begin, clock_type::now()) / 1000);
    }

    // Nothing happens for `settle`; then each process's CPU over `window`.
    rest_t measure(milliseconds window)
    {
        drain(settle_time);
        const pid_t master = hubd->pid();
        const pid_t session = sessions[0];
        const pid_t bare = reference.id();
        const double master_before = cpu_seconds(master);
        const double session_before = cpu_seconds(session);
        const double reference_before = cpu_seconds(bare);
        const auto begin = clock_type::now();
        drain(window);
        const double wall = ms_between(begin, clock_type::now()) / 1000;
        const auto share = [wall](pid_t pid, double before) {
            return test_hubd::process_gone(pid) ? -1 : 100 * (cpu_seconds(pid) - before) / wall;
        };
        return {share(master, master_before), share(session, session_before), share(bare, reference_before), wall};
    }

    // Reads the master's channel and the public links for `duration`: what
    // a HubD at rest does. Also the wait of every step above.
    void drain(milliseconds duration)
    {
        const auto deadline = clock_type::now() + duration;
        for (auto now = clock_type::now(); now < deadline; now = clock_type::now()) {
            monitor->drain(std::min(read_slice, std::chrono::duration_cast<milliseconds>(deadline - now)));
            settle_links();
        }
    }

    pid_t master_pid() const { return hubd->pid(); }
    pid_t session_pid() const { return sessions[0]; }

private:
    void open_login()
    {
        logins.push_back(std::make_unique<login_process_t>(login_uid));
        const pid_t login = logins.back()->pid();
        public_paths.push_back(test_hubd::work_dir_of(temp, login) + "/run/.public");
        sessions.push_back(open_session(*hubd, login, sessions));
        // The sessions connect in the order they were opened.
        links.push_back(&public_hubd.accept(setup_deadline));
    }

    // HubD publishes the front end's, the Sifter's and the Prober's
    // configurations to session `index`, which has them once its cache
    // answers GET_CONFIG for each (asked earlier, it closes the connection).
    void publish(size_t index)
    {
        nv::AppConfig face;
        face.set_app(nv::APP_LINUX_FACE);
        nv::AppConfig sifter_config;
        sifter_config.set_app(nv::APP_SIFTER);
        sifter_config.MutableExtension(nv::sf_config)->set_exe_path(sifter.exe_path());
        nv::AppConfig prober_config;
        prober_config.set_app(nv::APP_PROBER);
        prober_config.MutableExtension(nv::prober_config)->set_exe_path(prober.exe_path());
        for (const auto* config : {&face, &sifter_config, &prober_config}) {
            links[index]->send(test_hubd::config_notification(1, *config));
            const bool cached = drain_until(
                *this,
                [&] {
                    const int fd = connect_within(public_paths[index], connect_timeout);
                    const bool ok =
                        fd >= 0 && ask(fd, config_of(config->app()), reply_t::GET_CONFIG_RESPONSE, answer_deadline);
                    if (fd >= 0)
                        ::close(fd);
                    return ok;
                },
                setup_deadline);
            if (!cached)
                fail("session " + std::to_string(sessions[index]) + " did not take the configuration of app " +
                     std::to_string(config->app()));
        }
    }

    // Sends `request` on `fd` and reads its answer, reading the daemon while
    // it waits; false when the answer is another or none comes in time.
    bool ask(int fd, const std::string& request, reply_t::MessageTag answer, milliseconds within)
    {
        const auto deadline = clock_type::now() + within;
        if (!send_until(fd, request, deadline))
            return false;
        while (!wait_for(fd, POLLIN, clock_type::now())) {
            if (clock_type::now() >= deadline)
                return false;
            drain(milliseconds(20));
        }
        std::string body;
        return read_frame(fd, body, deadline) == got_t::frame && is_reply(body, answer);
    }

    // Takes what the sessions sent HubD's public socket, without waiting.
    void settle_links()
    {
        for (auto* link : links)
            link->settle(milliseconds(0));
    }

    test_hubd::scratch_dir_t dir;
    std::string temp = dir.file("tmp");
    // As the real Prober keeps it, so that the session's threat reader
    // opens a database.
    nv_test::threat_db_t threats{dir.file("threats.db")};
    component_t sifter{dir.path(), role_t::sifter};
    component_t prober{dir.path(), role_t::prober};
    test_hubd::fake_public_hubd_t public_hubd{dir.file("hubd-public")};
    child_t reference{0, wake_once_a_second};
    std::unique_ptr<test_hubd::hubd_t> hubd;
    std::unique_ptr<monitor_t> monitor;
    std::vector<std::unique_ptr<login_process_t>> logins;
    std::vector<pid_t> sessions;
    std::vector<std::string> public_paths;
    std::vector<test_hubd::public_client_t*> links;
    pid_t sifter_pid = 0;
};

std::string percent(double value)
{
    char text[32];
    if (value < 0)
        std::snprintf(text, sizeof text, "GONE");
    else
        std::snprintf(text, sizeof text, "%.3f %%", value);
    return text;
}

bool at_rest(double value) { return value >= 0 && value < goal_percent; }

} // namespace

int main(int argc, char** argv)
{
    milliseconds window = full_window;
    if (argc == 2 && std::strcmp(argv[1], "--quick") == 0) {
        window = quick_window;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: rest_bench [--quick]\n");
        return 2;
    }
    start_clients_bench();

    struct phase_t {
        const char* name;
        void (rig_t::*act)();
        rest_t rest;
    };
    phase_t phases[] = {{"a. a component's exit", &rig_t::component_exit, {}},
                        {"b. a session's end", &rig_t::session_end, {}},
                        {"c. a burst of strangers' requests", &rig_t::stranger_burst, {}}};
    try {
        std::printf("Processes at rest: a master with two sessions under the stand-in HubD, the first running a "
                    "Sifter and a Prober; after each step %lld s of nothing, then the CPU over %lld s\n",
                    static_cast<long long>(settle_time.count()),
                    static_cast<long long>(std::chrono::duration_cast<seconds>(window).count()));
        rig_t rig;
        rig.start_components();
        std::printf("  master pid %d, the session that stays pid %d\n", rig.master_pid(), rig.session_pid());
        for (auto& phase : phases) {
            std::printf("%s\n", phase.name);
            (rig.*phase.act)();
            phase.rest = rig.measure(window);
        }
    } catch (const std::exception& e) {
        std::printf("\ncould not be measured: %s\n", e.what());
        return 1;
    }

    // The kernel counts CPU time in clock ticks: the smallest share a window
    // can show.
    const double tick = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / phases[0].rest.window_s;
    std::printf("\n%-36s %12s %12s %12s   (%% of a core over %.0f s; one clock tick is %.3f %%)\n", "after", "master",
                "session", "reference", phases[0].rest.window_s, tick);
    for (const auto& phase : phases)
        std::printf("%-36s %12s %12s %12s\n", phase.name, percent(phase.rest.master).c_str(),
                    percent(phase.rest.session).c_str(), percent(phase.rest.reference).c_str());
    std::printf("\n");
    bool met_all = true;
    for (const auto& phase : phases) {
        const bool met = at_rest(phase.rest.master) && at_rest(phase.rest.session);
        std::printf("%-36s master %s, session %s; goal: both below %.0f %% of a core: %s\n", phase.name,
                    percent(phase.rest.master).c_str(), percent(phase.rest.session).c_str(), goal_percent,
                    verdict(met));
        met_all = met_all && met;
    }
    std::printf("\n%s\n", met_all ? "every goal met" : "a goal was missed");
    return 0;
}
