// The process-state file loaded from whatever bytes a crash, a full disk or
// another writer left at the state path. A file that parses must yield its
// entries once; one that does not must yield none; and the set restored from
// it must be written back whole and removed once forgotten.

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cf_file_utils.h"
#include "cf_log.h"
#include "fuzz_support.h"
#include "sn_state.pb.h"
#include "sn_state_file.h"

namespace {

std::string scratch;

std::string state_path() { return scratch + "/state"; }

void write_file(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    cf_write_all(fd, data, size);
    ::close(fd);
}

using entries_t = std::vector<std::pair<uint32_t, uint64_t>>;

template <class List> entries_t entries_of(const List& list)
{
    entries_t entries;
    for (const auto& entry : list)
        entries.emplace_back(entry.pid(), entry.starttime());
    return entries;
}

entries_t sorted(entries_t entries)
{
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    // Every run rewrites the file with fsync: memory, where there is some.
    scratch = fuzz::scratch_dir("state-file-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    write_file(state_path(), data, size);
    sn::State state;
    const entries_t want =
        state.ParseFromArray(data, static_cast<int>(size)) ? entries_of(state.process_id()) : entries_t{};

    sn_state_file_t file;
    file.set_path(state_path());
    const auto loaded = file.take_loaded();
    FUZZ_CHECK(entries_of(loaded) == want);
    FUZZ_CHECK(file.take_loaded().empty());

    // Restore every entry under a key of its own, as the session manager
    // would for logins that still run.
    uint64_t key = 0;
    for (const auto& entry : loaded) {
        ++key;
        file.add({key, key}, entry.pid(), entry.starttime());
    }
    file.restore_done();
    if (want.empty()) {
        FUZZ_CHECK(::access(state_path().c_str(), F_OK) != 0);
    } else {
        sn::State written;
        FUZZ_CHECK(written.ParseFromString(sn_load_file(state_path())));
        FUZZ_CHECK(sorted(entries_of(written.process_id())) == sorted(want));
    }
    for (; key > 0; --key)
        file.remove({key, key});
    FUZZ_CHECK(::access(state_path().c_str(), F_OK) != 0);
    return 0;
}
