// Session processes under the stand-in PARSEC library: the label of the
// login, taken by the master at the fork and switched to by the session
// process, with its capability set, only when its own integrity level is 0.

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "master_test_support.h"
#include "standin_parsec.h"

using namespace master_test;

namespace {

const std::string login_label = "2:0:0x3:0x0";
const std::string default_label = "0:0:0x0:0x0";
const std::string caps = "0x4100:0x4100:0x100";

class master_parsec_test : public master_fixture_t {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir(parsec_dir().c_str(), 0755), 0); }

    std::string parsec_dir() const { return dir.file("parsec"); }

    options_t parsec_options(const std::string& fail = {}) const
    {
        options_t options;
        options.env["LD_LIBRARY_PATH"] = PARSEC_STANDIN_DIR;
        options.env[standin_parsec_dir_env] = parsec_dir();
        if (!fail.empty())
            options.env[standin_parsec_fail_env] = fail;
        return options;
    }

    void store_label(pid_t pid, const std::string& label) const
    {
        write_file(parsec_dir() + "/pid-" + std::to_string(pid), label);
    }

    // The calls `pid` made, among `names`, as "<function> <arguments> -> <result>".
    std::vector<std::string> calls(pid_t pid, const std::vector<std::string>& names) const
    {
        std::vector<std::string> found;
        std::ifstream in(parsec_dir() + "/" + standin_parsec_calls);
        const std::string prefix = "pid=" + std::to_string(pid) + " ";
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) != 0)
                continue;
            const std::string call = line.substr(prefix.size());
            const std::string name = call.substr(0, call.find(' '));
            if (std::find(names.begin(), names.end(), name) != names.end())
                found.push_back(call);
        }
        return found;
    }

    // Waits, reading the daemon's output meanwhile, until `pid` has made a
    // call that starts with `call`.
    bool wait_call(hubd_t& hubd, pid_t pid, const std::string& call) const
    {
        const std::string name = call.substr(0, call.find(' '));
        for (int i = 0; i < 200; ++i) {
            for (const auto& made : calls(pid, {name})) {
                if (made.rfind(call, 0) == 0)
                    return true;
            }
            hubd.pump(milliseconds(50));
        }
        return false;
    }

    const std::vector<std::string> switch_calls{"pdp_get_pid", "parsec_capset", "pdp_set_pid"};
};

TEST_F(master_parsec_test, session_process_switches_to_the_logins_label)
{
    login_t login = login_t::new_namespace();
    store_label(login.pid(), login_label);
    auto hubd = start(parsec_options());

    const opened_t opened = open_session(*hubd, login.pid());
    EXPECT_TRUE(opened.response.put_env());
    EXPECT_FALSE(opened.response.has_error());
    const pid_t session = opened.session();
    ASSERT_NE(session, 0);
    EXPECT_EQ(opened.report->info().fork(0).security_context(), login_label);

    ASSERT_TRUE(wait_call(*hubd, session, "pdp_set_pid")) << hubd->log(source_t::stderr_pipe);
    // Its own label first, then the capabilities, then the session's label.
    EXPECT_EQ(calls(session, switch_calls),
              (std::vector<std::string>{"pdp_get_pid 0 -> " + default_label, "parsec_capset 0 " + caps + " -> 0",
                                        "pdp_set_pid 0 " + login_label + " -> 0"}));
    EXPECT_EQ(read_file(parsec_dir() + "/pid-" + std::to_string(session)), login_label);
    // The master only reads the login's label; its own stays as it is.
    EXPECT_EQ(calls(hubd->pid(), switch_calls),
              std::vector<std::string>{"pdp_get_pid " + std::to_string(login.pid()) + " -> " + login_label});
    EXPECT_FALSE(file_exists(parsec_dir() + "/pid-" + std::to_string(hubd->pid())));

    settle(*hubd);
    EXPECT_FALSE(process_gone(session));
    EXPECT_TRUE(hubd->running());
}

TEST_F(master_parsec_test, session_process_with_an_integrity_level_keeps_its_label)
{
    const std::string own = "1:2:0x0:0x0";
    login_t login = login_t::new_namespace();
    store_label(login.pid(), login_label);
    auto hubd = start(parsec_options());
    // A session process starts with the master's label.
    store_label(hubd->pid(), own);

    const opened_t opened = open_session(*hubd, login.pid());
    const pid_t session = opened.session();
    ASSERT_NE(session, 0);
    EXPECT_EQ(opened.report->info().fork(0).security_context(), login_label);
    // Once its own label is released, the decision has been made.
    ASSERT_TRUE(wait_call(*hubd, session, "pdpl_put " + own)) << hubd->log(source_t::stderr_pipe);
    EXPECT_EQ(calls(session, switch_calls), std::vector<std::string>{"pdp_get_pid 0 -> " + own});
    EXPECT_EQ(read_file(parsec_dir() + "/pid-" + std::to_string(session)), own);
    settle(*hubd);
    EXPECT_FALSE(process_gone(session));
}

TEST_F(master_parsec_test, login_label_that_cannot_be_read_fails_the_open)
{
    login_t login = login_t::new_namespace();
    // The master's first label read is the login's.
    auto hubd = start(parsec_options("pdp_get_pid@1:EACCES"));
    const opened_t opened = open_session(*hubd, login.pid());
    EXPECT_TRUE(opened.response.put_env());
    ASSERT_TRUE(opened.response.has_error());
    EXPECT_EQ(opened.response.error().code(), nv::EC_PERMISSION_DENIED);
    EXPECT_TRUE(contains(opened.response.error().what(), "pdp_get_pid")) << opened.response.error().what();
    EXPECT_FALSE(opened.report);
    EXPECT_TRUE(children_of(hubd->pid()).empty());
    EXPECT_TRUE(hubd->running());
}

// A session process that cannot take its label ends; the OPEN has been
// answered already, and the master goes on.
TEST_F(master_parsec_test, failed_switch_ends_the_session_process)
{
    for (const char* fail : {"parsec_capset:EPERM", "pdp_set_pid:EACCES"}) {
        SCOPED_TRACE(fail);
        login_t login = login_t::new_namespace();
        store_label(login.pid(), login_label);
        auto hubd = start(parsec_options(fail));
        const opened_t opened = open_session(*hubd, login.pid());
        EXPECT_TRUE(opened.response.put_env());
        EXPECT_FALSE(opened.response.has_error());
        const pid_t session = opened.session();
        ASSERT_NE(session, 0);

        EXPECT_EQ(next_info_sessions(*hubd), std::vector<pid_t>{});
        const std::string function = std::string(fail).substr(0, std::string(fail).find(':'));
        const std::string err = hubd->log(source_t::stderr_pipe);
        EXPECT_TRUE(contains(err, "F-" + std::to_string(session) + ": Error: " + function + ": ")) << err;
        EXPECT_TRUE(contains(err, "Session-" + std::to_string(session) + ": Exited with status 24\n")) << err;
        EXPECT_TRUE(process_gone(session));
        EXPECT_TRUE(hubd->running());
    }
}

} // namespace
