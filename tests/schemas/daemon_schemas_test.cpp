// The daemon's own records: the master-session link messages and the
// process-state file.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <functional>
#include <memory>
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

std::string unhex(const std::string& text)
{
    std::string bytes;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    EXPECT_LT(high, 0) << "odd number of hex digits in " << text;
    return bytes;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (!text.empty())
            text.push_back(' ');
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

using build_fn = std::function<void(pb::Message&)>;
using check_fn = std::function<void(const pb::Message&)>;

template <class T> build_fn build(std::function<void(T&)> f)
{
    return [f](pb::Message& m) { f(dynamic_cast<T&>(m)); };
}

template <class T> check_fn check(std::function<void(const T&)> f)
{
    return [f](const pb::Message& m) { f(dynamic_cast<const T&>(m)); };
}

struct wire_case {
    const char* name;
    const pb::Message* prototype;
    const char* bytes; // hex
    build_fn make;     // empty: the bytes are only parsed
    bool initialized;  // whether a strict parse succeeds
    check_fn verify;   // may be empty
};

std::vector<wire_case> wire_cases()
{
    return {
        {"state: no entries is an empty file",
         &sn::State::default_instance(),
         "",
         build<sn::State>([](sn::State&) {}),
         true,
         {}},
        {"state: one entry",
         &sn::State::default_instance(),
         "0A 05 08 D2 09 10 63",
         build<sn::State>([](sn::State& m) {
             auto* p = m.add_process_id();
             p->set_pid(1234);
             p->set_starttime(99);
         }),
         true,
         {}},
        {"state: entry without starttime",
         &sn::State::default_instance(),
         "0A 05 08 D2 09 10 63 0A 03 08 D2 09",
         build<sn::State>([](sn::State& m) {
             auto* p = m.add_process_id();
             p->set_pid(1234);
             p->set_starttime(99);
             m.add_process_id()->set_pid(1234);
         }),
         false,
         {}},
        {"process id: without pid", &sn::ProcessId::default_instance(), "10 63", {}, false, {}},
        {"master message: no member", &sn::MasterMessage::default_instance(), "",
         build<sn::MasterMessage>([](sn::MasterMessage&) {}), true,
         check<sn::MasterMessage>(
             [](const sn::MasterMessage& m) { EXPECT_EQ(m.kind_case(), sn::MasterMessage::KIND_NOT_SET); })},
        {"master message: configuration", &sn::MasterMessage::default_instance(), "0A 05 D2 3E 02 2F 73",
         build<sn::MasterMessage>([](sn::MasterMessage& m) { m.mutable_config()->set_state_path("/s"); }), true,
         check<sn::MasterMessage>([](const sn::MasterMessage& m) {
             EXPECT_EQ(m.kind_case(), sn::MasterMessage::kConfig);
             EXPECT_EQ(m.config().state_path(), "/s");
         })},
        {"master message: configuration whose actual_log lacks type",
         &sn::MasterMessage::default_instance(),
         "0A 03 C2 3E 00",
         build<sn::MasterMessage>([](sn::MasterMessage& m) { m.mutable_config()->mutable_actual_log(); }),
         false,
         {}},
        {"fork message: no member",
         &sn::ForkMessage::default_instance(),
         "",
         {},
         true,
         check<sn::ForkMessage>(
             [](const sn::ForkMessage& m) { EXPECT_EQ(m.kind_case(), sn::ForkMessage::KIND_NOT_SET); })},
        {"fork message: empty application list", &sn::ForkMessage::default_instance(), "12 00",
         build<sn::ForkMessage>([](sn::ForkMessage& m) { m.mutable_appinfo(); }), true,
         check<sn::ForkMessage>([](const sn::ForkMessage& m) {
             EXPECT_EQ(m.kind_case(), sn::ForkMessage::kAppinfo);
             EXPECT_EQ(m.appinfo().appinfo_size(), 0);
         })},
        {"fork message: application list",
         &sn::ForkMessage::default_instance(),
         "12 0A 0A 08 C0 3E C9 01 C8 3E D2 09",
         build<sn::ForkMessage>([](sn::ForkMessage& m) {
             auto* info = m.mutable_appinfo()->add_appinfo();
             info->set_app(nv::APP_LINUX_GLINT);
             info->set_pid(1234);
         }),
         true,
         {}},
        {"fork message: application record without pid",
         &sn::ForkMessage::default_instance(),
         "12 06 0A 04 C0 3E C9 01",
         build<sn::ForkMessage>(
             [](sn::ForkMessage& m) { m.mutable_appinfo()->add_appinfo()->set_app(nv::APP_LINUX_GLINT); }),
         false,
         {}},
        {"fork message: threat", &sn::ForkMessage::default_instance(), "0A 02 10 07",
         build<sn::ForkMessage>([](sn::ForkMessage& m) { m.mutable_threat()->set_detection_time(7); }), true,
         check<sn::ForkMessage>([](const sn::ForkMessage& m) { EXPECT_EQ(m.kind_case(), sn::ForkMessage::kThreat); })},
        {"fork message: threat without detection time",
         &sn::ForkMessage::default_instance(),
         "0A 00",
         build<sn::ForkMessage>([](sn::ForkMessage& m) { m.mutable_threat(); }),
         false,
         {}},
    };
}

TEST(DaemonSchemaWire, ByteExamplesEncodeParseAndRewrite)
{
    for (const wire_case& c : wire_cases()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = unhex(c.bytes);

        if (c.make) {
            std::unique_ptr<pb::Message> built(c.prototype->New());
            c.make(*built);
            EXPECT_EQ(built->IsInitialized(), c.initialized);
            EXPECT_EQ(hex(built->SerializePartialAsString()), hex(bytes));
        }

        std::unique_ptr<pb::Message> strict(c.prototype->New());
        {
            const pb::LogSilencer quiet; // refused parses are expected here
            EXPECT_EQ(strict->ParseFromString(bytes), c.initialized);
        }

        std::unique_ptr<pb::Message> parsed(c.prototype->New());
        ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
        if (c.verify)
            c.verify(*parsed);
        EXPECT_EQ(hex(parsed->SerializePartialAsString()), hex(bytes));
    }
}

TEST(DaemonSchemaShape, LinkMessagesHoldOneMemberOfKind)
{
    struct row {
        const pb::Descriptor* message;
        std::vector<std::string> members;
    };
    const row rows[] = {
        {sn::MasterMessage::descriptor(), {"config"}},
        {sn::ForkMessage::descriptor(), {"threat", "appinfo"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message->full_name());
        ASSERT_EQ(r.message->oneof_decl_count(), 1);
        const pb::OneofDescriptor* kind = r.message->oneof_decl(0);
        EXPECT_EQ(kind->name(), "kind");
        ASSERT_EQ(kind->field_count(), static_cast<int>(r.members.size()));
        for (int i = 0; i < kind->field_count(); ++i) {
            EXPECT_EQ(kind->field(i)->name(), r.members[static_cast<std::size_t>(i)]);
            EXPECT_EQ(kind->field(i)->number(), i + 1);
        }
        EXPECT_EQ(r.message->field_count(), kind->field_count());
    }
}

TEST(DaemonSchemaShape, FilesRegisterInPackageSn)
{
    for (const char* name : {"sn_fork_ipc.proto", "sn_state.proto"}) {
        SCOPED_TRACE(name);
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
