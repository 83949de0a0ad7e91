// The master's report written straight from the sessions' records: byte for
// byte the MY_INFO_NOTIFICATION built from copies of them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generic_appinfo.pb.h"
#include "hubd_session_ipc.pb.h"
#include "sn_info_report.h"

namespace {

// Builds one sample record for the test. With a `path_size` of 0 the generic extension is left out
// altogether, not added empty, so APP_SIFTER gives a record without it, while 70000 gives one
// dominated by its path.
nv::AppInfo record(nv::Application app, int32_t pid, size_t path_size)
{
    nv::AppInfo info;
    info.set_app(app);
    info.set_pid(pid);
    info.set_config_revision(3);
    if (path_size) {
        auto* generic = info.MutableExtension(nv::generic_info);
        generic->set_exe_path(std::string(path_size, 'p'));
        generic->set_uid(1000);
    }
    return info;
}

TEST(InfoReport, IsTheMessageBuiltFromCopiesByteForByte)
{
    // Records kept as the master keeps them: each its own object.
    std::vector<nv::AppInfo> records{record(nv::APP_SIFTER, 10, 0), record(nv::APP_LINUX_FACE, 11, 100),
                                     record(nv::APP_CONSOLE_TOOL, 12, 70000), record(nv::APP_PROBER, 13, 200)};
    // The returned size is dropped on purpose: protobuf's ByteSizeLong() also stores the sizes it
    // computed inside the message, so the records reach frame() with their cached sizes filled.
    for (const auto& entry : records)
        entry.ByteSizeLong();
    const std::string label = "user:0:0x0:0x0";
    const std::string no_label;
    const auto& r = records;
    struct row_t {
        const char* name;
        unsigned revision;
        std::vector<sn_info_report_t::session_t> sessions;
    };
    // The values vary the length of the varints: revision 7 takes one byte, 300 two and 1u << 30
    // five, while the 70000-byte path needs a three-byte length.
    const std::vector<row_t> rows{
        {"no session", 0, {}},
        {"a session without records", 7, {{1234, nullptr, {}}}},
        {"sessions with records, a large one among them, and a label",
         300,
         {{1234, &label, {&r[0], &r[1]}}, {99999, &no_label, {&r[2]}}, {5, &label, {}}}},
        {"a record in two sessions, a revision of several bytes", 1u << 30, {{1, nullptr, {&r[3], &r[0], &r[3]}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nv::Session2HubdMessage message;
        message.set_tag(nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
        message.set_config_revision(row.revision);
        auto& info = *message.mutable_info();
        for (const auto& session : row.sessions) {
            auto* fork = info.add_fork();
            fork->set_pid(session.pid);
            for (const nv::AppInfo* entry : session.records)
                *fork->add_appinfo() = *entry;
            // A null label and an empty one both leave the field unset. Setting it to an empty
            // string would still write its tag and a zero length, and the bytes would differ.
            if (session.security_context && !session.security_context->empty())
                fork->set_security_context(*session.security_context);
        }
        const std::string expected = message.SerializeAsString();
        const auto frame = sn_info_report_t::frame(row.revision, row.sessions);
        // The body follows a four-byte length, which the comparison skips. A wrong size ends the
        // test before the bytes are compared.
        ASSERT_EQ(frame->body_size(), expected.size());
        EXPECT_EQ(std::string(frame->data() + sizeof(uint32_t), frame->body_size()), expected);
    }
}

} // namespace
