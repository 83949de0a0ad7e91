// The message pairs of HubD's protocols and of the Prober's client socket.
// Peers outside this repository (HubD, the components, the PAM module's
// hand-written encoder) speak these bytes, so the tests pin wire bytes, tag
// value sets and declared defaults rather than generated-code behaviour.

#include <annotation.pb.h>
#include <hubd_admin_ipc.pb.h>
#include <hubd_linux_glint_ipc.pb.h>
#include <hubd_prb_ipc.pb.h>
#include <hubd_public_ipc.pb.h>
#include <hubd_session_ipc.pb.h>
#include <hubd_sf_ipc.pb.h>
#include <prb_client_ipc.pb.h>

#include "wire_rows.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace nv_test;
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;

// ---------------------------------------------------------------------------
// Reference vectors of the PAM session module. It encodes its requests to
// HubD's admin socket and scans the OPEN_SESSION_RESPONSE by hand, without
// generated code, so these bytes are what both sides must agree on. Frames are
// given for a little-endian host (the length prefix is in host byte order).

struct PamRequestVector {
    // Goes into SCOPED_TRACE, so that a failure inside the loop names its row.
    const char* name;
    nv::Admin2HubdMessage::MessageTag tag;
    // Tells a request without a pid from one whose pid is 0. The second must still write the
    // field, as "open 0" shows with its closing 98 08 00.
    bool has_pid;
    std::uint32_t pid;
    // The serialized message in hex, without the length prefix.
    const char* body;
    // The same body behind its four-byte length. The length counts the body alone: 07 00 00 00
    // stands before seven bytes.
    const char* frame;
};

// A key is the field number times 8 plus the wire type, written as a varint with the low seven
// bits first. So 08 is field 1, 96 01 is tag 150 (0x16 + 128), and 98 08 is 1048, which is field
// 131 as a varint. The pids sit on the edges of that encoding: 127 is the last value in one byte,
// 128 needs two (80 01), and 4294967295 needs five (FF FF FF FF 0F), which brings the body to 3 +
// 2 + 5 = 10 bytes and the prefix to 0A.
const PamRequestVector kPamRequests[] = {
    {"open 1234", nv::Admin2HubdMessage::OPEN_SESSION_REQUEST, true, 1234, "08 96 01 98 08 D2 09",
     "07 00 00 00 08 96 01 98 08 D2 09"},
    {"open 127", nv::Admin2HubdMessage::OPEN_SESSION_REQUEST, true, 127, "08 96 01 98 08 7F",
     "06 00 00 00 08 96 01 98 08 7F"},
    {"open 128", nv::Admin2HubdMessage::OPEN_SESSION_REQUEST, true, 128, "08 96 01 98 08 80 01",
     "07 00 00 00 08 96 01 98 08 80 01"},
    {"open 0", nv::Admin2HubdMessage::OPEN_SESSION_REQUEST, true, 0, "08 96 01 98 08 00",
     "06 00 00 00 08 96 01 98 08 00"},
    {"open 4294967295", nv::Admin2HubdMessage::OPEN_SESSION_REQUEST, true, 4294967295U, "08 96 01 98 08 FF FF FF FF 0F",
     "0A 00 00 00 08 96 01 98 08 FF FF FF FF 0F"},
    {"close 1234", nv::Admin2HubdMessage::CLOSE_SESSION_REQUEST, true, 1234, "08 97 01 98 08 D2 09",
     "07 00 00 00 08 97 01 98 08 D2 09"},
    {"close 128", nv::Admin2HubdMessage::CLOSE_SESSION_REQUEST, true, 128, "08 97 01 98 08 80 01",
     "07 00 00 00 08 97 01 98 08 80 01"},
    {"cleanup", nv::Admin2HubdMessage::CLEANUP_SESSIONS_REQUEST, false, 0, "08 98 01", "03 00 00 00 08 98 01"},
};

// One answer body with two expected readings, since the module's scan and the generated parser can
// disagree on the same bytes.
struct PamAnswerVector {
    const char* name;
    const char* body;
    // The module's reading as a number, 1 or 0. Rows without a usable field 150 expect 0, the same
    // as an explicit false.
    int pam_put_env;
    // Presence is kept apart from the value: "put_env false" has the field and "no field 150"
    // lacks it, yet both read false.
    bool generated_has_put_env;
    bool generated_put_env;
};

// The number 150 occurs twice here in different roles: 08 96 01 is the tag value 150, while B0 09
// is the key 1200, that is field 150 as a varint. B2 09 is 1202, the same field with wire type 2,
// which the generated class does not take as a bool. C2 0C is field 200, an error record whose 08
// 7D is code 125; it stands beside put_env without changing it.
const PamAnswerVector kPamAnswers[] = {
    {"put_env true", "08 96 01 B0 09 01", 1, true, true},
    {"put_env false", "08 96 01 B0 09 00", 0, true, false},
    {"no field 150", "08 96 01", 0, false, false},
    {"put_env with error", "08 96 01 B0 09 01 C2 0C 02 08 7D", 1, true, true},
    {"field 150 length-delimited", "08 96 01 B2 09 01 01", 0, false, false},
    {"field 150 twice", "08 96 01 B0 09 01 B0 09 00", 1, true, false},
};

// Returns the default instance, a static object owned by the generated code, so rows may hold the
// pointer without freeing it. It serves as a prototype: tests call New() on it to get a message of
// the right type.
template <typename T> const Message* Proto() { return &T::default_instance(); }

// ---------------------------------------------------------------------------
// Complete messages: accessors -> exact bytes -> strict parse -> same bytes.

TEST(IpcWire, MessagesEncodeToTheirExactBytesAndBack)
{
    // The rows cover complete messages, so the tag is set in each envelope and sub-records are
    // either complete or have no required field. Expected bytes run in field number order,
    // whatever the order of the setter calls. Error records appear as a key, the length 02 and 08
    // followed by the code.
    RunEncodeRows({
        // Admin protocol.
        {"admin OPEN_SESSION_RESPONSE put_env true", Make<nv::Hubd2AdminMessage>([](auto& m) {
             // 08 96 01 is tag 150 and B0 09 01 is field 150 with the value true, the same bytes
             // as the "put_env true" vector of the PAM answers.
             m.set_tag(nv::Hubd2AdminMessage::OPEN_SESSION_RESPONSE);
             m.set_put_env(true);
         }),
         "08 96 01 B0 09 01"},
        {"admin SET_LEXMAP_RESPONSE refused (tag 43)", Make<nv::Hubd2AdminMessage>([](auto& m) {
             // 2B is tag 43. C2 0C 02 opens the two-byte error in field 200, and 08 18 is code 24.
             // The public protocol answers the same request with another tag number, so the two
             // rows guard against mixing them up.
             m.set_tag(nv::Hubd2AdminMessage::SET_LEXMAP_RESPONSE);
             m.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
         }),
         "08 2B C2 0C 02 08 18"},
        {"admin ROLLBACK_UPDATE_RESPONSE refused", Make<nv::Hubd2AdminMessage>([](auto& m) {
             // 5A is tag 90; the error bytes are those of the refused lexmap answer, because the
             // record sits in field 200 here too.
             m.set_tag(nv::Hubd2AdminMessage::ROLLBACK_UPDATE_RESPONSE);
             m.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
         }),
         "08 5A C2 0C 02 08 18"},
        {"admin GET_LEXMAP_RESPONSE carrying only the tag",
         Make<nv::Hubd2AdminMessage>([](auto& m) { m.set_tag(nv::Hubd2AdminMessage::GET_LEXMAP_RESPONSE); }), "08 28"},
        {"admin RELOAD_REQUEST with two components, unpacked", Make<nv::Admin2HubdMessage>([](auto& m) {
             // C8 01 is tag 200. The key E0 08 (field 140, varint) is repeated before each of the
             // values 2 and 3; a packed encoding would write one key and a length.
             m.set_tag(nv::Admin2HubdMessage::RELOAD_REQUEST);
             m.add_component(nv::APP_SIFTER);
             m.add_component(nv::APP_PROBER);
         }),
         "08 C8 01 E0 08 02 E0 08 03"},
        // Public protocol.
        {"public SET_LEXMAP_RESPONSE refused (tag 41)", Make<nv::Hubd2PublicMessage>([](auto& m) {
             // 29 is tag 41. In this direction 43 is taken by LEXMAP_NOTIFICATION, whereas the
             // admin answer uses 43 for SET_LEXMAP_RESPONSE.
             m.set_tag(nv::Hubd2PublicMessage::SET_LEXMAP_RESPONSE);
             m.mutable_error()->set_code(nv::EC_PERMISSION_DENIED);
         }),
         "08 29 C2 0C 02 08 18"},
        {"public SET_LEXMAP_REQUEST with an empty tree", Make<nv::Public2HubdMessage>([](auto& m) {
             m.set_tag(nv::Public2HubdMessage::SET_LEXMAP_REQUEST);
             // Calling the mutable accessor creates the sub-record even though nothing is set in
             // it. It is written as DA 02 00, field 43 with length zero, and would be missing from
             // the wire without this call.
             m.mutable_lexmap();
         }),
         "08 2B DA 02 00"},
        {"public CONNECT_TO_CX_REQUEST with token", Make<nv::Public2HubdMessage>([](auto& m) {
             m.set_tag(nv::Public2HubdMessage::CONNECT_TO_CX_REQUEST);
             // 82 05 00 is field 80 with an empty record. The token follows under field 200 (C2 0C
             // 01 74), the number that carries the error in the opposite direction.
             m.mutable_cx_data();
             m.set_token("t");
         }),
         "08 50 82 05 00 C2 0C 01 74"},
        {"public SUBSCRIBE_TO_CONFIG for the session", Make<nv::Public2HubdMessage>([](auto& m) {
             m.set_tag(nv::Public2HubdMessage::SUBSCRIBE_TO_CONFIG);
             // A0 01 is the key 160, field 20 as a varint, and CE 01 is the value 206 (0x4E +
             // 128).
             m.set_app(nv::APP_LINUX_SESSION);
         }),
         "08 16 A0 01 CE 01"},
        {"public GET_PRB_REQUEST", Make<nv::Public2HubdMessage>([](auto& m) {
             m.set_tag(nv::Public2HubdMessage::GET_PRB_REQUEST);
             // 10 is field 2 and E8 07 is 1000 (0x68 + 7 * 128).
             m.set_uid(1000);
         }),
         "08 02 10 E8 07"},
        {"public GET_PRB_RESPONSE", Make<nv::Hubd2PublicMessage>([](auto& m) {
             m.set_tag(nv::Hubd2PublicMessage::GET_PRB_RESPONSE);
             // The path takes field 2 here, so the uid moves to field 3 (18 E8 07). Request and
             // answer do not share a layout although their tag number is 2 in both.
             m.set_socket_path("/s");
             m.set_uid(1000);
         }),
         "08 02 12 02 2F 73 18 E8 07"},
        {"public GET_SYSTEM_HASH_RESPONSE", Make<nv::Hubd2PublicMessage>([](auto& m) {
             m.set_tag(nv::Hubd2PublicMessage::GET_SYSTEM_HASH_RESPONSE);
             // 71 is tag 113, and 82 07 is the key 898, field 112 with wire type 2.
             m.set_system_hash("h");
         }),
         "08 71 82 07 01 68"},
        // Session protocol.
        {"session OPEN_SESSION_REQUEST pid 0", Make<nv::Hubd2SessionMessage>([](auto& m) {
             m.set_tag(nv::Hubd2SessionMessage::OPEN_SESSION_REQUEST);
             // Zero is set on purpose: in these messages a field that was set is written even when
             // it holds its default, here as 40 00.
             m.set_pid(0);
         }),
         "08 08 40 00"},
        {"session OPEN_SESSION_RESPONSE put_env false", Make<nv::Session2HubdMessage>([](auto& m) {
             m.set_tag(nv::Session2HubdMessage::OPEN_SESSION_RESPONSE);
             // These are the same four bytes as in the request above. Field 8 is the pid in one
             // direction and put_env in the other, so a frame can be read only by knowing which
             // side sent it.
             m.set_put_env(false);
         }),
         "08 08 40 00"},
        {"session CLOSE_SESSION_RESPONSE failed", Make<nv::Session2HubdMessage>([](auto& m) {
             m.set_tag(nv::Session2HubdMessage::CLOSE_SESSION_RESPONSE);
             // A2 06 is field 100, the place of the error in this protocol, and 08 7D is code 125.
             m.mutable_error()->set_code(nv::EC_UNEXPECTED_ERROR);
         }),
         "08 09 A2 06 02 08 7D"},
        {"session MY_INFO_NOTIFICATION before the first configuration", Make<nv::Session2HubdMessage>([](auto& m) {
             m.set_tag(nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
             // Revision 0 and the empty info both travel, as 10 00 and 1A 00. A receiver can thus
             // tell a reported revision 0 from a missing one.
             m.set_config_revision(0);
             m.mutable_info();
         }),
         "08 02 10 00 1A 00"},
        // Prober protocol.
        {"prb CREATE_SOCKET_RESPONSE", Make<nv::Prb2HubdMessage>([](auto& m) {
             m.set_tag(nv::Prb2HubdMessage::CREATE_SOCKET_RESPONSE);
             // 32 is field 6 for the socket path and 38 is field 7 for the uid.
             m.set_client_socket("/s");
             m.set_uid(1000);
         }),
         "08 05 32 02 2F 73 38 E8 07"},
        {"prb CREATE_SOCKET_REQUEST", Make<nv::Hubd2PrbMessage>([](auto& m) {
             m.set_tag(nv::Hubd2PrbMessage::CREATE_SOCKET_REQUEST);
             // The uid stands in field 4 (20 E8 07) in this direction, against field 7 in the
             // answer.
             m.set_uid(1000);
         }),
         "08 02 20 E8 07"},
        {"prb GET_SF_RESPONSE", Make<nv::Hubd2PrbMessage>([](auto& m) {
             m.set_tag(nv::Hubd2PrbMessage::GET_SF_RESPONSE);
             // The path is field 5 (2A 02 2F 73) and the app is field 10 with the value 2 (50 02).
             m.set_socket_path("/s");
             m.set_app(nv::APP_SIFTER);
         }),
         "08 03 2A 02 2F 73 50 02"},
        // Sifter protocol.
        {"sf MY_INFO_NOTIFICATION with an empty info", Make<nv::SF2HubdMessage>([](auto& m) {
             m.set_tag(nv::SF2HubdMessage::MY_INFO_NOTIFICATION);
             // Unlike the session's notification, which puts info in field 3, this one has it in
             // field 4 (22 00).
             m.set_config_revision(0);
             m.mutable_info();
         }),
         "08 02 10 00 22 00"},
        {"sf GET_CONFIG_RESPONSE", Make<nv::Hubd2SFMessage>([](auto& m) {
             m.set_tag(nv::Hubd2SFMessage::GET_CONFIG_RESPONSE);
             m.set_config_revision(3);
             // An empty config record is complete as it stands, so 22 00 passes the strict parse.
             m.mutable_config();
         }),
         "08 01 10 03 22 00"},
        // LinuxGlint protocol.
        {"glint GET_PRB_REQUEST uid 0", Make<nv::LinuxGlint2HubdMessage>([](auto& m) {
             m.set_tag(nv::LinuxGlint2HubdMessage::GET_PRB_REQUEST);
             // 28 00 is field 5 with the value 0; uid 0 is a real value and must not be dropped as
             // if it were unset.
             m.set_uid(0);
         }),
         "08 03 28 00"},
        {"glint GET_PRB_RESPONSE, Prober not installed", Make<nv::Hubd2LinuxGlintMessage>([](auto& m) {
             m.set_tag(nv::Hubd2LinuxGlintMessage::GET_PRB_RESPONSE);
             // The answer repeats the uid, in field 6 (30 E8 07), next to the error in field 100
             // with code 10, so a refusal still says which user it concerns.
             m.set_uid(1000);
             m.mutable_error()->set_code(nv::EC_NOT_INSTALLED);
         }),
         "08 03 30 E8 07 A2 06 02 08 0A"},
        // Prober client protocol.
        {"prc SUBSCRIBE_TO_THREATS",
         Make<prc::ClientMessage>([](auto& m) { m.set_tag(prc::ClientMessage::SUBSCRIBE_TO_THREATS); }), "08 0A"},
        {"prc HANDLE_UPDATE_QENTRY_RESPONSE to serial 7", Make<prc::ClientMessage>([](auto& m) {
             m.set_tag(prc::ClientMessage::HANDLE_UPDATE_QENTRY_RESPONSE);
             // 47 is tag 71, and 10 07 puts the serial in field 2.
             m.set_serial(7);
         }),
         "08 47 10 07"},
        {"prc REGISTER_HANDLERS_REQUEST", Make<prc::ClientMessage>([](auto& m) {
             m.set_tag(prc::ClientMessage::REGISTER_HANDLERS_REQUEST);
             // Repeated calls to mutable_handlers() return the same sub-record, so the three flags
             // gather in one field 60 (E2 03) of six bytes: 10 01, 50 01 and 58 01.
             m.mutable_handlers()->set_quarantine(true);
             m.mutable_handlers()->set_discovery(true);
             m.mutable_handlers()->set_update_qentry(true);
         }),
         "08 3C E2 03 06 10 01 50 01 58 01"},
        {"prc Handlers of the daemon", Make<prc::Handlers>([](auto& m) {
             // These are the six bytes of the registration row above without the envelope, which
             // pins the sub-record by itself.
             m.set_quarantine(true);
             m.set_discovery(true);
             m.set_update_qentry(true);
         }),
         "10 01 50 01 58 01"},
        {"prc Handlers with cure explicitly false", Make<prc::Handlers>([](auto& m) { m.set_cure(false); }), "08 00"},
        {"prc Handlers with every flag", Make<prc::Handlers>([](auto& m) {
             m.set_cure(true);
             m.set_quarantine(true);
             // The trailing underscore comes from the C++ generator, because delete is a keyword.
             // The schema name stays "delete", which is what the defaults table looks up.
             m.set_delete_(true);
             // The numbering has gaps: 38 is field 7, while the two flags after it are fields 10
             // (50) and 11 (58).
             m.set_restore_qentry(true);
             m.set_discovery(true);
             m.set_update_qentry(true);
         }),
         "08 01 10 01 18 01 38 01 50 01 58 01"},
        {"prc HANDLE_DISCOVERY_RESPONSE to serial 0, nothing found", Make<prc::ClientMessage>([](auto& m) {
             m.set_tag(prc::ClientMessage::HANDLE_DISCOVERY_RESPONSE);
             // Serial 0 is written as 10 00. The lack of a qpath entry is what stands for "nothing
             // found"; a repeated field without elements leaves no bytes.
             m.set_serial(0);
         }),
         "08 46 10 00"},
        {"prc HANDLE_DISCOVERY_RESPONSE with one directory", Make<prc::ClientMessage>([](auto& m) {
             m.set_tag(prc::ClientMessage::HANDLE_DISCOVERY_RESPONSE);
             m.set_serial(3);
             // C2 01 is the key 194, field 24 with wire type 2, then the length 4 and the path.
             m.add_qpath("/q/a");
         }),
         "08 46 10 03 C2 01 04 2F 71 2F 61"},
        {"prc THREATS_SUBSCRIBED", Make<prc::ServerMessage>([](auto& m) {
             m.set_tag(prc::ServerMessage::THREATS_SUBSCRIBED);
             // The setters run in the opposite order to the wire: history_id is field 13 (68 05)
             // and comes out before dbpath in field 15 (7A 02 2F 64).
             m.set_dbpath("/d");
             m.set_history_id(5);
         }),
         "08 08 68 05 7A 02 2F 64"},
        {"prc THREATS_ALARM", Make<prc::ServerMessage>([](auto& m) {
             m.set_tag(prc::ServerMessage::THREATS_ALARM);
             // Here the error sits in field 100 (A2 06), and 08 06 is code 6.
             m.mutable_error()->set_code(nv::EC_LINK_DISCONNECTED);
         }),
         "08 09 A2 06 02 08 06"},
        {"prc allow and deny, unpacked", Make<prc::ServerMessage>([](auto& m) {
             m.set_tag(prc::ServerMessage::START_SCAN_RESPONSE);
             m.add_allow(1);
             // 300 takes two varint bytes, AC 02 (0x2C + 2 * 128). Both allow elements bear the
             // key A0 01 (field 20); deny follows under A8 01 (field 21).
             m.add_allow(300);
             m.add_deny(5);
         }),
         "08 01 A0 01 01 A0 01 AC 02 A8 01 05"},
    });
}

// Reading the value alone cannot tell the two states apart; has_cure() and the bytes can. The
// absent record serializes to nothing and the cleared one to 08 00.
TEST(IpcWire, CureFalseAndCureAbsentBothReadFalseButDifferOnTheWire)
{
    prc::Handlers absent;
    prc::Handlers cleared;
    cleared.set_cure(false);
    EXPECT_FALSE(absent.cure());
    EXPECT_FALSE(cleared.cure());
    EXPECT_FALSE(absent.has_cure());
    EXPECT_TRUE(cleared.has_cure());
    EXPECT_NE(absent.SerializeAsString(), cleared.SerializeAsString());
}

// Repeated scalars are written one key per element; a peer that packs them is
// still understood.
TEST(IpcWire, PackedRepeatedFieldsAreAcceptedAndWrittenBackUnpacked)
{
    struct Row {
        const char* name;
        const Message* proto;
        // One length-delimited key holds the elements: in A2 01 03 01 AC 02 the three bytes after
        // the length are the values 1 and 300.
        const char* packed;
        // The same content with one key per element. It is both a second input and the expected
        // output for the packed one.
        const char* unpacked;
    };
    const Row rows[] = {
        {"admin component", Proto<nv::Admin2HubdMessage>(), "08 C8 01 E2 08 02 02 03", "08 C8 01 E0 08 02 E0 08 03"},
        {"prc allow", Proto<prc::ServerMessage>(), "08 01 A2 01 03 01 AC 02", "08 01 A0 01 01 A0 01 AC 02"},
        {"prc deny", Proto<prc::ServerMessage>(), "08 01 AA 01 01 05", "08 01 A8 01 05"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // New() hands over ownership, hence the unique_ptr. Two separate objects are needed to
        // compare the results of both parses.
        std::unique_ptr<Message> from_packed(row.proto->New());
        std::unique_ptr<Message> from_unpacked(row.proto->New());
        ASSERT_TRUE(from_packed->ParseFromString(Bytes(row.packed)));
        ASSERT_TRUE(from_unpacked->ParseFromString(Bytes(row.unpacked)));
        // Comparing the messages first shows that the packed input was understood; comparing the
        // bytes afterwards shows the form in which it is written back.
        EXPECT_TRUE(MessageDifferencer::Equals(*from_packed, *from_unpacked));
        EXPECT_EQ(Hex(from_packed->SerializeAsString()), Normalized(row.unpacked));
    }
    // The second half checks the schema itself, so that the three fields stay unpacked by
    // declaration and not just in these samples.
    for (const auto* field : {nv::Admin2HubdMessage::descriptor()->FindFieldByName("component"),
                              prc::ServerMessage::descriptor()->FindFieldByName("allow"),
                              prc::ServerMessage::descriptor()->FindFieldByName("deny")}) {
        ASSERT_NE(field, nullptr);
        EXPECT_FALSE(field->is_packed()) << field->full_name();
        // is_packed() would also be false with an explicit packed = false. This line requires that
        // the option is not written at all.
        EXPECT_FALSE(field->options().has_packed()) << field->full_name();
    }
}

// ---------------------------------------------------------------------------
// The PAM module's vectors, read and written by the generated classes.

TEST(PamAdminVectors, RequestsEncodeToTheModuleBytes)
{
    for (const auto& v : kPamRequests) {
        SCOPED_TRACE(v.name);
        nv::Admin2HubdMessage m;
        m.set_tag(v.tag);
        // Setting pid for the cleanup row would add 98 08 00 and spoil the expected 08 98 01, so
        // the setter is skipped and not called with 0.
        if (v.has_pid)
            m.set_pid(v.pid);
        const std::string body = m.SerializeAsString();
        EXPECT_EQ(Hex(body), Normalized(v.body));

        // Fixed at 32 bits so that the prefix is four bytes whatever the width of size_t.
        const auto length = static_cast<std::uint32_t>(body.size());
        char prefix[sizeof length];
        // memcpy copies the number in the byte order of the host, as the frame format demands. A
        // length of 7 gives 07 00 00 00 on a little-endian machine.
        std::memcpy(prefix, &length, sizeof length);
        const std::string frame = std::string(prefix, sizeof prefix) + body;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The frames in the table are little-endian, so the comparison is compiled in for such
        // hosts alone.
        EXPECT_EQ(Hex(frame), Normalized(v.frame));
#endif
        // This checks the table against itself on any host: behind the four prefix bytes, the
        // frame column must repeat the body column.
        EXPECT_EQ(Bytes(v.frame).substr(4), Bytes(v.body));

        nv::Admin2HubdMessage parsed;
        ASSERT_TRUE(parsed.ParseFromString(Bytes(v.body)));
        EXPECT_EQ(parsed.tag(), v.tag);
        // For the cleanup row this shows that no pid appears out of nowhere; pid() then reads 0,
        // which is why that row holds 0.
        EXPECT_EQ(parsed.has_pid(), v.has_pid);
        EXPECT_EQ(parsed.pid(), v.pid);
    }
}

// Runs the answer vectors through the generated class and compares its result with both columns of
// expectations, with one row exempt from the second comparison.
TEST(PamAdminVectors, AnswersDecodeWithTheGeneratedClass)
{
    for (const auto& v : kPamAnswers) {
        SCOPED_TRACE(v.name);
        nv::Hubd2AdminMessage m;
        // The row with the wrong wire type must pass here as well: field 150 is optional, and
        // bytes that do not fit it do not make the message malformed.
        ASSERT_TRUE(m.ParseFromString(Bytes(v.body)));
        EXPECT_EQ(m.tag(), nv::Hubd2AdminMessage::OPEN_SESSION_RESPONSE);
        // For "field 150 twice" presence is true and the value false, because a later occurrence
        // of a singular field replaces the earlier one.
        EXPECT_EQ(m.has_put_env(), v.generated_has_put_env);
        EXPECT_EQ(m.put_env(), v.generated_put_env);
        // The module stops at the first field 150; the generated parser keeps the
        // last. Only a malformed answer with two of them tells the difference.
        if (std::string(v.name) != "field 150 twice") {
            // An absent put_env reads false and so maps to 0, which is also the module's reading
            // for "no field 150" and for the length-delimited one.
            EXPECT_EQ(m.put_env() ? 1 : 0, v.pam_put_env);
        }
    }
}

// B2 09 01 01 is field 150 as a one-byte string. The parser does not convert it to a bool; it sets
// the field aside, and the message stays valid because the tag is there.
TEST(PamAdminVectors, AFieldOf150WithTheWrongWireTypeIsKeptAsUnknown)
{
    nv::Hubd2AdminMessage m;
    ASSERT_TRUE(m.ParseFromString(Bytes("08 96 01 B2 09 01 01")));
    EXPECT_FALSE(m.has_put_env());
    const auto& unknown = m.GetReflection()->GetUnknownFields(m);
    // Asserted because field(0) below needs an entry to exist.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 150);
    // The unknown field is written back as it came, after the known tag, so a relay through this
    // class loses nothing.
    EXPECT_EQ(Hex(m.SerializeAsString()), Normalized("08 96 01 B2 09 01 01"));
}

// ---------------------------------------------------------------------------
// Frames that must not parse strictly: a tag outside its enumeration, a
// missing tag, or a missing required field at any depth. Each still parses
// partially and writes back the same bytes, the rejected value included.

TEST(IpcWire, IncompleteOrUnknownTaggedFramesFailTheStrictParse)
{
    // Each row has one defect. An empty frame or one with fields but no tag lacks the required
    // field 1. A tag number that the enumeration does not contain is set aside as unknown, which
    // leaves field 1 unset and the message just as incomplete. The sub-record rows have a valid
    // tag and fail deeper: in 08 01 10 00 1A 02 12 00 the config holds an empty record in field 2,
    // whose own required field is missing. The same number can be good in one direction and bad in
    // the other: 41 is a tag from hub to public but not back.
    RunIncompleteRows({
        // Missing tag.
        {"session to hub, empty", Proto<nv::Session2HubdMessage>(), ""},
        {"hub to session, empty", Proto<nv::Hubd2SessionMessage>(), ""},
        {"public to hub, empty", Proto<nv::Public2HubdMessage>(), ""},
        {"hub to public, empty", Proto<nv::Hubd2PublicMessage>(), ""},
        {"admin to hub, only a pid", Proto<nv::Admin2HubdMessage>(), "98 08 D2 09"},
        {"hub to admin, only put_env", Proto<nv::Hubd2AdminMessage>(), "B0 09 01"},
        {"prb to hub, empty", Proto<nv::Prb2HubdMessage>(), ""},
        {"hub to prb, empty", Proto<nv::Hubd2PrbMessage>(), ""},
        {"sf to hub, empty", Proto<nv::SF2HubdMessage>(), ""},
        {"hub to sf, empty", Proto<nv::Hubd2SFMessage>(), ""},
        {"glint to hub, only a uid", Proto<nv::LinuxGlint2HubdMessage>(), "28 05"},
        {"hub to glint, empty", Proto<nv::Hubd2LinuxGlintMessage>(), ""},
        {"prc client, only a serial", Proto<prc::ClientMessage>(), "10 07"},
        {"prc server, empty", Proto<prc::ServerMessage>(), ""},
        // Tag outside the enumeration.
        {"hub to session, tag 2", Proto<nv::Hubd2SessionMessage>(), "08 02"},
        {"session to hub, tag 5", Proto<nv::Session2HubdMessage>(), "08 05"},
        {"public to hub, tag 41", Proto<nv::Public2HubdMessage>(), "08 29"},
        {"hub to public, tag 42", Proto<nv::Hubd2PublicMessage>(), "08 2A"},
        {"hub to public, tag 71", Proto<nv::Hubd2PublicMessage>(), "08 47"},
        {"admin to hub, tag 1", Proto<nv::Admin2HubdMessage>(), "08 01"},
        {"hub to admin, tag 41", Proto<nv::Hubd2AdminMessage>(), "08 29"},
        {"prb to hub, tag 3", Proto<nv::Prb2HubdMessage>(), "08 03"},
        {"hub to prb, tag 9", Proto<nv::Hubd2PrbMessage>(), "08 09"},
        {"sf to hub, tag 4", Proto<nv::SF2HubdMessage>(), "08 04"},
        {"hub to sf, tag 2", Proto<nv::Hubd2SFMessage>(), "08 02"},
        {"glint to hub, tag 4", Proto<nv::LinuxGlint2HubdMessage>(), "08 04"},
        {"hub to glint, tag 2", Proto<nv::Hubd2LinuxGlintMessage>(), "08 02"},
        {"prc client, tag 6", Proto<prc::ClientMessage>(), "08 06"},
        {"prc server, tag 5", Proto<prc::ServerMessage>(), "08 05"},
        // Incomplete sub-records.
        {"session GET_CONFIG_RESPONSE whose log lacks its type", Proto<nv::Hubd2SessionMessage>(),
         "08 01 10 00 1A 02 12 00"},
        {"session CLOSE_SESSION_RESPONSE with an error without code", Proto<nv::Session2HubdMessage>(),
         "08 09 A2 06 00"},
        {"public MY_APPINFO_NOTIFICATION whose appinfo lacks pid", Proto<nv::Public2HubdMessage>(),
         "08 47 CA 04 04 C0 3E C8 01"},
        {"admin SET_LEXMAP_REQUEST with an option without key", Proto<nv::Admin2HubdMessage>(), "08 2B DA 02 02 0A 00"},
        {"admin LOG_NOTIFICATION with an empty log message", Proto<nv::Hubd2AdminMessage>(), "08 8C 01 E2 08 00"},
        {"prb MY_STAT_NOTIFICATION without counters", Proto<nv::Prb2HubdMessage>(), "08 04 22 00"},
        {"sf MY_STAT_NOTIFICATION whose stat lacks nclients", Proto<nv::SF2HubdMessage>(), "08 03 2A 00"},
        {"glint control without suspended", Proto<nv::Hubd2LinuxGlintMessage>(), "08 01 A2 01 02 08 03"},
        {"prc HANDLE_QUARANTINE_REQUEST with an empty entry", Proto<prc::ServerMessage>(), "08 3E 10 01 EA 03 00"},
        {"prc ScanInfo with state 5", Proto<prc::ServerMessage>(), "08 03 22 04 08 01 10 05"},
        {"prc ScanInfo with a report without scanreport", Proto<prc::ServerMessage>(), "08 03 22 06 08 01 10 01 32 00"},
        {"prc DirEntry with type 5", Proto<prc::ServerMessage>(), "08 04 2A 05 0A 01 61 10 05"},
        {"prc DirEntry without name", Proto<prc::ServerMessage>(), "08 04 2A 02 10 01"},
        {"prc QEntryId without chunk_id", Proto<prc::ServerMessage>(), "08 14 9A 01 05 08 01 12 01 65"},
    });
}

// An optional enumeration field with a number outside its enumeration parses,
// reads as unset, and the number travels on with the record.
TEST(IpcWire, UnknownEnumerationValuesAreKeptAndWrittenBack)
{
    struct Row {
        const char* name;
        const Message* proto;
        const char* hex;
        const char* field;
        // How many elements of a repeated field remain readable after the unknown value has been
        // taken out.
        int known_elements; // for repeated fields; -1 for a singular field
    };
    // The unrecognized value stands last in each of these inputs. That matters for the byte
    // comparison, since unknown fields are written after the known ones: a known element placed
    // behind an unknown one would change places on the way out.
    const Row rows[] = {
        {"ActionSet on_adware 9", Proto<prc::ActionSet>(), "20 09", "on_adware", -1},
        {"prb GET_SF_REQUEST app 11", Proto<nv::Prb2HubdMessage>(), "08 06 50 0B", "app", -1},
        {"public weaved_channel 3", Proto<nv::Public2HubdMessage>(), "08 0A D0 07 03", "weaved_channel", -1},
        {"prc client op 8", Proto<prc::ClientMessage>(), "08 0C B0 01 08", "op", -1},
        {"prc client q_op 5", Proto<prc::ClientMessage>(), "08 17 C8 01 05", "q_op", -1},
        {"prc server q_op 5", Proto<prc::ServerMessage>(), "08 18 90 01 05", "q_op", -1},
        {"prc client origin 11", Proto<prc::ClientMessage>(), "08 01 F0 01 0B", "origin", -1},
        {"admin component 11 after 2", Proto<nv::Admin2HubdMessage>(), "08 C8 01 E0 08 02 E0 08 0B", "component", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Message> m(row.proto->New());
        // The strict parse succeeds because these enumeration fields are optional; the same kind
        // of value in the required tag would fail it.
        ASSERT_TRUE(m->ParseFromString(Bytes(row.hex)));
        const FieldDescriptor* field = m->GetDescriptor()->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);
        const Reflection* r = m->GetReflection();
        if (row.known_elements < 0) {
            // The number is not stored in the field, so presence is false even though the key was
            // on the wire.
            EXPECT_FALSE(r->HasField(*m, field));
        } else {
            // E0 08 02 E0 08 0B holds two elements, 2 and 11. The 11 leaves the list, so the size
            // is 1 and not 2.
            EXPECT_EQ(r->FieldSize(*m, field), row.known_elements);
        }
        const auto& unknown = r->GetUnknownFields(*m);
        ASSERT_EQ(unknown.field_count(), 1);
        // The value is filed under the number of its own field, which is what lets a receiver with
        // a longer enumeration read it again.
        EXPECT_EQ(unknown.field(0).number(), field->number());
        EXPECT_EQ(Hex(m->SerializeAsString()), Normalized(row.hex));
    }

    // The generated accessor falls back to the declared default, so code that reads on_adware
    // without asking has_on_adware() sees FILE_ACTION_REPORT and not 9.
    prc::ActionSet actions;
    ASSERT_TRUE(actions.ParseFromString(Bytes("20 09")));
    EXPECT_EQ(actions.on_adware(), nv::FILE_ACTION_REPORT);
}

TEST(IpcWire, AServedTagOutsideTheSessionsUseStillParses)
{
    // Tag 8 of the Prober's direction is valid though the session does not
    // serve it: the link must be able to tell "unexpected" from "malformed".
    nv::Prb2HubdMessage m;
    // The tag is valid and is the one required field, so a frame of two bytes is a complete
    // message.
    ASSERT_TRUE(m.ParseFromString(Bytes("08 08")));
    EXPECT_EQ(m.tag(), nv::Prb2HubdMessage::GET_WEAVED_REQUEST);

    prc::ServerMessage s;
    // 3D is tag 61, one of the handler requests. It parses by itself, since no payload field is
    // required by the envelope.
    ASSERT_TRUE(s.ParseFromString(Bytes("08 3D")));
    EXPECT_EQ(s.tag(), prc::ServerMessage::HANDLE_CURE_REQUEST);
}

// ---------------------------------------------------------------------------
// Declared defaults of the Prober client records.

std::string ReadAsText(const Message& m, const FieldDescriptor* f)
{
    // Goes through reflection so that one function serves the fields of many message types. On an
    // unset field these getters return the default, which is the reading the table wants to
    // compare.
    const Reflection* r = m.GetReflection();
    // The Get call must match the C++ type of the field, because reflection treats a mismatch as a
    // fatal error. A type without a case here comes back as "?" and fails its row instead; a field
    // of a new type needs a case first.
    switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f) ? "true" : "false";
    // The name is compared and not the number, so rows read like the schema.
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnum(m, f)->name();
    // The quotes make an empty string visible as "" in a failure message.
    case FieldDescriptor::CPPTYPE_STRING: return "\"" + r->GetString(m, f) + "\"";
    default: return "?";
    }
}

// One expected default. The reading and the question whether the schema declares it are separate,
// because both can yield the same value.
struct DefaultRow {
    const Descriptor* message;
    // The name in the schema, not the C++ accessor; "delete" has no underscore here.
    const char* field;
    // The expected text in the form that ReadAsText() produces, quotes included for strings.
    const char* reads;
    // True when the schema writes a default itself. ScanRequest.scan_processes and
    // ScanProgress.traverse_done both read false, but just the first declares it.
    bool declared;
};

// The rows are checked first, and the record types they mention are then walked field by field. A
// new scalar field in one of these records therefore fails the test until it gets a row.
TEST(ProberClientDefaults, UnsetFieldsReadTheirDeclaredDefaults)
{
    // The largest 64-bit unsigned value, 2^64 - 1, as the decimal text that std::to_string gives.
    const char* kMax64 = "18446744073709551615";
    const std::vector<DefaultRow> rows = {
        {prc::ActionSet::descriptor(), "on_known_virus", "FILE_ACTION_REPORT", true},
        {prc::ActionSet::descriptor(), "on_incurable", "FILE_ACTION_REPORT", true},
        {prc::ActionSet::descriptor(), "on_suspicious", "FILE_ACTION_REPORT", true},
        {prc::ActionSet::descriptor(), "on_adware", "FILE_ACTION_REPORT", true},
        {prc::ActionSet::descriptor(), "on_dialers", "FILE_ACTION_REPORT", true},
        {prc::ActionSet::descriptor(), "on_jokes", "FILE_ACTION_REPORT", true},
        {prc::ActionSet::descriptor(), "on_riskware", "FILE_ACTION_REPORT", true},
        {prc::ActionSet::descriptor(), "on_hacktools", "FILE_ACTION_REPORT", true},

        {prc::ScanRequest::descriptor(), "scan_processes", "false", true},
        {prc::ScanRequest::descriptor(), "follow_symlinks", "false", true},
        {prc::ScanRequest::descriptor(), "min_size_to_scan", "0", true},
        {prc::ScanRequest::descriptor(), "max_size_to_scan", kMax64, true},
        {prc::ScanRequest::descriptor(), "origin", "APP_HUBD", false},
        {prc::ScanRequest::descriptor(), "origin_pid", "0", false},
        {prc::ScanRequest::descriptor(), "comment", "\"\"", false},
        {prc::ScanRequest::descriptor(), "scan_timeout_ms", "0", true},
        {prc::ScanRequest::descriptor(), "heuristic_analysis", "true", true},
        {prc::ScanRequest::descriptor(), "shell_trace", "false", true},
        {prc::ScanRequest::descriptor(), "packer_max_level", "8", true},
        {prc::ScanRequest::descriptor(), "archive_max_level", "8", true},
        {prc::ScanRequest::descriptor(), "mail_max_level", "8", true},
        {prc::ScanRequest::descriptor(), "container_max_level", "8", true},
        {prc::ScanRequest::descriptor(), "max_compression_ratio", "500", true},
        {prc::ScanRequest::descriptor(), "max_size_to_extract", kMax64, true},

        {prc::ScanInfoOptions::descriptor(), "progress_interval_ms", "0", true},
        {prc::ScanInfoOptions::descriptor(), "report_clean", "false", true},
        {prc::ScanInfoOptions::descriptor(), "report_errors", "false", true},
        {prc::ScanInfoOptions::descriptor(), "report_threats", "false", true},

        {prc::ScanDetails::descriptor(), "origin", "APP_HUBD", false},
        {prc::ScanDetails::descriptor(), "origin_pid", "0", false},
        {prc::ScanDetails::descriptor(), "origin_uid", "0", false},
        {prc::ScanDetails::descriptor(), "enqueue_time", "0", false},
        {prc::ScanDetails::descriptor(), "comment", "\"\"", false},

        {prc::ScanProgress::descriptor(), "traverse_done", "false", false},
        {prc::ScanProgress::descriptor(), "files_to_scan", "0", false},
        {prc::ScanProgress::descriptor(), "files_scanned", "0", false},
        {prc::ScanProgress::descriptor(), "scanning_now", "\"\"", false},

        {prc::ScanResult::descriptor(), "stop_time", "0", false},
        {prc::ScanResult::descriptor(), "final_status", "EC_OK", false},

        {prc::ScanInfoReport::descriptor(), "threat_id", "0", false},

        {prc::ScanInfo::descriptor(), "task_id", "0", false},
        {prc::ScanInfo::descriptor(), "state", "SCAN_STATE_PENDING", false},

        {prc::FlowOptions::descriptor(), "option_set", "0", true},
        {prc::FlowOptions::descriptor(), "scan_timeout_ms", "30000", true},
        {prc::FlowOptions::descriptor(), "heuristic_analysis", "true", true},
        {prc::FlowOptions::descriptor(), "packer_max_level", "8", true},
        {prc::FlowOptions::descriptor(), "archive_max_level", "0", true},
        {prc::FlowOptions::descriptor(), "mail_max_level", "8", true},
        {prc::FlowOptions::descriptor(), "container_max_level", "8", true},
        {prc::FlowOptions::descriptor(), "max_compression_ratio", "500", true},

        {prc::FlowPath::descriptor(), "path", "\"\"", false},
        {prc::FlowPath::descriptor(), "option_set", "0", true},
        {prc::FlowPath::descriptor(), "ask_id", "0", false},

        {prc::ProxyOptions::descriptor(), "scan_timeout_ms", "30000", true},
        {prc::ProxyOptions::descriptor(), "heuristic_analysis", "true", true},
        {prc::ProxyOptions::descriptor(), "packer_max_level", "8", true},
        {prc::ProxyOptions::descriptor(), "archive_max_level", "0", true},
        {prc::ProxyOptions::descriptor(), "mail_max_level", "8", true},
        {prc::ProxyOptions::descriptor(), "container_max_level", "8", true},
        {prc::ProxyOptions::descriptor(), "max_compression_ratio", "500", true},

        {prc::Handlers::descriptor(), "cure", "false", false},
        {prc::Handlers::descriptor(), "quarantine", "false", false},
        {prc::Handlers::descriptor(), "delete", "false", false},
        {prc::Handlers::descriptor(), "restore_qentry", "false", false},
        {prc::Handlers::descriptor(), "discovery", "false", false},
        {prc::Handlers::descriptor(), "update_qentry", "false", false},

        {prc::DirEntry::descriptor(), "name", "\"\"", false},
        {prc::DirEntry::descriptor(), "type", "DE_DIR", false},
        {prc::DirEntry::descriptor(), "can_read", "false", false},

        {prc::QEntryId::descriptor(), "file_id", "0", false},
        {prc::QEntryId::descriptor(), "entry_id", "\"\"", false},
        {prc::QEntryId::descriptor(), "chunk_id", "\"\"", false},
    };

    // Collects the field names seen for each record. The descriptor pointer can serve as the key
    // because a generated type has a single descriptor in the process.
    std::map<const Descriptor*, std::set<std::string>> covered;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.message->name()) + "." + row.field);
        const FieldDescriptor* f = row.message->FindFieldByName(row.field);
        // A misspelled or renamed field ends the test here, before the pointer is used.
        ASSERT_NE(f, nullptr);
        covered[row.message].insert(row.field);
        // Catches a default that was added or removed without changing the reading, such as an
        // explicit false on a bool.
        EXPECT_EQ(f->has_default_value(), row.declared);
        // The row knows nothing but a descriptor, so the factory supplies the matching generated
        // prototype. It belongs to the factory; the copy made by New() belongs to the test.
        const Message* fresh = google::protobuf::MessageFactory::generated_factory()->GetPrototype(row.message);
        std::unique_ptr<Message> m(fresh->New());
        // A default is a reading and not a stored value: the field must still count as unset.
        EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
        EXPECT_EQ(ReadAsText(*m, f), row.reads);
    }
    // Every scalar field of these records has a row, so no default can be
    // declared by accident.
    for (const auto& [message, names] : covered) {
        for (int i = 0; i < message->field_count(); ++i) {
            const FieldDescriptor* f = message->field(i);
            // Repeated and message fields cannot declare a default, so they need no row.
            if (f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
                continue;
            EXPECT_TRUE(names.count(f->name())) << "no row for " << f->full_name();
        }
    }
}

// Covers the ways back to a default: clearing one field, and clearing the whole message. Both must
// restore the declared value and not plain zero, so the timeout goes from 5 to 30000.
TEST(ProberClientDefaults, ClearingRestoresTheDeclaredValue)
{
    prc::ProxyOptions proxy;
    proxy.set_scan_timeout_ms(5);
    EXPECT_EQ(proxy.scan_timeout_ms(), 5u);
    proxy.clear_scan_timeout_ms();
    EXPECT_EQ(proxy.scan_timeout_ms(), 30000u);

    prc::ScanRequest request;
    // 1 differs from the declared maximum, so the reading after Clear() cannot come from a value
    // that was left in place.
    request.set_max_size_to_extract(1);
    request.Clear();
    EXPECT_EQ(request.max_size_to_extract(), UINT64_MAX);
    // This field was not touched. Its true default shows that Clear() does not zero the bools.
    EXPECT_TRUE(request.heuristic_analysis());

    prc::ActionSet actions;
    actions.set_on_jokes(nv::FILE_ACTION_DELETE);
    actions.clear_on_jokes();
    EXPECT_EQ(actions.on_jokes(), nv::FILE_ACTION_REPORT);
}

TEST(ProberClientDefaults, DeclaredDefaultsAreNotWritten)
{
    // A default stays off the wire unless it is set; a set default travels.
    prc::FlowOptions flow;
    // archive_max_level and its neighbours have declared defaults, yet a fresh record has no
    // bytes.
    EXPECT_EQ(flow.SerializeAsString(), "");
    // The value equals the declared default 0, but the setter marks the field as present. 88 02 is
    // the key 264, field 33 as a varint, followed by 00.
    flow.set_archive_max_level(0);
    EXPECT_EQ(Hex(flow.SerializeAsString()), Normalized("88 02 00"));
}

// ---------------------------------------------------------------------------
// Tag enumerations: the exact value set decides whether a peer's tag is
// malformed (not a value) or merely unexpected (a value not served).

TEST(IpcTags, EveryEnumerationHasExactlyItsValuesInOrderWithoutDisplayTexts)
{
    // Logs show tag names; a display text would replace them.
    const std::vector<EnumRow> rows = {
        {nv::Session2HubdMessage::MessageTag_descriptor(),
         nv::Session2HubdMessage::MessageTag_IsValid,
         {{1, "GET_CONFIG_REQUEST"},
          {2, "MY_INFO_NOTIFICATION"},
          {3, "MY_STAT_NOTIFICATION"},
          {4, "MY_THREATS_NOTIFICATION"},
          {8, "OPEN_SESSION_RESPONSE"},
          {9, "CLOSE_SESSION_RESPONSE"},
          {10, "CLEANUP_SESSIONS_RESPONSE"}}},
        {nv::Hubd2SessionMessage::MessageTag_descriptor(),
         nv::Hubd2SessionMessage::MessageTag_IsValid,
         {{1, "GET_CONFIG_RESPONSE"},
          {8, "OPEN_SESSION_REQUEST"},
          {9, "CLOSE_SESSION_REQUEST"},
          {10, "CLEANUP_SESSIONS_REQUEST"}}},
        {nv::Public2HubdMessage::MessageTag_descriptor(),
         nv::Public2HubdMessage::MessageTag_IsValid,
         {{1, "GET_SF_REQUEST"},
          {2, "GET_PRB_REQUEST"},
          {4, "GET_NPRB_REQUEST"},
          {5, "GET_SLUICED_REQUEST"},
          {6, "GET_POSTD_REQUEST"},
          {7, "GET_VAPORD_REQUEST"},
          {8, "GET_SEEKD_REQUEST"},
          {10, "GET_WEAVED_REQUEST"},
          {11, "GET_JUNK_SIEVE_REQUEST"},
          {12, "GET_CXAGENT_REQUEST"},
          {13, "GET_TALLYD_REQUEST"},
          {14, "GET_LINK_PROBER_REQUEST"},
          {15, "GET_POST_VAULT_REQUEST"},
          {20, "GET_CONFIG_REQUEST"},
          {21, "GET_DEFAULT_CONFIG_REQUEST"},
          {22, "SUBSCRIBE_TO_CONFIG"},
          {23, "SET_CONFIG_REQUEST"},
          {30, "START_GLINT_REQUEST"},
          {31, "STOP_GLINT_REQUEST"},
          {32, "START_SLUICE_REQUEST"},
          {33, "STOP_SLUICE_REQUEST"},
          {34, "GET_CERTIFICATE_REQUEST"},
          {35, "START_BARRIER_REQUEST"},
          {36, "STOP_BARRIER_REQUEST"},
          {40, "GET_LEXMAP_REQUEST"},
          {42, "SUBSCRIBE_TO_LEXMAP"},
          {43, "SET_LEXMAP_REQUEST"},
          {70, "SUBSCRIBE_TO_APPINFO"},
          {71, "MY_APPINFO_NOTIFICATION"},
          {80, "CONNECT_TO_CX_REQUEST"},
          {81, "DISCONNECT_FROM_CX_REQUEST"},
          {91, "SUBSCRIBE_TO_INCIDENTS"},
          {92, "MY_INCIDENTS_NOTIFICATION"},
          {100, "SUBSCRIBE_TO_STAT"},
          {110, "SUBSCRIBE_TO_UPDATE"},
          {111, "START_UPDATE_REQUEST"},
          {112, "STOP_UPDATE_REQUEST"},
          {113, "GET_SYSTEM_HASH_REQUEST"},
          {120, "AUTH_REQUEST"},
          {121, "CHECK_TOKEN_REQUEST"},
          {122, "REVOKE_TOKEN_REQUEST"},
          {140, "SUBSCRIBE_TO_QUESTION"},
          {150, "ANSWER_TO_QUESTION_REQUEST"},
          {160, "GET_SYSTEM_UUID_REQUEST"}}},
        {nv::Hubd2PublicMessage::MessageTag_descriptor(),
         nv::Hubd2PublicMessage::MessageTag_IsValid,
         {{1, "GET_SF_RESPONSE"},
          {2, "GET_PRB_RESPONSE"},
          {4, "GET_NPRB_RESPONSE"},
          {5, "GET_SLUICED_RESPONSE"},
          {6, "GET_POSTD_RESPONSE"},
          {7, "GET_VAPORD_RESPONSE"},
          {8, "GET_SEEKD_RESPONSE"},
          {10, "GET_WEAVED_RESPONSE"},
          {11, "GET_JUNK_SIEVE_RESPONSE"},
          {12, "GET_CXAGENT_RESPONSE"},
          {13, "GET_TALLYD_RESPONSE"},
          {14, "GET_LINK_PROBER_RESPONSE"},
          {15, "GET_POST_VAULT_RESPONSE"},
          {20, "GET_CONFIG_RESPONSE"},
          {21, "GET_DEFAULT_CONFIG_RESPONSE"},
          {22, "CONFIG_NOTIFICATION"},
          {23, "SET_CONFIG_RESPONSE"},
          {30, "START_GLINT_RESPONSE"},
          {31, "STOP_GLINT_RESPONSE"},
          {32, "START_SLUICE_RESPONSE"},
          {33, "STOP_SLUICE_RESPONSE"},
          {34, "GET_CERTIFICATE_RESPONSE"},
          {35, "START_BARRIER_RESPONSE"},
          {36, "STOP_BARRIER_RESPONSE"},
          {40, "GET_LEXMAP_RESPONSE"},
          {41, "SET_LEXMAP_RESPONSE"},
          {43, "LEXMAP_NOTIFICATION"},
          {70, "APPINFO_NOTIFICATION"},
          {80, "CONNECT_TO_CX_RESPONSE"},
          {81, "DISCONNECT_FROM_CX_RESPONSE"},
          {91, "INCIDENTS_NOTIFICATION"},
          {100, "STAT_NOTIFICATION"},
          {110, "UPDATE_NOTIFICATION"},
          {111, "START_UPDATE_RESPONSE"},
          {112, "STOP_UPDATE_RESPONSE"},
          {113, "GET_SYSTEM_HASH_RESPONSE"},
          {120, "AUTH_RESPONSE"},
          {121, "CHECK_TOKEN_RESPONSE"},
          {122, "REVOKE_TOKEN_RESPONSE"},
          {140, "QUESTION_NOTIFICATION"},
          {150, "ANSWER_TO_QUESTION_RESPONSE"},
          {160, "GET_SYSTEM_UUID_RESPONSE"}}},
        {nv::Admin2HubdMessage::MessageTag_descriptor(),
         nv::Admin2HubdMessage::MessageTag_IsValid,
         {{20, "GET_CONFIG_REQUEST"},
          {23, "SET_CONFIG_REQUEST"},
          {40, "GET_LEXMAP_REQUEST"},
          {42, "SUBSCRIBE_TO_LEXMAP"},
          {43, "SET_LEXMAP_REQUEST"},
          {50, "GET_INI_SECTION_REQUEST"},
          {51, "SET_INI_SECTION_REQUEST"},
          {70, "SUBSCRIBE_TO_APPINFO"},
          {80, "CONNECT_TO_CX_REQUEST"},
          {81, "DISCONNECT_FROM_CX_REQUEST"},
          {90, "ROLLBACK_UPDATE_REQUEST"},
          {130, "GET_TOKEN_REQUEST"},
          {140, "SUBSCRIBE_TO_LOG"},
          {150, "OPEN_SESSION_REQUEST"},
          {151, "CLOSE_SESSION_REQUEST"},
          {152, "CLEANUP_SESSIONS_REQUEST"},
          {200, "RELOAD_REQUEST"}}},
        {nv::Hubd2AdminMessage::MessageTag_descriptor(),
         nv::Hubd2AdminMessage::MessageTag_IsValid,
         {{20, "GET_CONFIG_RESPONSE"},
          {23, "SET_CONFIG_RESPONSE"},
          {40, "GET_LEXMAP_RESPONSE"},
          {42, "LEXMAP_NOTIFICATION"},
          {43, "SET_LEXMAP_RESPONSE"},
          {50, "GET_INI_SECTION_RESPONSE"},
          {51, "SET_INI_SECTION_RESPONSE"},
          {70, "APPINFO_NOTIFICATION"},
          {80, "CONNECT_TO_CX_RESPONSE"},
          {81, "DISCONNECT_FROM_CX_RESPONSE"},
          {90, "ROLLBACK_UPDATE_RESPONSE"},
          {130, "GET_TOKEN_RESPONSE"},
          {140, "LOG_NOTIFICATION"},
          {150, "OPEN_SESSION_RESPONSE"},
          {151, "CLOSE_SESSION_RESPONSE"},
          {152, "CLEANUP_SESSIONS_RESPONSE"},
          {200, "RELOAD_RESPONSE"}}},
        {nv::Prb2HubdMessage::MessageTag_descriptor(),
         nv::Prb2HubdMessage::MessageTag_IsValid,
         {{1, "GET_CONFIG_REQUEST"},
          {2, "MY_INFO_NOTIFICATION"},
          {4, "MY_STAT_NOTIFICATION"},
          {5, "CREATE_SOCKET_RESPONSE"},
          {6, "GET_SF_REQUEST"},
          {7, "CHECK_TOKEN_REQUEST"},
          {8, "GET_WEAVED_REQUEST"},
          {9, "CREATE_VXR_SOCKET_RESPONSE"},
          {10, "GET_VAPORD_REQUEST"}}},
        {nv::Hubd2PrbMessage::MessageTag_descriptor(),
         nv::Hubd2PrbMessage::MessageTag_IsValid,
         {{1, "GET_CONFIG_RESPONSE"},
          {2, "CREATE_SOCKET_REQUEST"},
          {3, "GET_SF_RESPONSE"},
          {4, "APPINFO_NOTIFICATION"},
          {5, "CHECK_TOKEN_RESPONSE"},
          {6, "GET_WEAVED_RESPONSE"},
          {7, "CREATE_VXR_SOCKET_REQUEST"},
          {8, "GET_VAPORD_RESPONSE"}}},
        {nv::SF2HubdMessage::MessageTag_descriptor(),
         nv::SF2HubdMessage::MessageTag_IsValid,
         {{1, "GET_CONFIG_REQUEST"}, {2, "MY_INFO_NOTIFICATION"}, {3, "MY_STAT_NOTIFICATION"}}},
        {nv::Hubd2SFMessage::MessageTag_descriptor(),
         nv::Hubd2SFMessage::MessageTag_IsValid,
         {{1, "GET_CONFIG_RESPONSE"}}},
        {nv::LinuxGlint2HubdMessage::MessageTag_descriptor(),
         nv::LinuxGlint2HubdMessage::MessageTag_IsValid,
         {{1, "GET_CONFIG_REQUEST"}, {2, "MY_INFO_NOTIFICATION"}, {3, "GET_PRB_REQUEST"}}},
        {nv::Hubd2LinuxGlintMessage::MessageTag_descriptor(),
         nv::Hubd2LinuxGlintMessage::MessageTag_IsValid,
         {{1, "GET_CONFIG_RESPONSE"}, {3, "GET_PRB_RESPONSE"}}},
        {prc::ClientMessage::ClientMessageTag_descriptor(),
         prc::ClientMessage::ClientMessageTag_IsValid,
         {{1, "START_SCAN_REQUEST"},
          {2, "INTERRUPT_SCAN_REQUEST"},
          {3, "SUBSCRIBE_TO_SCAN_INFO"},
          {4, "UNSUBSCRIBE_FROM_SCAN_INFO"},
          {5, "LIST_DIR_REQUEST"},
          {10, "SUBSCRIBE_TO_THREATS"},
          {11, "UNSUBSCRIBE_FROM_THREATS"},
          {12, "THREAT_OP_REQUEST"},
          {13, "THREAT_SYNC_REQUEST"},
          {14, "MY_THREAT_NOTIFICATION"},
          {20, "DISCOVERY_QUARANTINE_REQUEST"},
          {21, "SUBSCRIBE_TO_QUARANTINE"},
          {22, "UNSUBSCRIBE_FROM_QUARANTINE"},
          {23, "QUARANTINE_OP_REQUEST"},
          {24, "QUARANTINE_LOCK_REQUEST"},
          {25, "QUARANTINE_UNLOCK_REQUEST"},
          {30, "OPEN_FLOW"},
          {31, "FLOW_OPTIONS_NOTIFICATION"},
          {32, "FLOW_DATA_NOTIFICATION"},
          {33, "CLOSE_FLOW_REQUEST"},
          {40, "OPEN_PROXY"},
          {41, "PROXY_OPTIONS_NOTIFICATION"},
          {42, "PROXY_SCAN_REQUEST"},
          {49, "CLOSE_PROXY_REQUEST"},
          {50, "ENUMERATE_DISKS_REQUEST"},
          {60, "REGISTER_HANDLERS_REQUEST"},
          {61, "HANDLE_CURE_RESPONSE"},
          {62, "HANDLE_QUARANTINE_RESPONSE"},
          {63, "HANDLE_DELETE_RESPONSE"},
          {67, "HANDLE_RESTORE_QENTRY_RESPONSE"},
          {70, "HANDLE_DISCOVERY_RESPONSE"},
          {71, "HANDLE_UPDATE_QENTRY_RESPONSE"}}},
        {prc::ServerMessage::ServerMessageTag_descriptor(),
         prc::ServerMessage::ServerMessageTag_IsValid,
         {{1, "START_SCAN_RESPONSE"},
          {2, "INTERRUPT_SCAN_RESPONSE"},
          {3, "SCAN_INFO_NOTIFICATION"},
          {4, "LIST_DIR_RESPONSE"},
          {8, "THREATS_SUBSCRIBED"},
          {9, "THREATS_ALARM"},
          {10, "THREATS_NOTIFICATION"},
          {11, "THREATS_OP_RESPONSE"},
          {12, "THREAT_SYNC_RESPONSE"},
          {20, "DISCOVERY_QUARANTINE_RESPONSE"},
          {21, "QUARANTINE_SUBSCRIBED"},
          {22, "QUARANTINE_NOTIFICATION"},
          {23, "QUARANTINE_ALARM"},
          {24, "QUARANTINE_OP_RESPONSE"},
          {25, "QUARANTINE_LOCK_RESPONSE"},
          {31, "FLOW_READY"},
          {32, "CLOSE_FLOW_RESPONSE"},
          {33, "FLOW_ALARM"},
          {34, "FLOW_ANSWER"},
          {40, "PROXY_READY"},
          {41, "PROXY_SCAN_RESPONSE"},
          {48, "CLOSE_PROXY_RESPONSE"},
          {49, "PROXY_ALARM"},
          {50, "ENUMERATE_DISKS_RESPONSE"},
          {60, "REGISTER_HANDLERS_RESPONSE"},
          {61, "HANDLE_CURE_REQUEST"},
          {62, "HANDLE_QUARANTINE_REQUEST"},
          {63, "HANDLE_DELETE_REQUEST"},
          {67, "HANDLE_RESTORE_QENTRY_REQUEST"},
          {70, "HANDLE_DISCOVERY_REQUEST"},
          {71, "HANDLE_UPDATE_QENTRY_REQUEST"}}},
        {prc::ScanState_descriptor(),
         prc::ScanState_IsValid,
         {{1, "SCAN_STATE_PENDING"},
          {2, "SCAN_STATE_RUNNING"},
          {3, "SCAN_STATE_FINISHING"},
          {4, "SCAN_STATE_FINISHED"}}},
        {prc::DirEntry::Type_descriptor(),
         prc::DirEntry::Type_IsValid,
         {{1, "DE_DIR"}, {2, "DE_FILE"}, {3, "DE_LINK_TO_DIR"}, {4, "DE_LINK_TO_FILE"}}},
    };
    // Tag numbers run into the hundreds.
    ExpectEnumRows(rows, 260);
}

// An enumeration field without a declared default reads the first value listed in its enumeration,
// which need not be 0 or 1. A missing tag therefore looks like a real one, and has_tag() or a
// strict parse is needed to notice it. Moving another value to the front of an enumeration would
// change these readings.
TEST(IpcTags, UnsetTagsReadTheFirstValue)
{
    // The first value of this enumeration is 20, so an empty admin message claims to be a
    // configuration request.
    EXPECT_EQ(nv::Admin2HubdMessage().tag(), nv::Admin2HubdMessage::GET_CONFIG_REQUEST);
    EXPECT_EQ(nv::Hubd2AdminMessage().tag(), nv::Hubd2AdminMessage::GET_CONFIG_RESPONSE);
    EXPECT_EQ(nv::Hubd2PublicMessage().tag(), nv::Hubd2PublicMessage::GET_SF_RESPONSE);
    EXPECT_EQ(nv::Public2HubdMessage().app(), nv::APP_HUBD);
    // The rule holds beyond tags: optional fields such as weaved_channel and origin read their
    // first value as well.
    EXPECT_EQ(nv::Public2HubdMessage().weaved_channel(), nv::CHANNEL_AUTH);
    EXPECT_EQ(prc::ServerMessage().tag(), prc::ServerMessage::START_SCAN_RESPONSE);
    EXPECT_EQ(prc::ClientMessage().origin(), nv::APP_HUBD);
}

// ---------------------------------------------------------------------------
// File layout: package, prefix, imports and declaration order are part of
// what other suites' code generators see.

TEST(IpcFiles, EachFileHasItsPackagePrefixAndImportsInOrder)
{
    struct Row {
        // Taken from one message of the file, which also links the generated type to the file it
        // is expected in.
        const FileDescriptor* file;
        const char* name;
        const char* package;
        // The Objective-C class prefix option of the file.
        const char* prefix;
        // Names in the order of the import statements. A reordered import fails the test even if
        // the set is the same.
        std::vector<std::string> imports;
    };
    const Row rows[] = {
        {nv::Session2HubdMessage::descriptor()->file(),
         "hubd_session_ipc.proto",
         "nv",
         "NVR",
         {"error.proto", "session_appinfo.proto", "session_appstat.proto", "session_config.proto", "threat.proto"}},
        {nv::Public2HubdMessage::descriptor()->file(),
         "hubd_public_ipc.proto",
         "nv",
         "NVR",
         {"application.proto", "auth.proto", "error.proto", "cxconnection.proto", "incident.proto", "lexmap.proto",
          "question.proto", "setopt_result.proto", "token_passport.proto", "update.proto", "weaved_channel.proto"}},
        {nv::Admin2HubdMessage::descriptor()->file(),
         "hubd_admin_ipc.proto",
         "nv",
         "NVR",
         {"application.proto", "error.proto", "cxconnection.proto", "lexmap.proto", "setopt_result.proto",
          "log_message.proto"}},
        {nv::Prb2HubdMessage::descriptor()->file(),
         "hubd_prb_ipc.proto",
         "nv",
         "NVR",
         {"application.proto", "error.proto", "prb_appinfo.proto", "prb_appstat.proto", "prb_config.proto",
          "weaved_channel.proto", "token_passport.proto"}},
        {nv::SF2HubdMessage::descriptor()->file(),
         "hubd_sf_ipc.proto",
         "nv",
         "NVR",
         {"sf_config.proto", "sf_appinfo.proto", "sf_appstat.proto"}},
        {nv::LinuxGlint2HubdMessage::descriptor()->file(),
         "hubd_linux_glint_ipc.proto",
         "nv",
         "NVR",
         {"application.proto", "error.proto", "linux_glint_appinfo.proto", "linux_glint_config.proto"}},
        {prc::ClientMessage::descriptor()->file(),
         "prb_client_ipc.proto",
         "prc",
         "PrC",
         {"action.proto", "application.proto", "disk.proto", "error.proto", "file.proto", "quarantine.proto",
          "scan_report.proto"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.file->name(), row.name);
        EXPECT_EQ(row.file->package(), row.package);
        EXPECT_EQ(row.file->options().objc_class_prefix(), row.prefix);
        // A wrong count ends the test at once, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(row.file->dependency_count(), static_cast<int>(row.imports.size()));
        for (int i = 0; i < row.file->dependency_count(); ++i) {
            EXPECT_EQ(row.file->dependency(i)->name(), row.imports[static_cast<std::size_t>(i)]);
        }
        // Counts extensions declared at the top level of the file; those nested in a message are
        // not part of this number.
        EXPECT_EQ(row.file->extension_count(), 0);
    }

    const FileDescriptor* prc_file = prc::ClientMessage::descriptor()->file();
    // The top-level messages in declaration order. Nested types do not belong in the list.
    const std::vector<std::string> messages = {"ActionSet",    "ScanRequest", "ScanInfoOptions", "ScanDetails",
                                               "ScanProgress", "ScanResult",  "ScanInfoReport",  "ScanInfo",
                                               "FlowOptions",  "FlowPath",    "ProxyOptions",    "Handlers",
                                               "DirEntry",     "QEntryId",    "ClientMessage",   "ServerMessage"};
    // With the count asserted, an added message is reported even when it is appended after the
    // known ones.
    ASSERT_EQ(prc_file->message_type_count(), static_cast<int>(messages.size()));
    for (int i = 0; i < prc_file->message_type_count(); ++i) {
        EXPECT_EQ(prc_file->message_type(i)->name(), messages[static_cast<std::size_t>(i)]);
    }
    // Enumerations nested in messages, such as DirEntry::Type and the two message tags, are not
    // counted here, which leaves ScanState as the sole top-level one.
    ASSERT_EQ(prc_file->enum_type_count(), 1);
    EXPECT_EQ(prc_file->enum_type(0)->name(), "ScanState");
}

// Field numbers in declaration order, and which of them are required. The
// public request declares 92 before 80; everything else runs in number order.
TEST(IpcFiles, EnvelopeFieldsStandInTheirDeclaredOrder)
{
    struct Row {
        const Descriptor* message;
        // Numbers as field(i) delivers them, in the order of declaration and not sorted. The
        // length of the list also fixes the number of fields.
        std::vector<int> numbers;
    };
    // Both directions of each protocol are listed, since they number their fields independently.
    // The gaps are part of the layout, so a new field has to be added at the position where the
    // schema declares it.
    const Row rows[] = {
        {nv::Session2HubdMessage::descriptor(), {1, 2, 3, 4, 5, 8, 100}},
        {nv::Hubd2SessionMessage::descriptor(), {1, 2, 3, 8}},
        {nv::Public2HubdMessage::descriptor(), {1, 2, 20, 21, 40, 41, 42, 43, 45, 73, 92, 80, 120, 122, 130, 200}},
        {nv::Hubd2PublicMessage::descriptor(),
         {1, 2, 3, 21, 22, 23, 30, 40, 41, 42, 43, 70, 91, 100, 110, 111, 112, 120, 121, 122, 140, 141, 160, 200}},
        {nv::Admin2HubdMessage::descriptor(), {1, 20, 21, 40, 41, 42, 43, 50, 51, 80, 130, 131, 140, 141, 200}},
        {nv::Hubd2AdminMessage::descriptor(), {1, 20, 21, 22, 40, 41, 42, 43, 50, 51, 70, 90, 130, 140, 150, 200}},
        {nv::Prb2HubdMessage::descriptor(), {1, 2, 3, 4, 6, 7, 8, 9, 10, 100}},
        {nv::Hubd2PrbMessage::descriptor(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100}},
        {nv::SF2HubdMessage::descriptor(), {1, 2, 4, 5}},
        {nv::Hubd2SFMessage::descriptor(), {1, 2, 4}},
        {nv::LinuxGlint2HubdMessage::descriptor(), {1, 2, 4, 5}},
        {nv::Hubd2LinuxGlintMessage::descriptor(), {1, 2, 4, 6, 7, 20, 100}},
        {prc::ClientMessage::descriptor(),
         {1, 2, 3, 4, 5, 6, 7, 10, 12, 21, 22, 24, 25, 26, 27, 30, 31, 32, 33, 40, 60, 61, 62, 63, 100}},
        {prc::ServerMessage::descriptor(),
         {1, 2, 3, 4, 5, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 60, 61, 62, 63, 64, 65, 100}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message->full_name());
        // Asserted first, as the loop would otherwise read past the end of numbers when a message
        // gains a field.
        ASSERT_EQ(row.message->field_count(), static_cast<int>(row.numbers.size()));
        for (int i = 0; i < row.message->field_count(); ++i) {
            const FieldDescriptor* f = row.message->field(i);
            EXPECT_EQ(f->number(), row.numbers[static_cast<std::size_t>(i)]) << f->name();
            // Only the tag is required; the tag decides which of the rest travel.
            EXPECT_EQ(f->is_required(), f->number() == 1) << f->name();
            // Envelope fields carry no declared default, so an unset one reads zero, empty or the
            // first enumeration value.
            EXPECT_FALSE(f->has_default_value()) << f->name();
            // Requires that the packed option is absent from the schema, not merely false, in line
            // with one key per element on the wire.
            EXPECT_FALSE(f->options().has_packed()) << f->name();
        }
        EXPECT_EQ(row.message->field(0)->name(), "tag");
        // Each envelope must use the tag enumeration nested in itself. Borrowing the one of the
        // opposite direction would still compile in the schema but accept the wrong set of
        // numbers.
        EXPECT_EQ(row.message->field(0)->enum_type()->containing_type(), row.message);
    }
}

} // namespace
