// A session process is a fork of the master and shares every page with it
// until one of the two writes there. What the master writes after a fork in
// memory that all its sessions share (a field in every session's record, a
// table it regrows) leaves the new session process the only owner of the
// page it had: a session process forked with many sessions open would own
// more than one forked with one open, a page or so for each session.

#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "master_test_support.h"

using namespace master_test;

namespace {

constexpr uint64_t page_kb = 4;

class master_memory_test : public master_fixture_t {
protected:
    // Until the session process of `login` serves ".public", its start done.
    bool wait_public(hubd_t& hubd, const login_t& login)
    {
        const std::string path = work_dir_of(surroundings.temp_dir(), login.pid()) + "/run/.public";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct stat st {};
        while (::stat(path.c_str(), &st) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            hubd.pump(std::chrono::milliseconds(20));
        }
        return true;
    }

    // A new login's session process: its private memory once it has
    // started and the master has done what follows a fork (KiB, Private_Clean
    // and Private_Dirty of smaps_rollup).
    uint64_t new_session_private_kb(hubd_t& hubd)
    {
        logins.push_back(login_t::new_namespace());
        const pid_t session = open_session(hubd, logins.back().pid()).session();
        EXPECT_NE(session, 0);
        EXPECT_TRUE(wait_public(hubd, logins.back()));
        hubd.pump(std::chrono::seconds(1));
        return memory_of(session).private_kb;
    }

    std::vector<login_t> logins;
};

TEST_F(master_memory_test, a_new_session_owns_no_more_with_hundreds_open_than_with_one)
{
    constexpr size_t open_count = 200;
    hubd_t hubd;
    hubd.configure(1, config(nv::LOG_LEVEL_NOTICE));
    hubd.expect(Session2HubdMessage::MY_INFO_NOTIFICATION);

    // The master's first fork is followed by work the master does once
    // (symbols bound, its first handle and buffers): the first session
    // process owns more than the next, and is not the measure.
    new_session_private_kb(hubd);
    const uint64_t alone_kb = new_session_private_kb(hubd);
    ASSERT_GT(alone_kb, 0u);

    // All at once, as HubD passes on a burst of logins.
    const size_t first = logins.size();
    for (size_t i = 0; i < open_count; ++i)
        logins.push_back(login_t::new_namespace());
    for (size_t i = first; i < logins.size(); ++i)
        ASSERT_TRUE(hubd.send(open_request(logins[i].pid())));
    for (size_t i = first; i < logins.size(); ++i) {
        const auto answer = hubd.expect(Session2HubdMessage::OPEN_SESSION_RESPONSE, std::chrono::seconds(120));
        ASSERT_FALSE(answer.has_error()) << answer.error().what();
    }
    for (size_t i = first; i < logins.size(); ++i)
        ASSERT_TRUE(wait_public(hubd, logins[i]));

    const uint64_t among_kb = new_session_private_kb(hubd);
    // The report to HubD that follows every fork names each session, some
    // tens of bytes apiece; a page for every second session is far above
    // that and far below a page for each.
    const uint64_t allowed_kb = open_count / 2 * page_kb;
    EXPECT_LE(among_kb, alone_kb + allowed_kb)
        << "private memory of a new session process: " << alone_kb << " KiB with one open, " << among_kb << " KiB with "
        << open_count + 2 << " open";
    EXPECT_TRUE(hubd.running());
}

} // namespace
