// The Prober's file operations served by the session: the stand-in Prober
// sends scripted HANDLE_* requests on the session's own connection and
// records the answers; the stand-in PARSEC library keeps the labels. File
// operations run in a forked child with a private mount namespace and
// tmpfs mounts of its own, so that the mount-point rules meet real mount
// points and the test process is untouched. Every request is answered
// exactly once, with its serial and its result code.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "nv_test_parsec.h"
#include "nv_test_process.h"
#include "nv_test_threat_db.h"
#include "quarantine_files.h"
#include "sn_fork_ipc.pb.h"
#include "sn_master_connector.h"
#include "sn_prb_op_handler.h"
#include "sn_prb_provider.h"
#include "sn_threat_interchange.h"
#include "standin_parsec.h"
#include "standin_prober.h"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using master_peer_t = nv_test::peer_t<sn::ForkMessage, sn::MasterMessage>;

const std::string qdir_name = ".nivra.quarantine";

// The session process's side: master link, provider, threat interchange
// and the handler under test, connected to a stand-in Prober.
class session_t {
public:
    session_t(const std::string& dir, const sn_libparsec_t& parsec, const PDP_LABEL_T* own_label,
              const std::vector<std::string>& cues)
        : prober(io, dir), db(fresh(dir + "/threats.db"))
    {
        master = sn_master_connector_t::create(master_peer.local(), [](const boost::system::error_code&) {});
        provider = std::make_unique<sn_prb_provider_t>(io, prober.hooks());
        interchange = sn_threat_interchange_t::create(io, *provider, *master);
        handler = sn_prb_op_handler_t::create(*provider, parsec, own_label);
        std::vector<std::string> start{"threats_db " + db.path()};
        start.insert(start.end(), cues.begin(), cues.end());
        prober.launch(start);
    }
    ~session_t()
    {
        handler.reset();
        interchange.reset();
        provider.reset();
    }

    // Waits until the monitor is told or the wait ends.
    bool unlocked(std::chrono::milliseconds wait = standin_component::default_timeout)
    {
        prober.component.wait_event("crecv", "REGISTER_HANDLERS_REQUEST", 0, wait);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (prober.unlocked == 0 && std::chrono::steady_clock::now() < deadline)
            prober.component.pump(10ms);
        return prober.unlocked == 1;
    }

    // Sends `request` as the Prober and returns the session's answer.
    std::optional<prc::ClientMessage> ask(const prc::ServerMessage& request)
    {
        const size_t from = prober.component.event_count();
        if (!prober.component.cue(standin_component::client_send_cue(request)))
            return std::nullopt;
        const auto tag = prc::ClientMessage::ClientMessageTag_Name(
            static_cast<prc::ClientMessage::ClientMessageTag>(static_cast<int>(request.tag())));
        const auto answer = prober.component.wait_event("crecv", tag, from);
        if (!answer)
            return std::nullopt;
        return answer->message<prc::ClientMessage>();
    }

    // How many answers of any kind carry `serial`, after a pause for late
    // or repeated ones.
    size_t answers(uint32_t serial)
    {
        prober.component.pump(200ms);
        size_t count = 0;
        for (const auto& event : prober.component.events()) {
            if (event.kind == "crecv" && event.tag().rfind("HANDLE_", 0) == 0 &&
                event.message<prc::ClientMessage>().serial() == serial)
                ++count;
        }
        return count;
    }

    // A path with nothing left there by an earlier session.
    static std::string fresh(const std::string& path)
    {
        ::unlink(path.c_str());
        return path;
    }

    boost::asio::io_context io;
    nv_test::standin_prober_t prober;
    nv_test::threat_db_t db;
    master_peer_t master_peer{io};
    std::shared_ptr<sn_master_connector_t> master;
    std::unique_ptr<sn_prb_provider_t> provider;
    std::shared_ptr<sn_threat_interchange_t> interchange;
    std::shared_ptr<sn_prb_op_handler_t> handler;
};

prc::ServerMessage quarantine_request(uint32_t serial, const nv::QEntry& entry)
{
    prc::ServerMessage request;
    request.set_tag(prc::ServerMessage::HANDLE_QUARANTINE_REQUEST);
    request.set_serial(serial);
    *request.mutable_qentry() = entry;
    return request;
}

prc::ServerMessage update_request(uint32_t serial, const nv::QEntry& entry)
{
    prc::ServerMessage request = quarantine_request(serial, entry);
    request.set_tag(prc::ServerMessage::HANDLE_UPDATE_QENTRY_REQUEST);
    return request;
}

class PrbOpHandler : public parsec_fixture_t {
protected:
    // Runs `body` with a session in a child as the header says; failures in
    // the child fail the test, with what it wrote.
    void in_namespace(const std::function<void(session_t&)>& body)
    {
        in_private_mounts(root, [&] {
            set_label(root, "1:0:0x0:0x0");
            session_t session(component_dir.path(), *parsec, &own_label, {});
            if (!session.unlocked())
                ADD_FAILURE() << "the session never set up its traffic";
            else
                body(session);
        });
    }

    scratch_dir_t mount_dir;
    scratch_dir_t component_dir;
    const std::string root = mount_dir.path();
    const pdp_label own_label{3, 0, 0x7, 0};
};

// Subscribed first, then registered for exactly the three operations; the
// monitor is told once both are done, whatever the registration's answer.
TEST_F(PrbOpHandler, RegistersOnEachConnectionAndUnlocksWhateverTheAnswer)
{
    const struct {
        const char* cue;
        int unlocked;
        std::vector<std::string> errors;
    } rows[] = {
        {"handlers accept", 1, {}},
        {"handlers refuse 24", 1, {"Error: Prober operation handler: Permission denied"}},
        {"handlers ignore", 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cue);
        clear_log_lines();
        session_t session(component_dir.path(), *parsec, &own_label, {row.cue});
        auto& component = session.prober.component;
        const auto registration = component.wait_event("crecv", "REGISTER_HANDLERS_REQUEST");
        ASSERT_TRUE(registration);
        EXPECT_EQ(registration->body(), "tag: REGISTER_HANDLERS_REQUEST handlers { quarantine: true discovery: true "
                                        "update_qentry: true }");
        const auto subscription = component.wait_event("crecv", "SUBSCRIBE_TO_THREATS");
        ASSERT_TRUE(subscription);
        EXPECT_LT(subscription->index, registration->index);
        ASSERT_TRUE(component.wait_event("csend", "THREATS_SUBSCRIBED"));
        EXPECT_EQ(session.unlocked(row.unlocked ? standin_component::default_timeout : 300ms), row.unlocked == 1);
        std::vector<std::string> errors;
        for (const auto& line : log_lines())
            if (line.rfind("Error: ", 0) == 0)
                errors.push_back(line);
        EXPECT_EQ(errors, row.errors);
    }
}

// Quarantine requests through the handler: the file moved under its label,
// the answer's entry, and every refusal with its code and nothing changed.
TEST_F(PrbOpHandler, QuarantinesAFileAndAnswersOnce)
{
    struct row_t {
        const char* name;
        // Prepares `dir`, a mount point of the row's own; returns the entry.
        std::function<nv::QEntry(const std::string& dir)> setup;
        nv::ErrorCode code;
        std::string what;         // the start of the error's text
        std::string subdir = {};  // of the quarantine directory, for a success
        std::string restore = {}; // the entry's restore_path, for a success
        mode_t mode = 0;          // of the quarantined file, for a success
    };
    static std::function<void(const char*)> before_get_path;
    static pdp_get_path_fn real_get_path;
    const auto plain = [](const std::string& dir, const std::string& id, mode_t mode = 0644) {
        make_file(dir + "/f", "the file's bytes", owner_uid, mode);
        return entry_for(id, dir + "/f");
    };
    const row_t rows[] = {
        {"a file below a mount point keeps its read and write bits",
         [&](const std::string& d) { return plain(d, "e1", 04755); }, nv::EC_OK, "", "", "../f", 0644},
        {"a labelled file goes to its label's sub-directory",
         [&](const std::string& d) {
             make_file(d + "/f");
             set_label(d + "/f", "2:0:0x3:0x0");
             return entry_for("e1", d + "/f");
         },
         nv::EC_OK, "", "l2i0c0x3t0x0", "../../f", 0644},
        {"a symbolic link is resolved to the file it names",
         [&](const std::string& d) {
             make_dir(d + "/docs");
             make_file(d + "/docs/target");
             if (::symlink("docs/target", (d + "/link").c_str()) != 0)
                 fail_errno("symlink");
             return entry_for("e1", d + "/docs/target", d + "/link");
         },
         nv::EC_OK, "", "", "../docs/target", 0644},
        {"a relative path is taken from the current directory",
         [&](const std::string& d) {
             make_file(d + "/f");
             if (::chdir(d.c_str()) != 0)
                 fail_errno("chdir");
             return entry_for("e1", d + "/f", "f");
         },
         nv::EC_OK, "", "", "../f", 0644},
        {"a quarantine directory swapped for a symbolic link once chosen",
         [&](const std::string& d) {
             make_dir(d + "/" + qdir_name, 0, 0700);
             make_dir(d + "/outside");
             real_get_path = parsec->pdp_get_path;
             before_get_path = [d](const char* path) {
                 // The directory's own label is read once it is open.
                 if (path != d)
                     return;
                 const std::string qdir = d + "/" + qdir_name;
                 if (::rename(qdir.c_str(), (qdir + ".real").c_str()) != 0 ||
                     ::symlink((d + "/outside").c_str(), qdir.c_str()) != 0)
                     fail_errno("swap");
                 before_get_path = nullptr;
             };
             parsec->pdp_get_path = [](const char* path) {
                 if (before_get_path)
                     before_get_path(path);
                 return real_get_path(path);
             };
             return plain(d, "e1");
         },
         nv::EC_OK, "", ".real", "../f", 0644},
        {"a file that is gone", [&](const std::string& d) { return entry_for("e1", d, d + "/gone"); },
         nv::EC_NO_SUCH_ENTRY, "canonical: No such file or directory"},
        {"a file replaced since the scan",
         [&](const std::string& d) {
             nv::QEntry entry = plain(d, "e1");
             entry.mutable_stat()->set_ino(entry.stat().ino() + 1000);
             return entry;
         },
         nv::EC_FILE_WAS_CHANGED, "move_file: File was changed"},
        {"an entry_id with \"../\"", [&](const std::string& d) { return plain(d, "../escape"); },
         nv::EC_INVALID_ARGUMENT, "entry_id: Invalid argument"},
        {"an empty entry_id", [&](const std::string& d) { return plain(d, ""); }, nv::EC_INVALID_ARGUMENT,
         "entry_id: Invalid argument"},
        {"an entry_id \"..\" for a file that is gone",
         [&](const std::string& d) { return entry_for("..", d, d + "/gone"); }, nv::EC_INVALID_ARGUMENT,
         "entry_id: Invalid argument"},
        {"a repeated entry_id",
         [&](const std::string& d) {
             make_dir(d + "/" + qdir_name, 0, 0700);
             write_file(d + "/" + qdir_name + "/e1.i2", "earlier record");
             write_file(d + "/" + qdir_name + "/e1.d2", "earlier data");
             return plain(d, "e1");
         },
         nv::EC_FILE_EXISTS, "write_qentry: File already exists"},
        {"a data file of that id without its record",
         [&](const std::string& d) {
             make_dir(d + "/" + qdir_name, 0, 0700);
             write_file(d + "/" + qdir_name + "/e1.d2", "earlier data");
             return plain(d, "e1");
         },
         nv::EC_FILE_EXISTS, "move_file: File already exists"},
        {"a quarantine directory owned by another user",
         [&](const std::string& d) {
             make_dir(d + "/" + qdir_name, other_uid, 0700);
             return plain(d, "e1");
         },
         nv::EC_PERMISSION_DENIED, "check_qdir: Permission denied"},
        {"the file's label cannot be read",
         [&](const std::string& d) {
             nv::QEntry entry = plain(d, "e1");
             fail("pdp_get_path@1:EACCES");
             return entry;
         },
         nv::EC_PERMISSION_DENIED, "pdp_get_path: Permission denied"},
    };
    in_namespace([&](session_t& session) {
        uint32_t serial = 100;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string dir = root + "/" + std::to_string(serial);
            mount_tmpfs(dir);
            set_label(dir, "1:0:0x0:0x0");
            const nv::QEntry sent = row.setup(dir);
            const std::vector<std::string> before = tree(dir);
            const std::string qdir = dir + "/" + qdir_name;
            const std::string earlier_record = nv_test::read_file_or_empty(qdir + "/e1.i2");
            const std::string earlier_data = nv_test::read_file_or_empty(qdir + "/e1.d2");

            const auto answer = session.ask(quarantine_request(++serial, sent));
            ::unsetenv(standin_parsec_fail_env);
            parsec->pdp_get_path = real_get_path ? real_get_path : parsec->pdp_get_path;
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->serial(), serial);
            EXPECT_EQ(session.answers(serial), 1u);
            if (row.code != nv::EC_OK) {
                ASSERT_TRUE(answer->has_error());
                EXPECT_EQ(answer->error().code(), row.code) << answer->error().what();
                EXPECT_EQ(answer->error().what().rfind(row.what, 0), 0u) << answer->error().what();
                EXPECT_FALSE(answer->has_qentry());
                // Nothing at all before the id is taken; otherwise no file
                // appears or goes, a directory made on the way aside.
                if (row.code == nv::EC_INVALID_ARGUMENT)
                    EXPECT_EQ(tree(dir), before);
                else
                    EXPECT_EQ(files(tree(dir)), files(before));
                EXPECT_EQ(nv_test::read_file_or_empty(qdir + "/e1.i2"), earlier_record);
                EXPECT_EQ(nv_test::read_file_or_empty(qdir + "/e1.d2"), earlier_data);
                continue;
            }
            ASSERT_FALSE(answer->has_error()) << answer->error().ShortDebugString();
            const bool swapped = row.subdir == ".real";
            const std::string entry_dir = swapped              ? qdir + ".real"
                                          : row.subdir.empty() ? qdir
                                                               : qdir + "/" + row.subdir;
            nv::QEntry stored = sent;
            stored.set_restore_path(row.restore);
            EXPECT_EQ(nv_test::read_file(entry_dir + "/e1.i2"), stored.SerializeAsString());
            nv::QEntry answered = stored;
            answered.set_chunk_id(chunk_of(entry_dir));
            answered.set_quarantine_dir(swapped ? qdir : entry_dir);
            EXPECT_EQ(answer->qentry().ShortDebugString(), answered.ShortDebugString());
            EXPECT_EQ(stat_of(entry_dir + "/e1.d2").st_ino, sent.stat().ino()) << "moved, not copied";
            EXPECT_EQ(stat_of(entry_dir + "/e1.d2").st_mode & 07777, row.mode);
            // The record carries the file's label, the default one included.
            const std::string file_label = label_of(entry_dir + "/e1.d2");
            EXPECT_EQ(label_of(entry_dir + "/e1.i2"), file_label.empty() ? "0:0:0x0:0x0" : file_label);
            EXPECT_FALSE(exists(dir + "/f"));
            if (swapped) {
                EXPECT_EQ(tree(dir + "/outside"), std::vector<std::string>{});
            }
        }
        if (::chdir("/") != 0)
            fail_errno("chdir");
    });
}

// Discovery offers the label sub-directories that the session's own label
// may read and whose names are their labels' names; nothing else, and no
// error for a directory that cannot be opened.
TEST_F(PrbOpHandler, DiscoversTheLabelSubDirectoriesTheSessionMayUse)
{
    in_namespace([&](session_t& session) {
        const std::string q = root + "/q";
        const std::string empty = root + "/empty";
        make_dir(q, 0, 0700);
        make_dir(empty, 0, 0700);
        const struct {
            const char* name;
            const char* label; // "" for none
            bool dir;
        } entries[] = {
            {"l2i0c0x3t0x0", "2:0:0x3:0x0", true},  // offered
            {"l1i0c0x1t0x0", "1:0:0x1:0x0", true},  // offered
            {"l3i0c0x7t0x0", "3:0:0x7:0x0", true},  // offered: the session's own
            {"l1i0c0x0t0x0", "2:0:0x0:0x0", true},  // named after another label
            {"l5i0c0x0t0x0", "5:0:0x0:0x0", true},  // above the session's level
            {"l1i0c0x8t0x0", "1:0:0x8:0x0", true},  // a category the session lacks
            {"l0i0c0x0t0x0", "", true},             // unlabelled, so 0:0:0x0:0x0
            {"l3i0c0x0t0x0", "3:0:0x0:0x0", false}, // a file
        };
        for (const auto& entry : entries) {
            const std::string path = q + "/" + entry.name;
            if (entry.dir)
                make_dir(path, 0, 0700);
            else
                make_file(path);
            if (*entry.label)
                set_label(path, entry.label);
        }
        // A link named after the label of the directory it names: still a
        // link, never offered.
        make_dir(root + "/elsewhere", 0, 0700);
        set_label(root + "/elsewhere", "1:0:0x2:0x0");
        if (::symlink((root + "/elsewhere").c_str(), (q + "/l1i0c0x2t0x0").c_str()) != 0)
            fail_errno("symlink");

        prc::ServerMessage request;
        request.set_tag(prc::ServerMessage::HANDLE_DISCOVERY_REQUEST);
        request.set_serial(11);
        request.add_site("not used");
        request.add_qpath(q);
        request.add_qpath(root + "/missing");
        request.add_qpath(empty);
        clear_log_lines();
        const auto answer = session.ask(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->serial(), 11u);
        EXPECT_FALSE(answer->has_error());
        std::vector<std::string> found(answer->qpath().begin(), answer->qpath().end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{q + "/l0i0c0x0t0x0", q + "/l1i0c0x1t0x0", q + "/l2i0c0x3t0x0",
                                                   q + "/l3i0c0x7t0x0"}));
        std::vector<std::string> warnings;
        for (const auto& line : log_lines())
            if (line.rfind("Warning: ", 0) == 0)
                warnings.push_back(line);
        EXPECT_EQ(warnings,
                  std::vector<std::string>{"Warning: opendir: No such file or directory: \"" + root + "/missing\""});
        EXPECT_EQ(session.answers(11), 1u);

        // Nothing asked, nothing found: the serial alone.
        request.clear_qpath();
        request.set_serial(0);
        const auto none = session.ask(request);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->ShortDebugString(), "tag: HANDLE_DISCOVERY_RESPONSE serial: 0");
    });
}

// An update rewrites the record where the Prober says it is, under the
// record's own label and without the directory in it; a record that is not
// there, an id that is not a plain name and a directory of another user are
// refused with nothing changed.
TEST_F(PrbOpHandler, RewritesARecordWhereItIs)
{
    in_namespace([&](session_t& session) {
        const std::string dir = root + "/m";
        mount_tmpfs(dir);
        set_label(dir, "1:0:0x0:0x0");
        make_file(dir + "/f");
        set_label(dir + "/f", "2:0:0x3:0x0");
        const auto done = session.ask(quarantine_request(1, entry_for("e1", dir + "/f")));
        ASSERT_TRUE(done && done->has_qentry());
        const nv::QEntry stored = done->qentry();
        const std::string record = stored.quarantine_dir() + "/e1.i2";
        const std::string other_dir = root + "/other";
        make_dir(other_dir, other_uid, 0700);
        write_file(other_dir + "/e1.i2", "another user's record");
        set_label(other_dir + "/e1.i2", "2:0:0x3:0x0");
        if (::symlink(stored.quarantine_dir().c_str(), (root + "/link").c_str()) != 0)
            fail_errno("symlink");

        struct row_t {
            const char* name;
            std::function<void(nv::QEntry&)> change;
            nv::ErrorCode code;
            const char* what;
        };
        const row_t rows[] = {
            {"a changed entry", [](nv::QEntry& e) { e.set_creation_time(1800000000); }, nv::EC_OK, ""},
            {"a record that is not there", [](nv::QEntry& e) { e.set_entry_id("e9"); }, nv::EC_NO_SUCH_ENTRY,
             "pdp_get_path: No such file or directory"},
            {"an entry_id with \"../\"",
             [&](nv::QEntry& e) {
                 e.set_entry_id("../" + fs::path(stored.quarantine_dir()).filename().string() + "/e1");
             },
             nv::EC_INVALID_ARGUMENT, "entry_id: Invalid argument"},
            {"a directory of another user", [&](nv::QEntry& e) { e.set_quarantine_dir(other_dir); },
             nv::EC_PERMISSION_DENIED, "check_qdir: Permission denied"},
            {"a directory that is a symbolic link", [&](nv::QEntry& e) { e.set_quarantine_dir(root + "/link"); },
             nv::EC_NOT_A_DIRECTORY, "open: Not a directory"},
        };
        uint32_t serial = 10;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            nv::QEntry entry = stored;
            row.change(entry);
            const std::string before = nv_test::read_file(record);
            const auto tree_before = tree(root);
            const auto answer = session.ask(update_request(++serial, entry));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->serial(), serial);
            EXPECT_EQ(session.answers(serial), 1u);
            if (row.code != nv::EC_OK) {
                ASSERT_TRUE(answer->has_error());
                EXPECT_EQ(answer->error().code(), row.code) << answer->error().what();
                EXPECT_EQ(answer->error().what().rfind(row.what, 0), 0u) << answer->error().what();
                EXPECT_EQ(nv_test::read_file(record), before);
                EXPECT_EQ(nv_test::read_file(other_dir + "/e1.i2"), "another user's record");
                EXPECT_EQ(tree(root), tree_before);
                continue;
            }
            EXPECT_EQ(answer->ShortDebugString(),
                      "tag: HANDLE_UPDATE_QENTRY_RESPONSE serial: " + std::to_string(serial));
            nv::QEntry rewritten = entry;
            rewritten.clear_quarantine_dir();
            EXPECT_EQ(nv_test::read_file(record), rewritten.SerializeAsString());
            EXPECT_EQ(label_of(record), "2:0:0x3:0x0");
            EXPECT_EQ(stat_of(record).st_uid, owner_uid);
            EXPECT_EQ(stat_of(record).st_mode & 07777, 0600u);
        }
    });
}

} // namespace
