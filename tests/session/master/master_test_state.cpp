// The master's process-state file through the real executable: what it holds
// while sessions are served, and what a master that starts again makes of
// the file it finds.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "master_test_support.h"

using namespace master_test;

namespace {

// Adds nothing to the fixture. It gives the plain tests a suite name of their own and the two
// parameterised suites below a common base.
class master_state_test : public master_fixture_t {};

// Two masters run one after the other on the same state path. The first lives in an inner block so
// that it has ended before the second starts, and the login outlives both, so the saved entry
// still matches a running process.
TEST_F(master_state_test, restarted_master_gives_a_running_login_its_session_back)
{
    login_t login = login_t::new_namespace();
    pid_t first_session = 0;
    {
        auto hubd = start();
        first_session = open_session(*hubd, login.pid()).session();
        ASSERT_NE(first_session, 0);
        hubd->signal(SIGTERM);
        const auto end = hubd->wait_exit();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 107);
    }
    // SIGTERM ends the session process but does not forget the login: the entry stays in the file.
    // A close request is different, since it drops the entry. The restore below depends on this.
    EXPECT_TRUE(process_gone(first_session));
    ASSERT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});

    hubd_t hubd;
    // This master is configured by hand instead of with start(), so that its first report is still
    // unread and can be told from the second.
    hubd.configure(1, config());
    // First the report of the configuration, then the one of the restored
    // session; no OPEN came, so no answer goes.
    EXPECT_EQ(next_info_sessions(hubd), std::vector<pid_t>{});
    const auto restored = next_info_sessions(hubd);
    ASSERT_EQ(restored.size(), 1u);
    const pid_t session = restored[0];
    // The reported session is the master's sole child, so the restore started one process and no
    // extra ones.
    EXPECT_EQ(children_of(hubd.pid()), restored);
    EXPECT_TRUE(session_started(hubd, session)) << hubd.log(source_t::stderr_pipe);
    // The login was given a new mount namespace, so equal namespaces here mean that the session
    // process really joined it and did not just stay in the master's.
    EXPECT_EQ(mount_ns(session), mount_ns(login.pid()));
    // Absence can be checked only once the master has come to rest; before that, a stray response
    // might still be on its way.
    settle(hubd);
    for (const auto& message : hubd.history())
        EXPECT_NE(message.tag(), Session2HubdMessage::OPEN_SESSION_RESPONSE);

    const auto [pid, starttime] = saved(login);
    EXPECT_TRUE(contains(hubd.log(source_t::stderr_pipe), "Debug: Found saved session: pid: " + std::to_string(pid) +
                                                              " starttime: " + std::to_string(starttime) + "\n"))
        << hubd.log(source_t::stderr_pipe);
    // Written back: the same entry, in a fresh file for root alone.
    EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});
    EXPECT_EQ(file_mode(state_path()), 0600u);
    // No temporary file is left beside the state file after the rewrite.
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"state"});

    // It is an ordinary session from now on.
    hubd.send(close_request(login.pid()));
    EXPECT_FALSE(hubd.expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE).has_error());
    EXPECT_TRUE(process_gone(session));
    // The closed login was the last entry. A master without logins removes the file and does not
    // keep one with an empty list.
    EXPECT_FALSE(file_exists(state_path()));
}

// An entry is identified by pid and start time together. With both entries stale, nothing is
// restored, the list ends up empty and the file goes away. The master itself carries on.
TEST_F(master_state_test, saved_logins_that_are_gone_leave_no_file)
{
    login_t login = login_t::new_namespace();
    const pid_t dead = dead_pid();
    // A pid that names no process, and a pid now held by a process that
    // started at another time.
    const std::vector<saved_t> entries{{static_cast<uint32_t>(dead), 12345},
                                       {static_cast<uint32_t>(login.pid()), start_time(login.pid()) + 1}};
    write_file(state_path(), state_bytes(entries));

    auto hubd = start();
    settle(*hubd);
    EXPECT_TRUE(children_of(hubd->pid()).empty());
    EXPECT_FALSE(file_exists(state_path()));
    const std::string err = hubd->log(source_t::stderr_pipe);
    // Both entries must show up in the log. Without this check, a master that never read the file
    // would also have no children and could pass.
    for (const auto& [pid, starttime] : entries)
        EXPECT_TRUE(contains(err, "Debug: Found saved session: pid: " + std::to_string(pid) +
                                      " starttime: " + std::to_string(starttime) + "\n"))
            << err;
    EXPECT_FALSE(contains(err, "session_opened")) << err;
    EXPECT_TRUE(hubd->running());
}

// What a first configuration makes of the file it finds.
struct file_case_t {
    // Also becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // The file's bytes, given the entry of a login that still runs.
    std::string (*bytes)(const saved_t& live);
    // False together with `restored` being false is a valid pair: the file is read without
    // complaint but yields no session.
    bool unreadable; // "Cannot parse" and nothing restored
    bool restored;   // the live login gets a session process
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const file_case_t& c, std::ostream* out) { *out << c.name; }

std::string whole(const saved_t& live) { return state_bytes({live}); }
// The live entry comes first, the dead one second. The test expects the file back with the live
// entry alone, so one stale entry neither spoils the others nor survives the rewrite.
std::string with_a_dead_one(const saved_t& live) { return state_bytes({live, {static_cast<uint32_t>(dead_pid()), 1}}); }
std::string corrupt(const saved_t&) { return std::string("\xff\xff\xff\xff\xff", 5); }
std::string empty(const saved_t&) { return ""; }
std::string truncated(const saved_t& live)
{
    const std::string bytes = state_bytes({live});
    // With one byte missing, the last field runs past the end of the data. Parsing then fails as a
    // whole and does not give a shorter list.
    return bytes.substr(0, bytes.size() - 1);
}
std::string without_starttime(const saved_t& live)
{
    sn::State state;
    state.add_process_id()->set_pid(live.first);
    // The partial variant skips the check for required fields, so an entry with a pid but no start
    // time can be written. The reader does make that check and rejects the whole file.
    return state.SerializePartialAsString();
}

// The base is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class master_state_file_test : public master_state_test, public ::testing::WithParamInterface<file_case_t> {};

TEST_P(master_state_file_test, first_configuration_reads_and_replaces_the_file)
{
    const file_case_t& c = GetParam();
    login_t login = login_t::new_namespace();
    // The bytes are made here and not in the table, because they need the pid and start time of a
    // login that exists only once the test runs.
    write_file(state_path(), c.bytes(saved(login)));
    // A file left with wider rights is replaced, not rewritten in place.
    ::chmod(state_path().c_str(), 0644);

    auto hubd = start();
    // A restored session is announced in a report of its own, which can be waited for. In the
    // other cases no such report is due, and settling is all the test can do.
    if (c.restored) {
        const auto restored = next_info_sessions(*hubd);
        ASSERT_EQ(restored.size(), 1u);
        EXPECT_TRUE(session_started(*hubd, restored[0])) << hubd->log(source_t::stderr_pipe);
        EXPECT_EQ(mount_ns(restored[0]), mount_ns(login.pid()));
    }
    settle(*hubd);
    const std::string err = hubd->log(source_t::stderr_pipe);
    // Comparing with the flag checks both directions: the error must appear for an unreadable file
    // and must be absent for a readable one.
    EXPECT_EQ(contains(err, "Error: Cannot parse: \"" + state_path() + "\"\n"), c.unreadable) << err;
    EXPECT_EQ(children_of(hubd->pid()).size(), c.restored ? 1u : 0u);
    if (c.restored) {
        EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});
        EXPECT_EQ(file_mode(state_path()), 0600u);
    } else {
        // This covers unreadable files too: they are not kept aside but removed, since no login is
        // left to save.
        EXPECT_FALSE(file_exists(state_path()));
    }
    EXPECT_TRUE(hubd->running());
}

// The flags are `unreadable`, then `restored`. For "with_a_dead_one" they are false and true: no
// parse error, one child, and a file with one entry. For "truncated" they are true and false: a
// parse error, no child and no file.
INSTANTIATE_TEST_SUITE_P(files, master_state_file_test,
                         ::testing::Values(file_case_t{"whole", whole, false, true},
                                           file_case_t{"with_a_dead_one", with_a_dead_one, false, true},
                                           file_case_t{"corrupt", corrupt, true, false},
                                           file_case_t{"empty", empty, false, false},
                                           file_case_t{"truncated", truncated, true, false},
                                           file_case_t{"without_starttime", without_starttime, true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// The message tells a field that is set to nothing from one that is not set, so a check for
// presence alone would miss one of the two. Each pass needs a new master because the previous one
// has exited.
TEST_F(master_state_test, missing_or_empty_state_path_ends_with_102)
{
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty" : "missing");
        hubd_t hubd;
        nv::SessionConfig answer = config();
        if (present)
            answer.set_state_path("");
        else
            answer.clear_state_path();
        hubd.configure(1, answer);
        const auto end = hubd.wait_exit();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->status, 102);
        EXPECT_TRUE(contains(hubd.log(source_t::stderr_pipe), "Notice: Exit with status 102 (Invalid configuration)"));
    }
}

TEST_F(master_state_test, later_configuration_without_state_path_ends_the_sessions_with_102)
{
    auto hubd = start();
    login_t login = login_t::new_namespace();
    const pid_t session = open_session(*hubd, login.pid()).session();
    ASSERT_NE(session, 0);
    // The signal comes before the configuration: revision 2 is the reply to the reload it asks
    // for.
    hubd->signal(SIGHUP);
    nv::SessionConfig answer = config();
    answer.clear_state_path();
    hubd->configure(2, answer);
    const auto end = hubd->wait_exit();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 102);
    EXPECT_TRUE(process_gone(session));
    // As with SIGTERM, the session process ends but its login stays on record, so a later master
    // can still restore it.
    EXPECT_EQ(read_state(state_path()), std::vector<saved_t>{saved(login)});
}

TEST_F(master_state_test, new_state_path_moves_the_file)
{
    auto hubd = start();
    login_t one = login_t::new_namespace();
    login_t two = login_t::new_namespace();
    ASSERT_NE(open_session(*hubd, one.pid()).session(), 0);
    ASSERT_NE(open_session(*hubd, two.pid()).session(), 0);

    // The new directory has to exist beforehand; a state path in a missing directory cannot be
    // written.
    ASSERT_EQ(::mkdir(dir.file("moved").c_str(), 0700), 0);
    const std::string moved = dir.file("moved/state");
    hubd->signal(SIGHUP);
    // Built by hand because config() names the old state path, and this revision must differ from
    // the first in just that.
    hubd->configure(2, surroundings.with_public_socket(make_config(moved, nv::LOG_LEVEL_DEBUG, stderr_log())));
    // The file moves as the configuration is applied, before its report.
    EXPECT_EQ(configured(*hubd, 2).config_revision(), 2u);
    EXPECT_FALSE(file_exists(state_path()));
    // The entries keep the order in which the logins were opened.
    EXPECT_EQ(read_state(moved), (std::vector<saved_t>{saved(one), saved(two)}));
    EXPECT_EQ(file_mode(moved), 0600u);

    // The new path is the one kept up to date.
    hubd->send(close_request(one.pid()));
    // Read the response before looking at the file. It shows that the close has been carried out;
    // without it the file might still list both logins.
    hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    EXPECT_EQ(read_state(moved), std::vector<saved_t>{saved(two)});
    EXPECT_FALSE(file_exists(state_path()));
}

// What may stand at the state path besides a regular file: none is read,
// waited on, removed or replaced.
struct node_case_t {
    const char* name;
    // Makes the node at `path`; false when this system cannot.
    bool (*make)(const std::string& path, const std::string& scratch);
    // A symlink gives ELOOP although there is no loop: that is what open reports when it is told
    // not to follow links.
    int err;    // why it cannot be the state file
    int status; // the master's exit status: that errno's result code
};

void PrintTo(const node_case_t& c, std::ostream* out) { *out << c.name; }

bool make_fifo(const std::string& path, const std::string&) { return ::mkfifo(path.c_str(), 0600) == 0; }
bool make_dir(const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0700) == 0; }
// Making a device node needs a privilege that may be lacking even for root in a container. The
// false result then turns into a skipped test.
bool make_device(const std::string& path, const std::string&)
{
    return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; // as /dev/null
}
// A link to a valid state file that names a live login.
bool make_symlink(const std::string& path, const std::string& target)
{
    return ::symlink(target.c_str(), path.c_str()) == 0;
}

// Identity of a directory entry, for comparing before and after. The inode number shows that a
// node was swapped for another of the same type; the type guards against a number that was freed
// and used again.
struct node_t {
    mode_t type;
    ino_t ino;
    bool operator==(const node_t& other) const { return type == other.type && ino == other.ino; }
};

std::optional<node_t> node_at(const std::string& path)
{
    struct stat st {};
    // lstat looks at a symlink itself and not at its target, so a link replaced by a regular file
    // is noticed, and a dangling link still counts as present.
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // The permission bits are masked out, so a mere change of mode does not count as another node.
    return node_t{st.st_mode & S_IFMT, st.st_ino};
}

class master_state_node_test : public master_state_test, public ::testing::WithParamInterface<node_case_t> {};

TEST_P(master_state_node_test, first_configuration_refuses_what_is_not_a_regular_file)
{
    const node_case_t& c = GetParam();
    login_t login = login_t::new_namespace();
    const std::string target = dir.file("target");
    // The target is a valid file with a live login on purpose. If the link were followed, a
    // session would start or the target would be rewritten, and the checks below would see it.
    write_file(target, state_bytes({saved(login)}));
    if (!c.make(state_path(), target))
        GTEST_SKIP() << c.name << ": " << std::strerror(errno);
    const auto before = node_at(state_path());

    // The master neither blocks nor goes on: the state file is unreadable.
    hubd_t hubd;
    hubd.configure(1, config());
    const auto end = hubd.wait_exit();
    // A plain open of a FIFO for reading waits until a writer comes. A master that did so would
    // never exit, and would be caught here.
    ASSERT_TRUE(end) << "still running";
    // The status means something only if the master exited by itself and was not killed by a
    // signal.
    ASSERT_TRUE(end->exited);
    EXPECT_EQ(end->status, c.status);
    const std::string err = hubd.log(source_t::stderr_pipe);
    EXPECT_TRUE(contains(err, "Error: open: " + std::string(std::strerror(c.err))) && contains(err, state_path()))
        << err;
    EXPECT_TRUE(children_of(hubd.pid()).empty());

    EXPECT_EQ(node_at(state_path()), before);
    EXPECT_EQ(read_state(target), std::vector<saved_t>{saved(login)});
}

// For "directory" the log must show the text of EISDIR while the exit status is
// EC_UNEXPECTED_ERROR. "symlink" has the same status, so only the errno text in the log tells the
// two apart.
INSTANTIATE_TEST_SUITE_P(nodes, master_state_node_test,
                         ::testing::Values(node_case_t{"fifo", make_fifo, EINVAL, nv::EC_INVALID_ARGUMENT},
                                           node_case_t{"directory", make_dir, EISDIR, nv::EC_UNEXPECTED_ERROR},
                                           node_case_t{"device", make_device, EINVAL, nv::EC_INVALID_ARGUMENT},
                                           node_case_t{"symlink", make_symlink, ELOOP, nv::EC_UNEXPECTED_ERROR}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(master_state_test, state_path_taken_by_a_fifo_later_is_neither_replaced_nor_removed)
{
    auto hubd = start();
    login_t one = login_t::new_namespace();
    const pid_t first = open_session(*hubd, one.pid()).session();
    ASSERT_NE(first, 0);
    // The file is swapped while the master runs, after its first successful save, so the check
    // made at startup cannot help: each later save and removal has to look again.
    ASSERT_EQ(::unlink(state_path().c_str()), 0);
    ASSERT_EQ(::mkfifo(state_path().c_str(), 0600), 0);
    const auto fifo = node_at(state_path());

    // Recording a second login fails; it gets no session process.
    login_t two = login_t::new_namespace();
    const opened_t opened = open_session(*hubd, two.pid());
    EXPECT_TRUE(opened.response.put_env());
    ASSERT_TRUE(opened.response.has_error());
    EXPECT_EQ(opened.response.error().code(), nv::EC_INVALID_ARGUMENT);
    EXPECT_TRUE(contains(opened.response.error().what(), state_path())) << opened.response.error().what();
    EXPECT_FALSE(opened.report);

    // Forgetting both logins would remove the file: not the FIFO.
    hubd->send(close_request(two.pid()));
    EXPECT_TRUE(hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE).has_error());
    hubd->send(close_request(one.pid()));
    const auto closed = hubd->expect(Session2HubdMessage::CLOSE_SESSION_RESPONSE);
    ASSERT_TRUE(closed.has_error());
    EXPECT_EQ(closed.error().code(), nv::EC_INVALID_ARGUMENT);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(closed.error().what().rfind("remove: ", 0), 0u) << closed.error().what();

    EXPECT_EQ(node_at(state_path()), fifo);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"state"});
    // The failed close leaves the first session running: a session process is not ended while its
    // login cannot be taken off the record.
    EXPECT_EQ(children_of(hubd->pid()), std::vector<pid_t>{first});
    EXPECT_TRUE(hubd->running());
}

TEST_F(master_state_test, first_configuration_removes_what_earlier_saves_left_behind)
{
    struct name_case_t {
        const char* name;
        enum { file, other_user, directory, link } kind;
        bool removed;
    };
    // A leftover is removed only if its name is the state file's name, ".tmp." and exactly six
    // letters or digits, and it is a regular file of the master's own user. "AbC12" is one short,
    // "AbC1234" one too long, and "AbC12-" has the right length but a hyphen. The last three names
    // fit, but owner or type does not.
    const name_case_t cases[] = {
        {"state.tmp.AbC123", name_case_t::file, true},       {"state.tmp.zz09ZZ", name_case_t::file, true},
        {"state.tmp.AbC12", name_case_t::file, false},       {"state.tmp.AbC1234", name_case_t::file, false},
        {"state.tmp.AbC12-", name_case_t::file, false},      {"state.AbC123", name_case_t::file, false},
        {"other.tmp.AbC123", name_case_t::file, false},      {"state.tmp.Usr123", name_case_t::other_user, false},
        {"state.tmp.Dir123", name_case_t::directory, false}, {"state.tmp.Lnk123", name_case_t::link, false},
    };
    const std::string target = dir.file("target");
    write_file(target, "kept");
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        switch (c.kind) {
        case name_case_t::file: write_file(path, "left"); break;
        case name_case_t::other_user:
            write_file(path, "theirs");
            // Giving a file away needs root. The ids matter only in that they differ from the
            // master's own.
            ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
            break;
        case name_case_t::directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
        case name_case_t::link: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); break;
        }
    }

    auto hubd = start();
    settle(*hubd);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node_at(dir.file(c.name)).has_value(), !c.removed);
    }
    // The link stayed, and its target was neither emptied nor rewritten through it.
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_TRUE(hubd->running());
}

TEST_F(master_state_test, master_killed_during_the_restore_loses_no_saved_login)
{
    // Dozens of live logins, each in a mount namespace of its own.
    constexpr size_t count = 24;
    // Both lists run in step: entries[i] describes logins[i], and the file holds the entries in
    // the same order.
    std::vector<login_t> logins;
    std::vector<saved_t> entries;
    for (size_t i = 0; i < count; ++i) {
        logins.push_back(login_t::new_namespace());
        entries.push_back(saved(logins.back()));
    }
    write_file(state_path(), state_bytes(entries));

    // Killed with SIGKILL right after the configuration (k = 0), after the
    // k-th saved login was found, and once all are restored (k = count + 1).
    for (size_t k = 0; k <= count + 1; ++k) {
        // With 24 logins, k runs from 0 to 25, so 26 masters are started and killed. The file is
        // not written anew between passes: each master starts from what the one before left, and a
        // lost entry would stay lost.
        SCOPED_TRACE("kill point " + std::to_string(k));
        {
            hubd_t hubd;
            hubd.configure(1, config());
            if (k >= 1 && k <= count) {
                // The space after the pid keeps 123 from matching a line about 1234.
                const std::string found = "Found saved session: pid: " + std::to_string(entries[k - 1].first) + " ";
                ASSERT_TRUE(hubd.wait_log(source_t::stderr_pipe, found)) << hubd.log(source_t::stderr_pipe);
            } else if (k == count + 1) {
                // The sessions may come back over several reports. The condition itself reads the
                // next one, so the body is empty, and the loop ends with the first that lists all
                // 24.
                while (next_info_sessions(hubd).size() < count) {
                }
                settle(hubd);
            }
            hubd.signal(SIGKILL);
            const auto end = hubd.wait_exit();
            ASSERT_TRUE(end);
            // Makes sure that the kill ended the master, and not an exit of its own before the
            // signal arrived.
            EXPECT_FALSE(end->exited);
            EXPECT_EQ(end->signal, SIGKILL);
        }
        // The list is compared whole and in order. A failure stops the test, since the next pass
        // would start from a damaged file.
        ASSERT_EQ(read_state(state_path()), entries);
    }
    // A save cut short by a kill left nothing that the next start kept.
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"state"});
}

TEST_F(master_state_test, unwritable_state_file_fails_the_open_without_a_session)
{
    // Its directory does not exist: reading finds nothing, writing fails.
    const std::string unwritable = dir.file("none/state");
    hubd_t hubd;
    hubd.configure(1, make_config(unwritable, nv::LOG_LEVEL_DEBUG, stderr_log()));
    hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);
    settle(hubd);
    // A state file that does not exist is no error at startup, unlike a node of the wrong type.
    // The trouble shows only when the first login has to be saved.
    ASSERT_TRUE(hubd.running()) << hubd.log(source_t::stderr_pipe);

    login_t login = login_t::new_namespace();
    const opened_t opened = open_session(hubd, login.pid());
    EXPECT_TRUE(opened.response.put_env());
    ASSERT_TRUE(opened.response.has_error());
    EXPECT_EQ(opened.response.error().code(), nv::EC_NO_SUCH_ENTRY);
    EXPECT_TRUE(contains(opened.response.error().what(), unwritable)) << opened.response.error().what();
    EXPECT_FALSE(opened.report);
    // Saving comes before the session process is started, so a failed save leaves no process to
    // clean up.
    EXPECT_TRUE(children_of(hubd.pid()).empty());
    EXPECT_TRUE(hubd.running());
}

// A state file that cannot be written through (here a full file system)
// fails the OPEN: the login is on disk before its session process exists,
// or neither is.
TEST_F(master_state_test, state_file_that_cannot_be_saved_fails_the_open_without_a_session)
{
    // A file system of one page, filled, private to this test.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // A new mount namespace may still share mount events with the old one. Without this step the
    // tmpfs below could appear outside the test. Processes started later inherit the namespace,
    // which is how the master gets to see the full file system.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::string full = dir.file("full");
    ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k,mode=0700"), 0) << std::strerror(errno);
    // Unmounts on every way out, including a failed ASSERT, which returns early. The master and
    // the login are declared later and so are destroyed first; detaching works even if something
    // still uses the mount.
    struct unmount_t {
        std::string path;
        ~unmount_t() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{full};
    {
        const int fd = ::open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'x');
        // With 4096-byte pages, the first write takes the single page and the second fails with
        // -1, which ends the loop.
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        ::close(fd);
    }

    const std::string path = full + "/state";
    hubd_t hubd;
    hubd.configure(1, surroundings.with_public_socket(make_config(path, nv::LOG_LEVEL_DEBUG, stderr_log())));
    hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);

    login_t login = login_t::new_namespace();
    const opened_t opened = open_session(hubd, login.pid());
    EXPECT_TRUE(opened.response.put_env());
    ASSERT_TRUE(opened.response.has_error()) << hubd.log(source_t::stderr_pipe);
    EXPECT_FALSE(opened.report);
    EXPECT_TRUE(children_of(hubd.pid()).empty());
    // The failed save leaves no half-written file under the real name, which a later start would
    // otherwise find.
    EXPECT_FALSE(file_exists(path));
    EXPECT_TRUE(hubd.running());
}

} // namespace
