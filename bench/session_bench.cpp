// Session processes at scale: how long the master takes from
// OPEN_SESSION_REQUEST to OPEN_SESSION_RESPONSE, and how much memory the
// session processes take, for 1, 10 and 100 logins in mount namespaces of
// their own, next to the master's own figures. Run as root.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "public_sink.h"
#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace test_hubd;
using clock_type = std::chrono::steady_clock;

struct memory_t {
    uint64_t pss_kb = 0;
    uint64_t private_kb = 0;
};

// Proportional and private set size of a process, from smaps_rollup.
memory_t memory_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    memory_t memory;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        uint64_t kb = 0;
        fields >> key >> kb;
        if (key == "Pss:")
            memory.pss_kb = kb;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            memory.private_kb += kb;
    }
    return memory;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void run(size_t logins)
{
    scratch_dir_t dir;
    // Session processes need HubD's public socket, and their work
    // directories go to a temporary directory of the run's own.
    const public_sink_t public_socket(dir.file("hubd-public"));
    options_t options;
    options.env["TMPDIR"] = dir.path();
    hubd_t hubd(options);
    nv::SessionConfig config = make_config(dir.file("state"), nv::LOG_LEVEL_ERROR, stderr_log());
    config.set_public_socket_path(public_socket.path());
    hubd.configure(1, config);

    std::vector<login_t> started;
    std::vector<double> latencies_ms;
    for (size_t i = 0; i < logins; ++i) {
        started.push_back(login_t::new_namespace());
        const auto begin = clock_type::now();
        hubd.send(open_request(started.back().pid()));
        hubd.expect(nv::Session2HubdMessage::OPEN_SESSION_RESPONSE);
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - begin).count());
    }
    // Let every session process settle into its loop before measuring.
    hubd.pump(std::chrono::milliseconds(500 + 10 * logins));

    memory_t sessions;
    const auto session_pids = children_of(hubd.pid());
    for (const pid_t pid : session_pids) {
        const memory_t m = memory_of(pid);
        sessions.pss_kb += m.pss_kb;
        sessions.private_kb += m.private_kb;
    }
    const memory_t master = memory_of(hubd.pid());
    const size_t count = std::max<size_t>(session_pids.size(), 1);

    std::printf("%7zu %10.2f %10.2f %10.2f %12zu %14.0f %14.0f %12lu %12lu\n", logins,
                *std::min_element(latencies_ms.begin(), latencies_ms.end()), median(latencies_ms),
                *std::max_element(latencies_ms.begin(), latencies_ms.end()), session_pids.size(),
                static_cast<double>(sessions.pss_kb) / count, static_cast<double>(sessions.private_kb) / count,
                static_cast<unsigned long>(master.pss_kb), static_cast<unsigned long>(master.private_kb));

    for (auto& login : started)
        login.kill();
    hubd.send(cleanup_request());
    hubd.expect(nv::Session2HubdMessage::CLEANUP_SESSIONS_RESPONSE, std::chrono::seconds(60));
    hubd.signal(SIGTERM);
    hubd.wait_exit(std::chrono::seconds(60));
}

} // namespace

int main()
{
    try {
        std::printf("OPEN_SESSION_REQUEST -> OPEN_SESSION_RESPONSE (ms) and memory (KiB) per session process\n");
        std::printf("%7s %10s %10s %10s %12s %14s %14s %12s %12s\n", "logins", "open min", "open med", "open max",
                    "sessions", "session Pss", "session priv", "master Pss", "master priv");
        for (const size_t logins : {1, 10, 100})
            run(logins);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session_bench: %s\n", e.what());
        return 1;
    }
}
