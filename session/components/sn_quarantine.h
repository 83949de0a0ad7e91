#pragma once
// Quarantine storage under PARSEC labels: the quarantine directory of a file
// (".nivra.quarantine" in the nearest mount point above it or in its owner's
// home), the label sub-directory beneath, the entry record "<entry_id>.i2"
// written atomically, and the file moved in as "<entry_id>.d2".
//
// The session process does this as root in directories that the user may
// control. Once a quarantine directory is chosen it is opened without
// following a symbolic link and everything after goes through descriptors,
// so a link swapped in meanwhile fails the operation or is not seen at all.
//
// Failures are boost::system::system_error (boost::filesystem::filesystem_error
// among them) naming the failing call and path, with a system error number
// or a result code.

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include "cf_scoped_fd.h"
#include "quarantine.pb.h"
#include "sn_libparsec.h"

// An entry's quarantine directory, held open.
struct sn_qdir_t {
    boost::filesystem::path path;
    cf_scoped_fd fd;     // O_DIRECTORY, opened without following a link
    struct stat stat {}; // as fstat saw it last
};

class sn_quarantine_t {
public:
    explicit sn_quarantine_t(const sn_libparsec_t& parsec);

    // Refuses an entry id that is empty, "." or "..", or holds "/" or a NUL:
    // EC_INVALID_ARGUMENT. The id names files in a directory written as root.
    static void check_entry_id(const std::string& entry_id);
    // The entry's record in its `quarantine_dir`, once its id passed.
    static boost::filesystem::path record_path(const nv::QEntry& entry);
    // The device and inode of a quarantine directory in lower-case
    // hexadecimal, joined by ":".
    static std::string chunk_id(const struct stat& dir);

    // Moves `file` (absolute, canonical) into quarantine with `entry` under
    // the file's `label` (type 0): chooses and labels the quarantine
    // directory, writes the record, moves the file in by rename and sets its
    // mode to `stat.mode` & 0666. Returns the entry with `restore_path`,
    // `chunk_id` and `quarantine_dir` set; the record holds neither of the
    // last two. Refuses an entry whose record or data file exists
    // (EC_FILE_EXISTS) and a file other than the one the entry describes
    // (EC_FILE_WAS_CHANGED); on failure a record written here is removed.
    // The caller has switched the process to the file's label.
    nv::QEntry quarantine(const boost::filesystem::path& file, nv::QEntry entry, const PDP_LABEL_T* label) const;

    // The entry's quarantine directory for `file`, created and labelled;
    // `stat.uid` is the file's owner.
    sn_qdir_t prepare_qdir(const boost::filesystem::path& file, const nv::FileStat& stat,
                           const PDP_LABEL_T* label) const;

    // Writes `entry` as the record `name` in `dir` atomically, replacing one
    // of that name: owner `uid`, mode 0600, `label`. On failure nothing is
    // left at the name or at its temporary name.
    void write_qentry(const nv::QEntry& entry, const sn_qdir_t& dir, const std::string& name, uid_t uid,
                      const PDP_LABEL_T* label) const;
    // The same at a path: its directory is opened without following a link
    // and must pass the quarantine directories' owner rule for `uid`.
    void write_qentry(const nv::QEntry& entry, const boost::filesystem::path& target, uid_t uid,
                      const PDP_LABEL_T* label) const;

    // "l<lev>i<ilev>c0x<cat>t0x0", e.g. l2i0c0x3t0x0.
    std::string label_dir_name(const PDP_LABEL_T* label) const;

private:
    const sn_libparsec_t& parsec;
};
