// The quarantine storage with the stand-in PARSEC library. Each case runs in
// a forked child with a private mount namespace, a tmpfs at the test's root
// (so that the mount-point rules meet real mount points) and a user
// database that knows the test's two users; the test process is untouched.

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "nv_test_parsec.h"
#include "nv_test_process.h"
#include "quarantine_files.h"
#include "sn_quarantine.h"
#include "standin_parsec.h"

namespace {

namespace fs = boost::filesystem;

// What a call ended with: the result code that the Prober would be answered
// with (EC_OK when it passed) and the error's text.
struct outcome_t {
    nv::ErrorCode code = nv::EC_OK;
    std::string text;
};

// Runs the call and turns a thrown boost::system::system_error into its result code and text, by
// the conversion function under test elsewhere in the session code. Any other exception type
// passes through and is not turned into an outcome. The expected code of a table row can thus be
// compared directly, whether the call passed or threw.
outcome_t attempt(const std::function<void()>& call)
{
    try {
        call();
        // The default members give EC_OK with an empty text, so a row that expects success can use
        // the same comparisons as one that expects an error.
        return {};
    } catch (const boost::system::system_error& e) {
        const nv::Error error = sn_make_error_from_system_error(e);
        return {error.code(), error.what()};
    }
}

// Gives the cases their fixed paths and labels and, through in_namespace, a fresh root for each
// use. A case that calls in_namespace once per table row therefore starts each row without the
// directories, entries and mounts of the row before.
class Quarantine : public parsec_fixture_t {
protected:
    // Runs `body` in a child as the header says. Failures inside the child
    // fail the test, with what the child wrote.
    void in_namespace(const std::function<void()>& body)
    {
        // The lambda runs in the child, so what it creates under the root, and what it changes in
        // memory, does not reach the next call.
        in_private_mounts(root, [&] {
            const std::string passwd = root + "/passwd";
            // Keeps the real accounts and appends the two test users. The new lines start right
            // after the last byte read, so the real file has to end in a newline or the first user
            // would be glued to the last account.
            write_file(passwd, nv_test::read_file("/etc/passwd") + "qowner:x:4242:4242::" + owner_home +
                                   ":/bin/sh\nqother:x:4343:4343::" + other_home + ":/bin/sh\n");
            // The bind mount covers /etc/passwd for this mount namespace, so a user lookup that
            // reads it finds qowner and qother with homes below the root, while the machine's own
            // file is not written to.
            if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                fail_errno("mount --bind /etc/passwd");
            make_dir(root + "/home");
            make_dir(owner_home, owner_uid, 0700);
            // Owned by uid 0 although the user database names it as qother's home. This mismatch
            // is what the row about a home not owned by its user depends on.
            make_dir(other_home, 0, 0755);
            // Gives the root a level of 1, so a quarantine directory made directly below it is
            // expected to read 1:0:0x0:0x3 and can be told from one that simply has a zero label.
            set_label(root, root_label);
            body();
        });
    }

    // Has to be declared before the paths: members are initialised in the order of their
    // declaration, and root takes its value from this directory, the two homes theirs from root.
    scratch_dir_t mount_dir;
    const std::string root = mount_dir.path();
    const std::string owner_home = root + "/home/qowner";
    const std::string other_home = root + "/home/qother";
    const std::string root_label = "1:0:0x0:0x0";
    const std::string qdir_name = ".nivra.quarantine";
    const pdp_label plain{0, 0, 0, 0};      // no label sub-directory
    const pdp_label labelled{2, 0, 0x3, 0}; // l2i0c0x3t0x0
};

// Sends each id through the check itself and through record_path, which has to refuse the same ids
// with the same code. Both are static, so neither a child nor any file is needed.
TEST_F(Quarantine, EntryIdsThatAreNotPlainNamesAreRefused)
{
    // An accepted id stays a single path component: "..." passes because just "." and ".." are
    // special. "a~" gives the record "a~.i2", which cannot clash with "a.i2~", the temporary name
    // for an entry "a". The NUL rows are built with an explicit length, since a plain literal
    // would be cut off at the NUL.
    const struct {
        std::string id;
        bool accepted;
    } rows[] = {
        {"e1", true},
        {"entry.with.dots", true},
        {"...", true},
        {"a~", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../escape", false},
        {"a/b", false},
        {"/abs", false},
        {"dir/", false},
        {std::string("a\0b", 3), false},
        {std::string(1, '\0'), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("entry_id \"" + row.id + "\"");
        const outcome_t outcome = attempt([&] { sn_quarantine_t::check_entry_id(row.id); });
        EXPECT_EQ(outcome.code, row.accepted ? nv::EC_OK : nv::EC_INVALID_ARGUMENT) << outcome.text;
        nv::QEntry entry;
        entry.set_entry_id(row.id);
        entry.set_quarantine_dir("/q");
        // The inner comparison is reached when record_path returns, for example "/q/e1.i2" for
        // "e1". For a refused id the exception leaves the lambda first, and the outcome's code is
        // what gets compared.
        const outcome_t path = attempt([&] { EXPECT_EQ(sn_quarantine_t::record_path(entry), "/q/" + row.id + ".i2"); });
        EXPECT_EQ(path.code, outcome.code);
    }
}

// The name carries both levels in decimal and the categories in hexadecimal. The third row has 5
// in the label's last field and still ends in t0x0, so that field does not reach the name. The
// last row has the largest values and would show a signed or narrowed conversion.
TEST_F(Quarantine, LabelSubDirectoriesAreNamedAfterTheLabel)
{
    sn_quarantine_t quarantine(*parsec);
    const struct {
        pdp_label label;
        const char* name;
    } rows[] = {
        {{2, 0, 0x3, 0}, "l2i0c0x3t0x0"},
        {{0, 1, 0, 0}, "l0i1c0x0t0x0"},
        {{7, 3, 0xff00, 5}, "l7i3c0xff00t0x0"},
        {{UINT32_MAX, UINT32_MAX, UINT64_MAX, 0}, "l4294967295i4294967295c0xfffffffffffffffft0x0"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(quarantine.label_dir_name(&row.label), row.name);
}

// Where the quarantine directory goes, and who owns it.
TEST_F(Quarantine, TheQuarantineDirectoryIsTheNearestOnTheWayUp)
{
    // One way of placing a file, and where its quarantine directory must then be. The search goes
    // up from the file and ends at an existing quarantine directory, at the owner's home or at a
    // mount point, whichever comes first.
    struct row_t {
        const char* name;
        // Called inside the child after the mounts are in place. The table itself is built before
        // that, which works because it holds just path strings and functions not yet run.
        std::function<std::string()> setup; // returns the file
        std::string qdir;                   // relative to the root
        uid_t qdir_owner;
        std::vector<std::string> log; // lines that must be among those logged
    };
    const std::string outside = root + "/outside";
    const row_t rows[] = {
        {"a file directly below a mount point",
         [&] {
             mount_tmpfs(root + "/m");
             // Set after the mount, so that it lands on the mounted file system's root and not on
             // the directory it covers. With 3:0:0x0:0x0 here, the quarantine directory must read
             // 3:0:0x0:0x3 and not take the level 1 of the outer root.
             set_label(root + "/m", "3:0:0x0:0x0");
             make_file(root + "/m/f", "data");
             return root + "/m/f";
         },
         "m/" + qdir_name,
         0,
         {"Debug: sn_prb_op_handler_t::prepare_qdir: mountpoint detected: \"" + root + "/m\""}},
        {"a file deeper in the owner's home",
         [&] {
             // The directory in between shows that the search passes docs and goes on to the home.
             // The restore path then has to be "../docs/f".
             make_dir(owner_home + "/docs", owner_uid);
             make_file(owner_home + "/docs/f", "data");
             return owner_home + "/docs/f";
         },
         "home/qowner/" + qdir_name,
         owner_uid,
         {"Debug: sn_prb_op_handler_t::prepare_qdir: home directory detected: \"" + owner_home + "\""}},
        {"an existing quarantine directory half way, before the mount point",
         [&] {
             make_dir(root + "/a");
             // Mode 0750 differs from the 0700 of a new directory, so the later mode check can
             // tell that this one was reused. The search starts in a/b, finds nothing there and
             // stops one level up, before it gets to the mount point at the root.
             make_dir(root + "/a/" + qdir_name, 0, 0750);
             make_dir(root + "/a/b");
             make_file(root + "/a/b/f", "data");
             return root + "/a/b/f";
         },
         "a/" + qdir_name,
         0,
         {"Debug: sn_prb_op_handler_t::prepare_qdir: found existing: \"" + root + "/a/" + qdir_name + "\""}},
        {"a regular file in the way is replaced",
         [&] {
             make_file(root + "/" + qdir_name, "in the way", 0);
             make_file(root + "/f", "data");
             return root + "/f";
         },
         qdir_name,
         0,
         {"Debug: create_qdir: \"" + root + "/" + qdir_name + "\""}},
        {"a symbolic link in the way is replaced, never followed",
         [&] {
             // The link points to a real, empty directory. Had it been followed, the entry would
             // turn up in there, which the check on the outside tree at the end would show.
             make_dir(outside);
             if (::symlink(outside.c_str(), (root + "/" + qdir_name).c_str()) != 0)
                 fail_errno("symlink");
             make_file(root + "/f", "data");
             return root + "/f";
         },
         qdir_name,
         0,
         {}},
        {"a mount point whose path holds a space",
         [&] {
             // The kernel's mount tables write a space in a path as \040. A lookup that compared
             // that text undecoded would miss this mount point and end at the root instead.
             mount_tmpfs(root + "/with space");
             make_file(root + "/with space/f", "data");
             return root + "/with space/f";
         },
         "with space/" + qdir_name,
         0,
         {}},
        {"a home that the owner does not own is passed over",
         [&] {
             // The file belongs to qother but the home directory to uid 0, so the home does not
             // count and the search goes on up to the mount point at the root.
             make_file(other_home + "/f", "data", other_uid);
             return other_home + "/f";
         },
         qdir_name,
         0,
         {"Debug: get_home_dir_stat: Skip invalid home directory: \"" + other_home + "\""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        in_namespace([&] {
            sn_quarantine_t quarantine(*parsec);
            const std::string file = row.setup();
            const std::string qdir = root + "/" + row.qdir;
            // Comes after the setup, so the lines looked at below were logged by the quarantine
            // call alone.
            clear_log_lines();
            nv::QEntry done;
            // The entry is built here, after the setup has made the file, because it describes the
            // file as it is now. The plain label keeps the entry directly in the quarantine
            // directory, where the checks below look for it.
            const outcome_t outcome =
                attempt([&] { done = quarantine.quarantine(file, entry_for("e1", file), &plain); });
            // ASSERT returns from the lambda, which ends this row early: without a stored entry
            // the checks below would only add noise.
            ASSERT_EQ(outcome.code, nv::EC_OK) << outcome.text;
            EXPECT_EQ(done.quarantine_dir(), qdir);
            EXPECT_EQ(done.restore_path(), fs::path(file).lexically_relative(qdir).string());
            const struct stat st = stat_of(qdir);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, row.qdir_owner);
            // A directory found in place keeps its mode; a new one is 0700.
            EXPECT_EQ(st.st_mode & 07777, std::string(row.name).find("existing") != std::string::npos ? 0750u : 0700u);
            // The parent's label with the type of quarantine directories.
            std::string parent_label = label_of(fs::path(qdir).parent_path().string());
            // A parent without a label counts as one with the zero label, so its quarantine
            // directory is expected to read 0:0:0x0:0x3.
            if (parent_label.empty())
                parent_label = "0:0:0x0:0x0";
            // Replaces what follows the last colon: the root's 1:0:0x0:0x0 becomes 1:0:0x0:0x3.
            // Levels and categories must come from the parent unchanged.
            EXPECT_EQ(label_of(qdir), parent_label.substr(0, parent_label.rfind(':')) + ":0x3");
            EXPECT_TRUE(exists(qdir + "/e1.i2"));
            EXPECT_TRUE(exists(qdir + "/e1.d2"));
            const auto lines = log_lines();
            for (const auto& line : row.log)
                EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
            // The directory exists just in the row with the symbolic link, where it has to be as
            // empty as the setup left it.
            if (exists(outside)) {
                EXPECT_EQ(tree(outside), std::vector<std::string>{});
            }
        });
    }
}

// The stored record and data, byte for byte, with their modes, owners and
// labels, and the entry returned to the Prober.
TEST_F(Quarantine, StoresTheRecordAndTheFileUnderTheFilesLabel)
{
    // A file's place and label, which together decide the directory of its entry. The place sets
    // the quarantine directory and its owner, the label sets whether there is a sub-directory
    // inside it.
    struct row_t {
        const char* name;
        bool in_home;
        pdp_label label;
        const char* subdir; // "" for none
    };
    // The first row has an ilev of 2 and yet no sub-directory: level and categories decide that,
    // not ilev. The record must still carry the full label, 0:2:0x0:0x0.
    const row_t rows[] = {
        {"level and categories 0: in the quarantine directory itself", false, {0, 2, 0, 0}, ""},
        {"a label with level and categories: in its sub-directory", false, {2, 0, 0x3, 0}, "l2i0c0x3t0x0"},
        {"in the home, with a label sub-directory", true, {2, 0, 0x3, 0}, "l2i0c0x3t0x0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        in_namespace([&] {
            sn_quarantine_t quarantine(*parsec);
            const std::string dir = row.in_home ? owner_home : root + "/docs";
            if (!row.in_home)
                make_dir(dir, owner_uid);
            const std::string file = dir + "/report.pdf";
            // Mode 0640 has no execute or special bits, so it must come through the move
            // unchanged. The case about read and write bits covers the modes that do change.
            make_file(file, "the file's bytes", owner_uid, 0640);
            // Taken before the call, because afterwards the name is gone. The inode number is
            // compared with that of the stored data.
            const struct stat before = stat_of(file);
            const std::string qdir = (row.in_home ? owner_home : root) + "/" + qdir_name;
            const std::string entry_dir = *row.subdir ? qdir + "/" + row.subdir : qdir;
            const uid_t qdir_owner = row.in_home ? owner_uid : 0;

            const nv::QEntry sent = entry_for("e1", file);
            const nv::QEntry done = quarantine.quarantine(file, sent, &row.label);

            // One step up leaves the quarantine directory and a second one the label
            // sub-directory. The three rows give "../docs/report.pdf", "../../docs/report.pdf" and
            // "../../report.pdf".
            const std::string restore = *row.subdir ? "../../" : "../";
            nv::QEntry stored = sent;
            stored.set_restore_path(restore + (row.in_home ? "" : "docs/") + "report.pdf");
            // The record on disk is the entry as sent plus the restore path. The chunk id and the
            // final directory are added for the answer, so the two expected messages are built one
            // from the other.
            EXPECT_EQ(nv_test::read_file(entry_dir + "/e1.i2"), stored.SerializeAsString());
            nv::QEntry answered = stored;
            answered.set_chunk_id(chunk_of(entry_dir));
            answered.set_quarantine_dir(entry_dir);
            EXPECT_EQ(done.SerializeAsString(), answered.SerializeAsString()) << done.ShortDebugString();

            const std::string label_text = label_of(entry_dir + "/e1.i2");
            std::ostringstream file_label;
            // The stream is switched to hexadecimal after both levels are written, which leaves
            // them in decimal. The labelled rows give 2:0:0x3:0x0.
            file_label << row.label.lev << ':' << row.label.ilev << ":0x" << std::hex << row.label.cat << ":0x0";
            EXPECT_EQ(label_text, file_label.str());
            const struct stat record = stat_of(entry_dir + "/e1.i2");
            EXPECT_EQ(record.st_mode & 07777, 0600u);
            // The record belongs to the file's owner even where the quarantine directory belongs
            // to uid 0, as it does in the two rows outside the home. Its group stays 0.
            EXPECT_EQ(record.st_uid, owner_uid);
            EXPECT_EQ(record.st_gid, 0u);

            const struct stat data = stat_of(entry_dir + "/e1.d2");
            EXPECT_EQ(data.st_ino, before.st_ino); // moved, not copied
            EXPECT_EQ(data.st_uid, owner_uid);
            EXPECT_EQ(data.st_mode & 07777, 0640u);
            EXPECT_EQ(nv_test::read_file(entry_dir + "/e1.d2"), "the file's bytes");
            EXPECT_FALSE(exists(file));

            const struct stat q = stat_of(qdir);
            EXPECT_EQ(q.st_uid, qdir_owner);
            EXPECT_EQ(q.st_mode & 07777, 0700u);
            if (*row.subdir) {
                const struct stat sub = stat_of(entry_dir);
                EXPECT_EQ(sub.st_mode & 07777, 0700u);
                EXPECT_EQ(sub.st_uid, qdir_owner);
                // The sub-directory carries the file's own label, whereas the quarantine directory
                // above it takes its levels and categories from its parent.
                EXPECT_EQ(label_of(entry_dir), file_label.str());
            }
            std::vector<std::string> expected{"e1.d2", "e1.i2"};
            if (*row.subdir)
                expected = {std::string(row.subdir) + "/", std::string(row.subdir) + "/e1.d2",
                            std::string(row.subdir) + "/e1.i2"};
            // The whole listing is compared, so a temporary such as "e1.i2~" left beside the
            // record would fail the case too.
            EXPECT_EQ(tree(qdir), expected);
        });
    }
}

// Execute, set-user-ID, set-group-ID and sticky bits are dropped, the rest is kept: 04755 & 0666
// is 0644, and 01600 & 0666 is 0600. No bit is added, so 0400 stays as it is.
TEST_F(Quarantine, TheQuarantinedFileKeepsOnlyItsReadAndWriteBits)
{
    in_namespace([&] {
        sn_quarantine_t quarantine(*parsec);
        const struct {
            mode_t mode;
            mode_t stored;
        } rows[] = {{0755, 0644}, {04755, 0644}, {06777, 0666}, {01600, 0600}, {0400, 0400}};
        int n = 0;
        for (const auto& row : rows) {
            // The trace shows the mode in decimal: 0755 appears as 493.
            SCOPED_TRACE(std::to_string(row.mode));
            const std::string file = root + "/f" + std::to_string(++n);
            make_file(file, "data", owner_uid, row.mode);
            // The rows share one quarantine directory, so each needs an id of its own; a repeated
            // id would be refused.
            const std::string id = "e" + std::to_string(n);
            quarantine.quarantine(file, entry_for(id, file), &plain);
            EXPECT_EQ(stat_of(root + "/" + qdir_name + "/" + id + ".d2").st_mode & 07777, row.stored);
        }
    });
}

// An immutable file is moved with its attribute cleared for the move only;
// its mode then cannot change, which is only worth a warning.
TEST_F(Quarantine, AnImmutableFileIsMovedAndStaysImmutable)
{
    in_namespace([&] {
        sn_quarantine_t quarantine(*parsec);
        const std::string file = root + "/f";
        make_file(file, "data", owner_uid, 0755);
        {
            // Reading and setting the attributes needs no more than a read-only descriptor. The
            // block closes it before the file is quarantined.
            const cf_scoped_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            int flags = 0;
            // The comma expression adds the flag to those just read and then writes them back, so
            // other attributes are kept. If either call fails, the branch below ends the child
            // without a failure, as the case has nothing to test on such a file system.
            if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0 ||
                (flags |= FS_IMMUTABLE_FL, ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)) {
                std::cout << "the tmpfs has no attribute flags: " << std::strerror(errno) << "\n";
                return;
            }
        }
        clear_log_lines();
        const nv::QEntry done = quarantine.quarantine(file, entry_for("e1", file), &plain);
        const std::string data = root + "/" + qdir_name + "/e1.d2";
        // Opened by the stored name, to read the attributes of the file where it is now.
        const cf_scoped_fd fd(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
        int flags = 0;
        EXPECT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
        EXPECT_NE(flags & FS_IMMUTABLE_FL, 0);
        // Would be 0644 for an ordinary file. An immutable one refuses the chmod, so the execute
        // bits stay.
        EXPECT_EQ(stat_of(data).st_mode & 07777, 0755u);
        std::vector<std::string> warnings;
        // What does not start with "Debug: " counts as a warning. The list is compared as a whole,
        // so a second warning fails the case as well.
        for (const auto& line : log_lines())
            if (line.rfind("Debug: ", 0) != 0)
                warnings.push_back(line);
        EXPECT_EQ(warnings, std::vector<std::string>{"Warning: chmod: Operation not permitted: \"" + data + "\""});
        // An immutable file cannot be unlinked or renamed, so the attribute is taken off again
        // once the checks are done.
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    });
}

// A refused request answers with its result code and leaves every file as
// it was: an earlier entry keeps its record and data, the file stays where
// it is, and no record or temporary is left behind. An entry id that is not
// a plain name is refused before anything at all is made.
TEST_F(Quarantine, RefusedRequestsLeaveEverythingAsItWas)
{
    struct row_t {
        const char* name;
        // Prepares the tree; returns the file and sets the entry to send.
        std::function<std::string(nv::QEntry&)> setup;
        nv::ErrorCode code;
        const char* text; // the start of the error's text, "" to skip
    };
    const std::string qdir = root + "/" + qdir_name;
    // Makes the file and an entry that matches it, so the one thing wrong in a row is what its
    // setup adds. It can be called again after the file has been moved away, and then makes a new
    // file at the same path.
    const auto plain_file = [&](nv::QEntry& entry, const std::string& id) {
        make_file(root + "/f", "data");
        entry = entry_for(id, root + "/f");
        return root + "/f";
    };
    const row_t rows[] = {
        {"entry_id \"../escape\"", [&](nv::QEntry& e) { return plain_file(e, "../escape"); }, nv::EC_INVALID_ARGUMENT,
         "entry_id: Invalid argument"},
        {"entry_id \"..\"", [&](nv::QEntry& e) { return plain_file(e, ".."); }, nv::EC_INVALID_ARGUMENT, ""},
        {"entry_id with a NUL", [&](nv::QEntry& e) { return plain_file(e, std::string("e\0x", 3)); },
         nv::EC_INVALID_ARGUMENT, ""},
        {"a repeated entry_id",
         [&](nv::QEntry& e) {
             // The first call quarantines the file for real. The second makes another file and
             // reuses the id, so the refusal has an earlier record and data to preserve.
             const std::string first = plain_file(e, "e1");
             sn_quarantine_t(*parsec).quarantine(first, e, &plain);
             return plain_file(e, "e1");
         },
         nv::EC_FILE_EXISTS, ""},
        {"a data file of that id without its record",
         [&](nv::QEntry& e) {
             // Made with owner 0 and mode 0700 so that it passes the ownership check. Otherwise
             // the row would end with "Permission denied" before the clash of names is met.
             make_dir(qdir, 0, 0700);
             make_file(qdir + "/e1.d2", "earlier data");
             return plain_file(e, "e1");
         },
         nv::EC_FILE_EXISTS, "move_file: File already exists"},
        {"a record of that id without its data",
         [&](nv::QEntry& e) {
             make_dir(qdir, 0, 0700);
             make_file(qdir + "/e1.i2", "earlier record");
             return plain_file(e, "e1");
         },
         nv::EC_FILE_EXISTS, "write_qentry: File already exists"},
        {"a dangling symbolic link named like the data",
         [&](nv::QEntry& e) {
             make_dir(qdir, 0, 0700);
             // A test for existence that follows links would report this name as free, since its
             // target does not exist. The name itself is taken, and that has to be enough to
             // refuse.
             if (::symlink("/nowhere", (qdir + "/e1.d2").c_str()) != 0)
                 fail_errno("symlink");
             return plain_file(e, "e1");
         },
         nv::EC_FILE_EXISTS, ""},
        {"a file replaced since the scan",
         [&](nv::QEntry& e) {
             const std::string file = plain_file(e, "e1");
             // The file on disk is untouched; the entry now names another inode, as it would if
             // the file had been replaced after the entry was filled in.
             e.mutable_stat()->set_ino(e.stat().ino() + 1000);
             return file;
         },
         nv::EC_FILE_WAS_CHANGED, "move_file: File was changed"},
        {"a file that is no longer a regular file",
         [&](nv::QEntry& e) {
             if (::mkfifo((root + "/f").c_str(), 0644) != 0)
                 fail_errno("mkfifo");
             // The entry is made from the FIFO itself, so its recorded stat agrees with what is on
             // disk and the file type is left as the reason to refuse.
             e = entry_for("e1", root + "/f");
             return root + "/f";
         },
         nv::EC_FILE_WAS_CHANGED, ""},
        {"a file that is gone",
         [&](nv::QEntry& e) {
             // The entry has to be filled in before the file is removed, since it describes an
             // existing file.
             const std::string file = plain_file(e, "e1");
             ::unlink(file.c_str());
             return file;
         },
         nv::EC_NO_SUCH_ENTRY, "openat: No such file or directory"},
        {"a label sub-directory on another mount",
         [&](nv::QEntry& e) {
             make_dir(qdir, 0, 0700);
             // A rename cannot cross from one mount to another, and the error has to reach the
             // caller. The root of a tmpfs has mode 1777 by default, which the directory check
             // would refuse first, hence the chmod to 0700 that follows.
             mount_tmpfs(qdir + "/l2i0c0x3t0x0");
             ::chmod((qdir + "/l2i0c0x3t0x0").c_str(), 0700);
             return plain_file(e, "e1");
         },
         nv::EC_CROSS_DEVICE_LINK, "move_file: Invalid cross-device link"},
        {"a quarantine directory owned by another user",
         [&](nv::QEntry& e) {
             make_dir(qdir, other_uid, 0700);
             return plain_file(e, "e1");
         },
         nv::EC_PERMISSION_DENIED, "check_qdir: Permission denied"},
        {"a quarantine directory that others may write to",
         [&](nv::QEntry& e) {
             // Grants write access to group and others. Read access for the group is no obstacle:
             // an earlier case accepts an existing directory with mode 0750.
             make_dir(qdir, 0, 0733);
             return plain_file(e, "e1");
         },
         nv::EC_PERMISSION_DENIED, "check_qdir: Permission denied"},
        {"a label sub-directory owned by another user",
         [&](nv::QEntry& e) {
             // The quarantine directory itself passes the check here, so the refusal shows that
             // the sub-directory is checked on its own as well.
             make_dir(qdir, 0, 0700);
             make_dir(qdir + "/l2i0c0x3t0x0", other_uid, 0700);
             return plain_file(e, "e1");
         },
         nv::EC_PERMISSION_DENIED, "check_qdir: Permission denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        in_namespace([&] {
            nv::QEntry entry;
            const std::string file = row.setup(entry);
            // Taken after the setup, so that what the setup made, an earlier entry included,
            // counts as the state to be preserved.
            const std::vector<std::string> before = tree(root);
            const std::string earlier_record = nv_test::read_file_or_empty(qdir + "/e1.i2");
            const std::string earlier_data = nv_test::read_file_or_empty(qdir + "/e1.d2");
            // The row's name chooses the label: a name that contains "label" gets the one with a
            // sub-directory. Renaming a row can therefore change what it tests.
            const pdp_label* label = std::string(row.name).find("label") != std::string::npos ? &labelled : &plain;
            const outcome_t outcome = attempt([&] { sn_quarantine_t(*parsec).quarantine(file, entry, label); });
            EXPECT_EQ(outcome.code, row.code) << outcome.text;
            // A search from position 0 backwards matches just at the start, so this compares a
            // prefix. An empty expected text matches whatever the error says.
            EXPECT_EQ(outcome.text.rfind(row.text, 0), 0u) << outcome.text;
            // A directory made on the way stays; no file appears or goes.
            EXPECT_EQ(row.code == nv::EC_INVALID_ARGUMENT ? tree(root) : files(tree(root)),
                      row.code == nv::EC_INVALID_ARGUMENT ? before : files(before));
            // The listings above hold names, not contents, so an earlier record or data file that
            // was overwritten in place would show only here. A missing file reads as empty both
            // times.
            EXPECT_EQ(nv_test::read_file_or_empty(qdir + "/e1.i2"), earlier_record);
            EXPECT_EQ(nv_test::read_file_or_empty(qdir + "/e1.d2"), earlier_data);
        });
    }
}

// A quarantine directory that the user may replace: once it is opened, a
// symbolic link swapped in for it is not followed; a link swapped in for the
// file's directory fails the move and takes the record away again.
TEST_F(Quarantine, ASymbolicLinkSwappedInRedirectsNothing)
{
    struct row_t {
        const char* name;
        bool swap_file_dir; // else the quarantine directory
        nv::ErrorCode code;
    };
    const row_t rows[] = {
        {"the quarantine directory, once opened", false, nv::EC_OK},
        {"the file's directory, before the move", true, nv::EC_NOT_A_DIRECTORY},
    };
    // Static, because the hook below has to be a plain function pointer: a lambda without captures
    // converts to one and may still use static variables.
    static std::function<void(const char*)> before_label;
    static pdp_get_path_fn real_get_path;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        in_namespace([&] {
            const std::string home_qdir = owner_home + "/" + qdir_name;
            const std::string docs = owner_home + "/docs";
            const std::string outside = root + "/outside";
            make_dir(docs, owner_uid);
            make_dir(outside, owner_uid);
            // The hard link made next shares this file's inode. A link that was followed would
            // lead to a file that matches the entry, so the check for a changed file could not
            // catch it; the link itself has to be refused.
            make_file(docs + "/f", "data");
            // The same file under another name, where the link will point.
            if (::link((docs + "/f").c_str(), (outside + "/f").c_str()) != 0)
                fail_errno("link");

            // The quarantine reads the label of the directory's parent once
            // the directory is open: the user swaps just then.
            real_get_path = parsec->pdp_get_path;
            // Renames the real directory to a name ending in ".real" and puts a link to the
            // outside directory in its place, as a user who owns the parent directory can do.
            before_label = [&](const char*) {
                const std::string swapped = row.swap_file_dir ? docs : home_qdir;
                if (::rename(swapped.c_str(), (swapped + ".real").c_str()) != 0 ||
                    ::symlink(outside.c_str(), swapped.c_str()) != 0)
                    fail_errno("swap");
                // Makes the swap happen once; later label reads go straight to the real function.
                // It has to stay the last statement, because it destroys the very closure whose
                // captures the lines above use.
                before_label = nullptr;
            };
            // The real function is saved beforehand, or the hook would end up calling itself. The
            // replacement is made in the forked child, so the next row starts with the original
            // pointer.
            parsec->pdp_get_path = [](const char* path) {
                if (before_label)
                    before_label(path);
                return real_get_path(path);
            };

            const std::vector<std::string> outside_before = tree(outside);
            const outcome_t outcome = attempt(
                [&] { sn_quarantine_t(*parsec).quarantine(docs + "/f", entry_for("e1", docs + "/f"), &labelled); });
            EXPECT_EQ(outcome.code, row.code) << outcome.text;
            // Catches both ways of following the link: a new entry written outside, and the second
            // name of the file moved away from there.
            EXPECT_EQ(tree(outside), outside_before);
            // If the quarantine directory was the one swapped, the directory that had been opened
            // now goes by its ".real" name, and the entry must be in that one.
            const std::string real_qdir = row.swap_file_dir ? home_qdir : home_qdir + ".real";
            if (row.code == nv::EC_OK) {
                EXPECT_EQ(tree(real_qdir),
                          (std::vector<std::string>{"l2i0c0x3t0x0/", "l2i0c0x3t0x0/e1.d2", "l2i0c0x3t0x0/e1.i2"}));
                EXPECT_FALSE(exists(docs + "/f"));
            } else {
                // On Linux, opening a symbolic link with O_DIRECTORY and O_NOFOLLOW together fails
                // with ENOTDIR; O_NOFOLLOW alone would give ELOOP.
                EXPECT_EQ(outcome.text.rfind("open: Not a directory", 0), 0u) << outcome.text;
                // The label sub-directory stays, but it is empty: the record was taken away again
                // when the move failed.
                EXPECT_EQ(tree(real_qdir), std::vector<std::string>{"l2i0c0x3t0x0/"});
                EXPECT_TRUE(exists(docs + ".real/f"));
            }
        });
    }
}

// The record writer on its own: atomic replacement, the exclusive temporary
// name, and nothing left behind when a step fails.
TEST_F(Quarantine, WritesARecordAtomicallyOrLeavesNothing)
{
    struct row_t {
        const char* name;
        std::function<void(const std::string& dir)> setup;
        const char* fail; // stand-in calls to fail
        nv::ErrorCode code;
        const char* text;
    };
    // The temporary is the record's name with "~" added and must not exist yet: "e1.i2~" blocks
    // the write, while an existing "e1.i2" is replaced. The row with the failing label starts with
    // an old record, to show that it outlives a write that got as far as the label.
    const row_t rows[] = {
        {"a new record", [](const std::string&) {}, "", nv::EC_OK, ""},
        {"an existing record is replaced", [](const std::string& d) { write_file(d + "/e1.i2", "old"); }, "", nv::EC_OK,
         ""},
        {"a temporary of that name is left alone",
         [](const std::string& d) { write_file(d + "/e1.i2~", "someone else's"); }, "", nv::EC_FILE_EXISTS,
         "open: File exists"},
        {"the label cannot be set", [](const std::string& d) { write_file(d + "/e1.i2", "old"); }, "pdp_set_fd:EACCES",
         nv::EC_PERMISSION_DENIED, "pdp_set_fd: Permission denied"},
        {"a directory owned by another user", [](const std::string& d) { ::chown(d.c_str(), other_uid, 0); }, "",
         nv::EC_PERMISSION_DENIED, "check_qdir: Permission denied"},
        {"a directory that is a symbolic link",
         [&](const std::string& d) {
             ::rename(d.c_str(), (d + ".real").c_str());
             ::symlink((d + ".real").c_str(), d.c_str());
         },
         "", nv::EC_NOT_A_DIRECTORY, "open: Not a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        in_namespace([&] {
            const std::string dir = owner_home + "/" + qdir_name;
            make_dir(dir, owner_uid, 0700);
            row.setup(dir);
            // Lists the whole home and not just the directory, so that the row with the symbolic
            // link covers both the link and the ".real" directory behind it.
            const std::vector<std::string> before = tree(owner_home);
            const std::string old_record = nv_test::read_file_or_empty(dir + "/e1.i2");
            // Armed after the setup and disarmed right after the call by removing the environment
            // variable, so the failure hits the writer and not the label reads of the test itself.
            if (*row.fail)
                fail(row.fail);
            nv::QEntry entry = entry_for("e1", "/etc/passwd");
            entry.clear_quarantine_dir();
            const outcome_t outcome = attempt(
                [&] { sn_quarantine_t(*parsec).write_qentry(entry, fs::path(dir) / "e1.i2", owner_uid, &labelled); });
            ::unsetenv(standin_parsec_fail_env);
            EXPECT_EQ(outcome.code, row.code) << outcome.text;
            EXPECT_EQ(outcome.text.rfind(row.text, 0), 0u) << outcome.text;
            if (row.code != nv::EC_OK) {
                EXPECT_EQ(tree(owner_home), before);
                EXPECT_EQ(nv_test::read_file_or_empty(dir + "/e1.i2"), old_record);
                // Leaves the child's body, not just the branch: what follows holds for a written
                // record.
                return;
            }
            EXPECT_EQ(nv_test::read_file(dir + "/e1.i2"), entry.SerializeAsString());
            const struct stat st = stat_of(dir + "/e1.i2");
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, owner_uid);
            EXPECT_EQ(label_of(dir + "/e1.i2"), "2:0:0x3:0x0");
            // The record alone is left, so the temporary must be gone after a success too, renamed
            // into place.
            EXPECT_EQ(tree(dir), std::vector<std::string>{"e1.i2"});
        });
    }
}

} // namespace
