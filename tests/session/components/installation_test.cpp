// The installation watch over real files: each case a sequence of file
// changes, each followed by an update and what it must report.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cf_log.h"
#include "nv_test_capture_log.h"
#include "nv_test_files.h"
#include "sn_installation.h"

namespace {

using nv_test::scratch_dir_t;

// The text in the file is of no account here: the cases turn on whether a path leads to a file and
// on what identifies that file.
void make_file(const std::string& path) { nv_test::write_file(path, "#!/bin/sh\n"); }

// Made beside the old link and renamed over it, as a package upgrade does:
// the new link never shares the old one's inode.
void relink(const std::string& target, const std::string& link)
{
    // A leftover from an earlier call has to go first, because symlink() fails with EEXIST when
    // the name is taken.
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
}

// Changes the file's status-change time by a whole second or more, as a
// rewrite in place or new permissions would.
void touch_ctime(const std::string& path)
{
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Each chmod() moves the change time, and the alternating mode makes each one a real change.
    // The loop ends once the whole second differs: started at 10.30 s, it returns after about 14
    // rounds of 50 ms. Sixty rounds allow at least 3 s before the failure below.
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::chmod(path.c_str(), (i % 2) ? 0755 : 0750), 0);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec)
            return;
    }
    FAIL() << "the change time never moved";
}

// One change and the two answers expected after the update that follows it. The answers are
// independent: a file still missing is changed false with not_installed true.
struct step_t {
    std::function<void(const scratch_dir_t&)> change; // before the update; may be empty
    std::string path;                                 // relative to the scratch directory; "" stays ""
    bool changed;
    bool not_installed;
};

struct installation_case_t {
    const char* name;
    std::vector<step_t> steps;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name for the parameter
// instead of its raw bytes.
void PrintTo(const installation_case_t& c, std::ostream* out) { *out << c.name; }

// Returns the change rather than making it, since the scratch directory exists only once the test
// runs. The pointer is captured, not the text, so the name must outlive the table, as a string
// literal does.
const auto create = [](const char* name) { return [name](const scratch_dir_t& d) { make_file(d.file(name)); }; };

const installation_case_t installation_cases[] = {
    {"first update of a missing executable reports a change", {{nullptr, "sifter", true, true}}},
    {"an unchanged file is unchanged",
     {{create("sifter"), "sifter", true, false}, {nullptr, "sifter", false, false}, {nullptr, "sifter", false, false}}},
    {"a file replaced by another inode",
     {{create("sifter"), "sifter", true, false},
      {[](const scratch_dir_t& d) {
           // The new file is written while the old one still exists, so the two cannot share an
           // inode. Removing the old one first could let its number be used again.
           make_file(d.file("sifter.new"));
           ::rename(d.file("sifter.new").c_str(), d.file("sifter").c_str());
       },
       "sifter", true, false},
      {nullptr, "sifter", false, false}}},
    {"a file whose change time moved",
     {{create("sifter"), "sifter", true, false},
      {[](const scratch_dir_t& d) { touch_ctime(d.file("sifter")); }, "sifter", true, false}}},
    {"a symbolic link pointed at another file",
     {{[](const scratch_dir_t& d) {
           // Both targets exist before the first update, so the second step changes nothing but
           // where the link leads.
           make_file(d.file("a"));
           make_file(d.file("b"));
           relink(d.file("a"), d.file("link"));
       },
       "link", true, false},
      {[](const scratch_dir_t& d) { relink(d.file("b"), d.file("link")); }, "link", true, false},
      {nullptr, "link", false, false}}},
    {"a symbolic link made anew to the same target",
     {{[](const scratch_dir_t& d) {
           // The target keeps its inode and change time across both steps, so only the link's own
           // identity can tell the second update that something changed.
           make_file(d.file("a"));
           relink(d.file("a"), d.file("link"));
       },
       "link", true, false},
      {[](const scratch_dir_t& d) { relink(d.file("a"), d.file("link")); }, "link", true, false}}},
    {"another path text for the very same file",
     {{create("sifter"), "sifter", true, false}, {nullptr, "./sifter", true, false}}},
    {"a symbolic link whose target is missing",
     {{[](const scratch_dir_t& d) { relink(d.file("gone"), d.file("link")); }, "link", true, true},
      {nullptr, "link", false, true}}},
    {"an executable that goes away, then comes back",
     {{create("sifter"), "sifter", true, false},
      {[](const scratch_dir_t& d) { ::unlink(d.file("sifter").c_str()); }, "sifter", true, true},
      {nullptr, "sifter", false, true},
      {create("sifter"), "sifter", true, false}}},
    {"an empty path",
     {{nullptr, "", true, true}, {nullptr, "", false, true}, {create("sifter"), "sifter", true, false},
      {nullptr, "", true, true}}},
};

class installation_test : public ::testing::TestWithParam<installation_case_t> {};

// One sn_installation_t lives through all steps of a case, so each answer is relative to the
// update before it. For the executable that goes away, changed and not_installed run true/false,
// true/true, false/true, true/false.
TEST_P(installation_test, reports_changes_and_missing_executables)
{
    const installation_case_t& c = GetParam();
    scratch_dir_t dir;
    sn_installation_t installation;
    // Before the first update both answers are false, even for a component never looked up.
    EXPECT_FALSE(installation.changed(nv::APP_SIFTER));
    EXPECT_FALSE(installation.not_installed(nv::APP_SIFTER));
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const step_t& step = c.steps[i];
        if (step.change)
            step.change(dir);
        // An empty path is passed on as it is, since joining it to the scratch directory would no
        // longer test an empty path.
        installation.update(nv::APP_SIFTER, step.path.empty() ? std::string() : dir.file(step.path));
        EXPECT_EQ(installation.changed(nv::APP_SIFTER), step.changed);
        EXPECT_EQ(installation.not_installed(nv::APP_SIFTER), step.not_installed);
        // The other components are untouched.
        EXPECT_FALSE(installation.changed(nv::APP_PROBER));
        EXPECT_FALSE(installation.not_installed(nv::APP_PROBER));
    }
}

INSTANTIATE_TEST_SUITE_P(rows, installation_test, ::testing::ValuesIn(installation_cases));

// Only later updates are logged, at Debug; a failed lookup too, with the
// quoted path.
TEST(installation_log_test, later_updates_and_failed_lookups_are_logged_at_debug)
{
    const auto log = std::make_shared<capture_log_t>();
    cf_log_threshold = cf_debug;
    cf_set_log(log);
    // Records held back before the target was installed come before it.
    cf_log(cf_debug, "start of the test");
    scratch_dir_t dir;
    make_file(dir.file("prober"));
    // The link exists but its target is never created, so lstat() on it succeeds and stat() fails.
    relink(dir.file("gone"), dir.file("glint"));
    sn_installation_t installation;
    // This first update of the Prober leaves no line; the second gives the "unchanged" one.
    installation.update(nv::APP_PROBER, dir.file("prober"));
    installation.update(nv::APP_PROBER, dir.file("prober"));
    // A first update still logs its failed lookup, though no verdict. The repeat logs the same
    // failure and then "unchanged", as a target that stays missing is no change.
    installation.update(nv::APP_LINUX_GLINT, dir.file("glint"));
    installation.update(nv::APP_LINUX_GLINT, dir.file("glint"));
    // Nothing at all is at this path, so the failure comes from lstat instead, and the different
    // path makes the verdict "changed".
    installation.update(nv::APP_LINUX_GLINT, dir.file("missing"));
    const std::vector<std::string> expected{
        "write 0 sn_installation_t: Prober unchanged",
        "write 0 stat: No such file or directory: \"" + dir.file("glint") + "\"",
        "write 0 stat: No such file or directory: \"" + dir.file("glint") + "\"",
        "write 0 sn_installation_t: LinuxGlint unchanged",
        "write 0 lstat: No such file or directory: \"" + dir.file("missing") + "\"",
        "write 0 sn_installation_t: LinuxGlint changed",
    };
    std::vector<std::string> calls = log->calls();
    // Drops everything up to and including the marker line, so that records held back from before
    // this test cannot upset the exact comparison.
    calls.erase(calls.begin(), std::find(calls.begin(), calls.end(), "write 0 start of the test") + 1);
    EXPECT_EQ(calls, expected);
}

} // namespace
