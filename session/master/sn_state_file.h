#pragma once
// The set of login sessions the master serves, kept on disk so that a
// restarted master can give those logins their session process back.

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <google/protobuf/repeated_field.h>

#include "sn_state.pb.h"

// A mount namespace: st_dev and st_ino of its /proc/PID/ns/mnt.
struct sn_ns_key_t {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const sn_ns_key_t& other) const { return dev == other.dev && ino == other.ino; }
};

class sn_state_file_t {
public:
    using loaded_t = google::protobuf::RepeatedPtrField<sn::ProcessId>;

    // Throws nv::ErrorCode EC_BAD_CONFIG for an empty path. The first path
    // loads the saved set; a new path moves the file.
    void set_path(const boost::filesystem::path& new_path);
    void add(const sn_ns_key_t& key, uint32_t pid, uint64_t starttime);
    void remove(const sn_ns_key_t& key);
    // The saved set read at the first path, once.
    loaded_t take_loaded();
    // Ends the restore pass that the first path begins: until then nothing
    // is written, so the file read stays whole on disk and a crash in the
    // middle of the pass loses no saved login. Writes the restored set.
    void restore_done();

private:
    // One saved login.
    struct entry_t {
        sn_ns_key_t key;
        uint32_t pid = 0;
        uint64_t starttime = 0;
    };

    void load(const boost::filesystem::path& from);
    void save(const boost::filesystem::path& to) const;
    std::vector<entry_t>::iterator find(const sn_ns_key_t& key);

    boost::filesystem::path path;
    // In one array, in no order: adding or removing a login writes one or
    // two entries, never all of them (as rehashing a hash map would), since
    // every session process forked since shares their pages with the
    // master.
    std::vector<entry_t> entries;
    loaded_t loaded;
    bool restoring = false;
};
