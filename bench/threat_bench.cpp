// Threat throughput: history records announced by the stand-in Prober on the
// session's own connection, read from its SQLite database on the worker and
// forwarded on the master link, per second; next to the bare reads of the
// same records through the threat reader, which bound what the pipeline can
// do. The database holds 100 000 history rows: 50 000 threats, each detected
// and then quarantined, with a scan report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "cf_log.h"
#include "nv_test_files.h"
#include "nv_test_peer.h"
#include "nv_test_threat_db.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"
#include "sn_prb_provider.h"
#include "sn_threat_interchange.h"
#include "sn_threat_reader.h"
#include "standin_component_layout.h"
#include "standin_prober.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t threats = 50000; // two history rows each
constexpr int64_t history_rows = 2 * threats;
constexpr int64_t run = 1000; // notifications per iteration
// A run never passes the table's end.
static_assert(history_rows % run == 0);

// The database, made once for both benchmarks.
const std::string& database()
{
    static nv_test::scratch_dir_t dir;
    static const std::string path = [] {
        const std::string file = dir.file("threats.db");
        nv_test::threat_db_t db(file);
        db.exec("BEGIN");
        for (int64_t id = 1; id <= threats; ++id) {
            nv_test::threat_row_t threat{id, id * 10};
            threat.owner_uid = int64_t{1000};
            threat.owner_user = std::string("user");
            threat.sha256 = nv_test::blob_t{std::string(32, 'h')};
            db.add(threat);
            nv_test::history_row_t detect{2 * id - 1, id};
            detect.scanreport = nv_test::scan_report("/home/user/file-" + std::to_string(id));
            db.add(detect);
            nv_test::history_row_t quarantine{2 * id, id};
            quarantine.event = int64_t{3};
            quarantine.neutralized = int64_t{1};
            db.add(quarantine);
        }
        // The Prober looks up a threat's history by its threat id.
        db.exec("CREATE INDEX history_threat ON history (threat_id)");
        db.exec("COMMIT");
        return file;
    }();
    return path;
}

// The history id of the `n`th notification, walking the whole table.
int64_t history_id(int64_t n) { return n % history_rows + 1; }

// Hands the stand-in a cue without waiting for its event: the event log
// grows by a line per notification, and reading it back would cost more than
// what is measured.
bool cue(const nv_test::standin_prober_t& prober, const std::string& line)
{
    const std::string fifo = prober.component.control_dir() + "/" + standin_component::cue_fifo;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string bytes = line + "\n";
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return written;
}

void BM_ThreatsEndToEnd(benchmark::State& state)
{
    cf_log_threshold = cf_error;
    const std::string& db = database();
    nv_test::scratch_dir_t dir;
    boost::asio::io_context io;
    nv_test::standin_prober_t prober(io, dir.path());
    nv_test::peer_t<sn::ForkMessage, sn::MasterMessage> master_peer(io);
    auto master = sn_master_connector_t::create(master_peer.local(), [](const boost::system::error_code&) {});
    auto provider = std::make_unique<sn_prb_provider_t>(io, prober.hooks());
    auto interchange = sn_threat_interchange_t::create(io, *provider, *master);
    prober.launch({"threats_db " + db});
    const auto subscribed = [&] { return prober.unlocked != 0; };
    if (!nv_test::run_until(io, subscribed, 10s)) {
        state.SkipWithError("the session never subscribed");
        return;
    }

    int64_t sent = 0;
    for (auto _ : state) {
        if (!cue(prober, "notify " + std::to_string(history_id(sent)) + " " + std::to_string(run))) {
            state.SkipWithError("the stand-in took no cue");
            break;
        }
        for (int64_t i = 0; i < run; ++i) {
            const auto message = master_peer.receive(10s);
            if (!message || !message->has_threat()) {
                state.SkipWithError("a threat did not arrive");
                return;
            }
        }
        sent += run;
    }
    state.SetItemsProcessed(sent);
    interchange.reset();
    provider.reset();
}
BENCHMARK(BM_ThreatsEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The reference: the same records read through the threat reader alone, on
// this thread.
void BM_BareThreatReads(benchmark::State& state)
{
    cf_log_threshold = cf_error;
    sn_threat_reader_t reader(database());
    int64_t read = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < run; ++i) {
            const nv::FileThreat threat = reader.get_threat(history_id(read + i));
            if (!threat.IsInitialized())
                throw std::runtime_error("a threat was not read");
            benchmark::DoNotOptimize(threat);
        }
        read += run;
    }
    state.SetItemsProcessed(read);
}
BENCHMARK(BM_BareThreatReads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

} // namespace

BENCHMARK_MAIN();
