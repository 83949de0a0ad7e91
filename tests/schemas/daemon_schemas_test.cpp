// The daemon's own records: the master-session link messages and the
// process-state file.

#include "wire_rows.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "application.pb.h"
#include "log.pb.h"
#include "session_config.pb.h"
#include "sn_fork_ipc.pb.h"
#include "sn_state.pb.h"
#include "threat.pb.h"

namespace {

namespace pb = google::protobuf;
using namespace nv_test;

// Builds the table anew at each call. A row holds a label, a prototype, the expected bytes in hex,
// a builder for the same content, a flag and a check on the parsed message. The flag is false in
// the rows whose record lacks a required field at some depth and true in the others. An empty {}
// leaves the builder or the check out.
std::vector<WireCase> wire_cases()
{
    return {
        {"state: no entries is an empty file",
         &sn::State::default_instance(),
         "",
         Make<sn::State>([](sn::State&) {}),
         true,
         {}},
        {"state: one entry",
         &sn::State::default_instance(),
         "0A 05 08 D2 09 10 63",
         Make<sn::State>([](sn::State& m) {
             // 0A 05 opens field 1 with a length of 5. Inside it, 08 D2 09 is pid 1234 (0x52 + 9 *
             // 128) and 10 63 is starttime 99.
             auto* p = m.add_process_id();
             p->set_pid(1234);
             p->set_starttime(99);
         }),
         true,
         {}},
        {"state: entry without starttime",
         &sn::State::default_instance(),
         "0A 05 08 D2 09 10 63 0A 03 08 D2 09",
         Make<sn::State>([](sn::State& m) {
             auto* p = m.add_process_id();
             p->set_pid(1234);
             p->set_starttime(99);
             // The second entry has a pid but no starttime, so its record shrinks to 0A 03 08 D2
             // 09. One incomplete entry makes the whole State incomplete, even though the first
             // entry has both fields.
             m.add_process_id()->set_pid(1234);
         }),
         false,
         {}},
        {"process id: without pid", &sn::ProcessId::default_instance(), "10 63", {}, false, {}},
        {"master message: no member", &sn::MasterMessage::default_instance(), "",
         Make<sn::MasterMessage>([](sn::MasterMessage&) {}), true,
         Check<sn::MasterMessage>(
             [](const sn::MasterMessage& m) { EXPECT_EQ(m.kind_case(), sn::MasterMessage::KIND_NOT_SET); })},
        {"master message: configuration", &sn::MasterMessage::default_instance(), "0A 05 D2 3E 02 2F 73",
         Make<sn::MasterMessage>([](sn::MasterMessage& m) { m.mutable_config()->set_state_path("/s"); }), true,
         Check<sn::MasterMessage>([](const sn::MasterMessage& m) {
             // D2 3E is the key 8018, that is field 1002 with wire type 2, followed by the two
             // bytes of the path. Touching the nested field through mutable_config() is enough to
             // select this member of the oneof.
             EXPECT_EQ(m.kind_case(), sn::MasterMessage::kConfig);
             EXPECT_EQ(m.config().state_path(), "/s");
         })},
        {"master message: configuration whose actual_log lacks type",
         &sn::MasterMessage::default_instance(),
         "0A 03 C2 3E 00",
         Make<sn::MasterMessage>([](sn::MasterMessage& m) { m.mutable_config()->mutable_actual_log(); }),
         false,
         {}},
        {"fork message: no member",
         &sn::ForkMessage::default_instance(),
         "",
         {},
         true,
         Check<sn::ForkMessage>(
             [](const sn::ForkMessage& m) { EXPECT_EQ(m.kind_case(), sn::ForkMessage::KIND_NOT_SET); })},
        {"fork message: empty application list", &sn::ForkMessage::default_instance(), "12 00",
         Make<sn::ForkMessage>([](sn::ForkMessage& m) { m.mutable_appinfo(); }), true,
         Check<sn::ForkMessage>([](const sn::ForkMessage& m) {
             // 12 00 says that field 2 is present with length zero. The kind is therefore kAppinfo
             // and not KIND_NOT_SET, which keeps an empty list distinct from no list.
             EXPECT_EQ(m.kind_case(), sn::ForkMessage::kAppinfo);
             EXPECT_EQ(m.appinfo().appinfo_size(), 0);
         })},
        {"fork message: application list",
         &sn::ForkMessage::default_instance(),
         "12 0A 0A 08 C0 3E C9 01 C8 3E D2 09",
         Make<sn::ForkMessage>([](sn::ForkMessage& m) {
             // The lengths add up from the inside: C0 3E C9 01 is app 201 in field 1000 and C8 3E
             // D2 09 is pid 1234 in field 1001, 8 bytes together. The entry's own key and length
             // make it the 10 (0A) that follows 12.
             auto* info = m.mutable_appinfo()->add_appinfo();
             info->set_app(nv::APP_LINUX_GLINT);
             info->set_pid(1234);
         }),
         true,
         {}},
        {"fork message: application record without pid",
         &sn::ForkMessage::default_instance(),
         "12 06 0A 04 C0 3E C9 01",
         Make<sn::ForkMessage>(
             [](sn::ForkMessage& m) { m.mutable_appinfo()->add_appinfo()->set_app(nv::APP_LINUX_GLINT); }),
         false,
         {}},
        {"fork message: threat", &sn::ForkMessage::default_instance(), "0A 02 10 07",
         Make<sn::ForkMessage>([](sn::ForkMessage& m) { m.mutable_threat()->set_detection_time(7); }), true,
         Check<sn::ForkMessage>([](const sn::ForkMessage& m) { EXPECT_EQ(m.kind_case(), sn::ForkMessage::kThreat); })},
        {"fork message: threat without detection time",
         &sn::ForkMessage::default_instance(),
         "0A 00",
         Make<sn::ForkMessage>([](sn::ForkMessage& m) { m.mutable_threat(); }),
         false,
         {}},
    };
}

TEST(DaemonSchemaWire, ByteExamplesEncodeParseAndRewrite) { RunWireCases(wire_cases()); }

TEST(DaemonSchemaShape, LinkMessagesHoldOneMemberOfKind)
{
    struct row {
        const pb::Descriptor* message;
        std::vector<std::string> members;
    };
    const row rows[] = {
        {sn::MasterMessage::descriptor(), {"config", "appinfo_request"}},
        {sn::ForkMessage::descriptor(), {"threat", "appinfo"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message->full_name());
        // Asserted, not just expected, because oneof_decl(0) on the next line needs a valid index.
        ASSERT_EQ(r.message->oneof_decl_count(), 1);
        const pb::OneofDescriptor* kind = r.message->oneof_decl(0);
        EXPECT_EQ(kind->name(), "kind");
        // Guards the indexing of r.members in the loop below.
        ASSERT_EQ(kind->field_count(), static_cast<int>(r.members.size()));
        for (int i = 0; i < kind->field_count(); ++i) {
            EXPECT_EQ(kind->field(i)->name(), r.members[static_cast<std::size_t>(i)]);
            // Members are numbered from 1 in declaration order, which yields the keys 0A and 12
            // seen in the byte examples.
            EXPECT_EQ(kind->field(i)->number(), i + 1);
        }
        // Equal counts show that no field stands outside the oneof, so a link message carries at
        // most one member.
        EXPECT_EQ(r.message->field_count(), kind->field_count());
    }
}

TEST(DaemonSchemaShape, FilesRegisterInPackageSn)
{
    for (const char* name : {"sn_fork_ipc.proto", "sn_state.proto"}) {
        SCOPED_TRACE(name);
        // The generated pool knows a file by the name it was compiled under, so compiling with
        // another import root would make this lookup return null.
        const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), "sn");
    }
    const pb::FileDescriptor* ipc = sn::ForkMessage::descriptor()->file();
    ASSERT_EQ(ipc->dependency_count(), 3);
    EXPECT_EQ(ipc->dependency(0)->name(), "application.proto");
    EXPECT_EQ(ipc->dependency(1)->name(), "session_config.proto");
    EXPECT_EQ(ipc->dependency(2)->name(), "threat.proto");
    EXPECT_EQ(sn::State::descriptor()->file()->dependency_count(), 0);
}

} // namespace
