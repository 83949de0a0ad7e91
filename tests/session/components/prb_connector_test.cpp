// The Prober client link over a real socket pair, the test playing the
// Prober: what each accepted message hands its delegate, the bytes of what
// the link sends, messages dropped while no delegate is there, and every way
// a message fails the link.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "nv_test_parsec.h"
#include "nv_test_peer.h"
#include "prb_client_ipc.pb.h"
#include "sn_prb_connector.h"

namespace {

using namespace std::chrono_literals;
using prober_t = nv_test::peer_t<prc::ClientMessage, prc::ServerMessage>;

// Both delegates, writing each call as one line.
struct recorder_t : sn_prb_connector_t::threats_delegate_t, sn_prb_connector_t::handlers_delegate_t {
    void threats_subscribed(std::string db_path, int64_t history_id) override
    {
        calls.push_back("threats_subscribed " + db_path + " " + std::to_string(history_id));
    }
    void threats_alarm_received(nv::Error error) override
    {
        // An error with no field set prints as nothing, so success reads "threats_alarm_received
        // {}". A set one prints on one line, as in {code: EC_NOT_READY what: "later"}.
        calls.push_back("threats_alarm_received {" + error.ShortDebugString() + "}");
    }
    void threats_notification_received(int64_t history_id) override
    {
        calls.push_back("threats_notification_received " + std::to_string(history_id));
    }
    void handlers_registered(nv::Error error) override
    {
        calls.push_back("handlers_registered {" + error.ShortDebugString() + "}");
    }
    void handle_quarantine_request_received(uint32_t serial, nv::QEntry entry) override
    {
        // An entry without quarantine_dir leaves a trailing space, so the expected line is
        // "quarantine 0 e1 " and not "quarantine 0 e1".
        calls.push_back("quarantine " + std::to_string(serial) + " " + entry.entry_id() + " " + entry.quarantine_dir());
    }
    void handle_discovery_request_received(uint32_t serial, std::vector<std::string> site,
                                           std::vector<std::string> qpath) override
    {
        // The words site and qpath are written even for empty lists, so a path handed over in the
        // wrong list changes the line. With serial 4 and two empty lists it is "discovery 4 site
        // qpath".
        std::string line = "discovery " + std::to_string(serial) + " site";
        for (const auto& s : site)
            line += " " + s;
        line += " qpath";
        for (const auto& q : qpath)
            line += " " + q;
        calls.push_back(line);
    }
    void handle_update_qentry_request_received(uint32_t serial, nv::QEntry entry) override
    {
        calls.push_back("update " + std::to_string(serial) + " " + entry.entry_id() + " " + entry.quarantine_dir());
    }

    // One line per delegate call, in call order. An empty vector therefore means that no delegate
    // method ran, which the tests for dropped and refused messages rely on.
    std::vector<std::string> calls;
};

// A message from text, required fields left out as the text says.
std::string frame_of(const std::string& text)
{
    // Returns the bare message body; the length in front of it is added when the frame is sent.
    prc::ServerMessage message;
    google::protobuf::TextFormat::Parser parser;
    // Without this the parser refuses text that lacks a required field, and the rows about missing
    // fields could not be built.
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(text, &message)) << text;
    // The partial form skips the check for required fields, so an incomplete message still turns
    // into bytes for the link to judge.
    return message.SerializePartialAsString();
}

const std::string full_stat = "stat { dev: 1 ino: 2 size: 3 uid: 4 gid: 5 mode: 6 mtime: 7 ctime: 8 }";
// By default this gives an entry the link accepts in a quarantine request. It has no
// quarantine_dir, which an update request needs, so update rows pass their own extra. Replacing
// stat or extra takes out one field at a time while the rest stays valid, so a refusal can be
// pinned on that field.
std::string entry_text(const std::string& stat = full_stat,
                       const std::string& extra = "detection_time: 9 origin: APP_PROBER")
{
    return "qentry { entry_id: 'e1' restore_path: 'r' creation_time: 1 report { object: '/f' } " + stat + " " + extra +
           " }";
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // The loop variable is unsigned because a plain char may be signed: a byte such as 0xA2 would
    // then be negative and index outside digits. 0xA2 gives digits[10] and digits[2], "A2".
    for (const unsigned char c : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Holds one Prober end, one recording delegate and the list of link failures. Each test makes its
// own connector with connect(), and calls attach() only when both delegates should be in place and
// their two opening messages already read.
struct PrbConnector : ::testing::Test {
    // The log is read through free functions and not kept in the fixture, so lines from an earlier
    // test could otherwise be counted in this one.
    void SetUp() override { clear_log_lines(); }

    std::shared_ptr<sn_prb_connector_t> connect()
    {
        // The callback writes to errors through this, so the connector must not report after the
        // fixture is gone. The tests keep the connector in a local variable, which ends first.
        return sn_prb_connector_t::create(prober.local(),
                                          [this](const boost::system::error_code& ec) { errors.push_back(ec); });
    }
    void attach(sn_prb_connector_t& connector)
    {
        connector.subscribe_to_threats(delegate);
        connector.register_handlers(prc::Handlers(), delegate);
        // Reads the two messages off in the order they were sent, so that they don't stand before
        // whatever the test reads next. A failed ASSERT here leaves only attach(); the calling
        // test goes on.
        ASSERT_TRUE(prober.expect(prc::ClientMessage::SUBSCRIBE_TO_THREATS));
        ASSERT_TRUE(prober.expect(prc::ClientMessage::REGISTER_HANDLERS_REQUEST));
    }
    // Debug lines that name the Prober.
    static std::vector<std::string> prober_lines()
    {
        // Tests compare the result as a whole, so one extra line that names the Prober fails them,
        // while lines without that word are ignored.
        std::vector<std::string> lines;
        for (const auto& line : log_lines())
            if (line.find("Prober") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    // Declared before prober, which is built on it. Members are destroyed in reverse order, so io
    // also outlives the sockets that use it.
    boost::asio::io_context io;
    prober_t prober{io};
    // The fixture holds the lasting strong reference; resetting it is how a test makes the
    // delegate disappear.
    std::shared_ptr<recorder_t> delegate = std::make_shared<recorder_t>();
    // Each report adds an element, so the size shows how often the owner was told as well as what
    // it was told.
    std::vector<boost::system::error_code> errors;
};

TEST_F(PrbConnector, HandsEachAcceptedMessageToItsDelegate)
{
    // The rows also fix some edge values. Serial 0 is accepted, so the link must test that the
    // field is present and not that it is nonzero. A negative history_id passes unchanged. Mixed
    // site and qpath fields are sorted into their two lists, each in its own order: s1 /a s2 /b
    // becomes "site s1 s2 qpath /a /b".
    const struct {
        std::string text;
        std::string call;
    } rows[] = {
        {"tag: THREATS_SUBSCRIBED dbpath: '/var/db/t.db' history_id: 41", "threats_subscribed /var/db/t.db 41"},
        {"tag: THREATS_ALARM", "threats_alarm_received {}"},
        {"tag: THREATS_ALARM error { code: EC_NOT_READY what: 'later' }",
         "threats_alarm_received {code: EC_NOT_READY what: \"later\"}"},
        {"tag: THREATS_NOTIFICATION history_id: -5", "threats_notification_received -5"},
        {"tag: REGISTER_HANDLERS_RESPONSE", "handlers_registered {}"},
        {"tag: REGISTER_HANDLERS_RESPONSE error { code: EC_PERMISSION_DENIED }",
         "handlers_registered {code: EC_PERMISSION_DENIED}"},
        {"tag: HANDLE_QUARANTINE_REQUEST serial: 0 " + entry_text(), "quarantine 0 e1 "},
        {"tag: HANDLE_QUARANTINE_REQUEST serial: 7 " +
             entry_text(full_stat, "detection_time: 9 origin: APP_PROBER quarantine_dir: '/q'"),
         "quarantine 7 e1 /q"},
        {"tag: HANDLE_DISCOVERY_REQUEST serial: 3 site: 's1' qpath: '/a' site: 's2' qpath: '/b'",
         "discovery 3 site s1 s2 qpath /a /b"},
        {"tag: HANDLE_DISCOVERY_REQUEST serial: 4", "discovery 4 site qpath"},
        {"tag: HANDLE_UPDATE_QENTRY_REQUEST serial: 9 " +
             entry_text(full_stat, "detection_time: 9 origin: APP_PROBER quarantine_dir: '/q'"),
         "update 9 e1 /q"},
    };
    auto connector = connect();
    attach(*connector);
    // All rows go over the same link, so an accepted message must also leave it fit for the next
    // one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        delegate->calls.clear();
        clear_log_lines();
        prober.send_frame(frame_of(row.text));
        prober.settle();
        EXPECT_EQ(delegate->calls, std::vector<std::string>{row.call});
        // Cuts the tag name out of the row's text, after the five characters of "tag: ". For
        // THREATS_SUBSCRIBED the next space is at 23, which gives a length of 18. When no space
        // follows, find returns npos and substr stops at the end of the text, so rows with only a
        // tag work too.
        const std::string tag = row.text.substr(5, row.text.find(' ', 5) - 5);
        EXPECT_EQ(prober_lines(), std::vector<std::string>{"Debug: Prober --> " + tag});
    }
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(connector->is_open());
}

// The link checks and frames; its answers are exactly these bytes.
TEST_F(PrbConnector, SendsExactlyTheseBytes)
{
    // attach() is not used here, since the subscription and registration messages are themselves
    // among the rows.
    auto connector = connect();
    // Keep this entry small: the quarantine row writes its length as one byte, which is right only
    // below 128, because a longer length takes two bytes or more on the wire. It has no origin or
    // detection_time, which a received entry must have, so that rule is not applied to what is
    // sent.
    nv::QEntry entry;
    entry.set_entry_id("e");
    entry.set_restore_path("r");
    entry.set_creation_time(1);
    entry.mutable_report()->set_object("o");
    entry.mutable_stat()->set_dev(1);
    entry.mutable_stat()->set_ino(2);
    nv::Error failed;
    failed.set_code(nv::EC_FILE_EXISTS);
    nv::Error ok_code; // a code, even EC_OK, is a failure
    ok_code.set_code(nv::EC_OK);

    // In the quarantine rows "10 05" is serial 5 and "A2 06 02 08 1B" is the error: its key, its
    // length 2, then the code. A failure carries the error and leaves the result out, so neither
    // the entry nor the path "/a" given with it appears. A success carries no error field at all.
    const struct {
        const char* name;
        std::function<void()> send;
        std::string bytes;
        const char* tag;
    } rows[] = {
        {"subscription", [&] { connector->subscribe_to_threats(delegate); }, "08 0A", "SUBSCRIBE_TO_THREATS"},
        {"registration",
         [&] {
             // All three flags are set so that each shows up in the bytes, as "10 01", "50 01" and
             // "58 01".
             prc::Handlers handlers;
             handlers.set_quarantine(true);
             handlers.set_discovery(true);
             handlers.set_update_qentry(true);
             connector->register_handlers(handlers, delegate);
         },
         "08 3C E2 03 06 10 01 50 01 58 01", "REGISTER_HANDLERS_REQUEST"},
        {"quarantine done", [&] { connector->send_handle_quarantine_response(5, entry, nv::Error()); },
         "08 3E 10 05 FA 03 " + hex(std::string(1, static_cast<char>(entry.ByteSizeLong()))) + " " +
             hex(entry.SerializeAsString()),
         "HANDLE_QUARANTINE_RESPONSE"},
        {"quarantine failed", [&] { connector->send_handle_quarantine_response(5, entry, failed); },
         "08 3E 10 05 A2 06 02 08 1B", "HANDLE_QUARANTINE_RESPONSE"},
        {"quarantine failed with code 0", [&] { connector->send_handle_quarantine_response(5, entry, ok_code); },
         "08 3E 10 05 A2 06 02 08 00", "HANDLE_QUARANTINE_RESPONSE"},
        {"discovery found two",
         [&] {
             // Serial 0 must still be written, as "10 00", or the answer could not be matched to
             // its request. Each path is a field of its own: "C2 01", length 02, then 2F 61 for
             // "/a".
             connector->send_handle_discovery_response(0, {"/a", "/b"}, nv::Error());
         },
         "08 46 10 00 C2 01 02 2F 61 C2 01 02 2F 62", "HANDLE_DISCOVERY_RESPONSE"},
        {"discovery found none", [&] { connector->send_handle_discovery_response(6, {}, nv::Error()); }, "08 46 10 06",
         "HANDLE_DISCOVERY_RESPONSE"},
        {"discovery failed", [&] { connector->send_handle_discovery_response(6, {"/a"}, failed); },
         "08 46 10 06 A2 06 02 08 1B", "HANDLE_DISCOVERY_RESPONSE"},
        {"update done", [&] { connector->send_handle_update_qentry_response(7, nv::Error()); }, "08 47 10 07",
         "HANDLE_UPDATE_QENTRY_RESPONSE"},
        {"update failed", [&] { connector->send_handle_update_qentry_response(7, failed); },
         "08 47 10 07 A2 06 02 08 1B", "HANDLE_UPDATE_QENTRY_RESPONSE"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_log_lines();
        row.send();
        const auto body = prober.receive_frame();
        // An ASSERT, because body is dereferenced on the next line.
        ASSERT_TRUE(body);
        EXPECT_EQ(hex(*body), row.bytes);
        // Exactly one line per message sent, with "<--" for this direction; received messages are
        // logged with "-->".
        EXPECT_EQ(prober_lines(), std::vector<std::string>{std::string("Debug: Prober <-- ") + row.tag});
    }
}

// A result too large for the link still answers its request: with the
// failure EC_BAD_MESSAGE_SIZE alone, and an Error line; the link goes on.
TEST_F(PrbConnector, AResultTooLargeForTheLinkIsAnsweredWithItsRefusal)
{
    auto connector = connect();
    nv::QEntry entry;
    // The id alone has as many bytes as the limit, so the tag, serial and field headers around it
    // push the message over.
    entry.set_entry_id(std::string(cf_max_message_size, 'e'));
    // Two paths of half the limit each: neither is too large by itself, only the whole message is,
    // so checking single paths would not catch it.
    const std::vector<std::string> qpath(2, std::string(cf_max_message_size / 2, 'q'));
    const struct {
        const char* name;
        std::function<void()> send;
        prc::ClientMessage::ClientMessageTag tag;
    } rows[] = {
        {"quarantine", [&] { connector->send_handle_quarantine_response(5, entry, nv::Error()); },
         prc::ClientMessage::HANDLE_QUARANTINE_RESPONSE},
        {"discovery", [&] { connector->send_handle_discovery_response(6, qpath, nv::Error()); },
         prc::ClientMessage::HANDLE_DISCOVERY_RESPONSE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_log_lines();
        row.send();
        const auto answer = prober.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->tag(), row.tag);
        // The refusal keeps the serial of the request it answers, 5 or 6 as passed in the rows.
        EXPECT_EQ(answer->serial(), row.tag == prc::ClientMessage::HANDLE_QUARANTINE_RESPONSE ? 5u : 6u);
        EXPECT_EQ(answer->error().ShortDebugString(), "code: EC_BAD_MESSAGE_SIZE");
        // The result must be gone from the answer, since it is what made the message too large.
        EXPECT_FALSE(answer->has_qentry());
        EXPECT_EQ(answer->qpath_size(), 0);
        const auto lines = prober_lines();
        // An ASSERT, so that lines[1] below exists.
        ASSERT_EQ(lines.size(), 3u);
        const std::string tag = prc::ClientMessage::ClientMessageTag_Name(row.tag);
        // rfind with position 0 tests for a prefix. The text stops at the opening bracket, so the
        // size that follows is not fixed here.
        EXPECT_EQ(lines[1].rfind("Error: Prober <-- " + tag + ": Invalid IPC message size (", 0), 0u) << lines[1];
    }
    // An oversized result is a failure of that one request, not of the link, so the owner hears
    // nothing.
    EXPECT_TRUE(errors.empty());
}

// Nothing reaches a delegate that was never given or is gone; the link
// stays open and answers nothing.
TEST_F(PrbConnector, DropsMessagesWithoutTheirDelegate)
{
    // No delegate is given yet, so the first round below meets a link that never had one.
    auto connector = connect();
    // Two messages for each delegate. Each has the fields its tag needs, history_id 0 included, so
    // a missing delegate is the only reason to drop it; a lacking field could fail the link
    // instead.
    const std::string requests[] = {
        frame_of("tag: HANDLE_DISCOVERY_REQUEST serial: 1 qpath: '/q'"),
        frame_of("tag: HANDLE_QUARANTINE_REQUEST serial: 2 " + entry_text()),
        frame_of("tag: THREATS_NOTIFICATION history_id: 3"),
        frame_of("tag: THREATS_SUBSCRIBED dbpath: '/d' history_id: 0"),
    };
    for (const auto& frame : requests)
        prober.send_frame(frame);
    // The first round must be handled before the delegates are given below, or its messages could
    // reach them.
    prober.settle();

    // Weakly held: the link does not keep a delegate alive.
    connector->subscribe_to_threats(delegate);
    connector->register_handlers(prc::Handlers(), delegate);
    std::weak_ptr<recorder_t> gone = delegate;
    delegate.reset();
    // The fixture's reference was the last one, so this fails if the link kept a strong reference
    // from either call.
    EXPECT_TRUE(gone.expired());
    // The second round meets a link whose delegates were given and have since gone.
    for (const auto& frame : requests)
        prober.send_frame(frame);
    prober.settle();

    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(connector->is_open());
    // Reads off the two messages the link sent by itself. Nothing else should be waiting, so the
    // short receive that follows would show an answer to either request.
    EXPECT_TRUE(prober.expect(prc::ClientMessage::SUBSCRIBE_TO_THREATS));
    EXPECT_TRUE(prober.expect(prc::ClientMessage::REGISTER_HANDLERS_REQUEST));
    EXPECT_FALSE(prober.receive(100ms)) << "nothing is answered";
}

// A later delegate replaces the earlier one.
TEST_F(PrbConnector, ALaterDelegateReplacesTheEarlierOne)
{
    auto connector = connect();
    auto later = std::make_shared<recorder_t>();
    connector->subscribe_to_threats(delegate);
    connector->subscribe_to_threats(later);
    connector->register_handlers(prc::Handlers(), delegate);
    connector->register_handlers(prc::Handlers(), later);
    // One message for each of the two delegate roles, since each is given through its own call and
    // must be replaced on its own.
    prober.send_frame(frame_of("tag: THREATS_NOTIFICATION history_id: 1"));
    prober.send_frame(frame_of("tag: REGISTER_HANDLERS_RESPONSE"));
    prober.settle();
    // The earlier delegate is still alive in the fixture, so its silence shows that it was
    // replaced and not just that it expired.
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(later->calls, (std::vector<std::string>{"threats_notification_received 1", "handlers_registered {}"}));
}

// Every fault closes the link and reaches the owner once, with its code;
// only a refused tag is logged, after its "-->" line when it is handled.
TEST_F(PrbConnector, FailsTheLinkOnEveryFault)
{
    // The size 4 is passed because the literal holds zero bytes, at which a plain C string would
    // end. Read with the lowest byte first, it is 0x04000001. No body follows, so the link must
    // refuse the frame on its length alone.
    const std::string length_only = std::string("\x01\x00\x00\x04", 4); // 64 MiB + 1
    // Faults are found at two stages. A field the message format requires, such as restore_path or
    // an error's code, fails the parse and gives EC_BAD_MESSAGE_FORMAT. A field that is optional
    // in the format but needed by the link, such as history_id, origin or the stat's mtime, parses
    // well and is refused later with EC_PROTOCOL_VIOLATION.
    const struct {
        const char* name;
        std::string raw; // a whole frame; "" to send `frame` framed
        // For the tag no value names, replace(1, 1, ...) overwrites the byte after the tag's key.
        // Protobuf sets an unknown enum value of this kind aside as an unknown field, so the
        // required tag counts as missing, as in the row with no tag.
        std::string frame;
        nv::ErrorCode code;
        // The expected log in full. It is empty for faults found before the tag is looked at.
        // SCAN_INFO_NOTIFICATION and HANDLE_CURE_REQUEST are known names that this link does not
        // take, so they give only the refusal, with no "-->" line.
        std::vector<std::string> lines;
    } rows[] = {
        {"a body that does not parse", "", "\xff\xff", nv::EC_BAD_MESSAGE_FORMAT, {}},
        {"a tag no value names",
         "",
         frame_of("tag: THREATS_ALARM").replace(1, 1, "\x05"),
         nv::EC_BAD_MESSAGE_FORMAT,
         {}},
        {"no tag", "", frame_of("serial: 1"), nv::EC_BAD_MESSAGE_FORMAT, {}},
        {"an entry without restore_path",
         "",
         frame_of("tag: HANDLE_QUARANTINE_REQUEST serial: 1 qentry { entry_id: 'e' creation_time: 1 report { object: "
                  "'/f' } " +
                  full_stat + " detection_time: 9 origin: APP_PROBER }"),
         nv::EC_BAD_MESSAGE_FORMAT,
         {}},
        {"an error without code",
         "",
         frame_of("tag: THREATS_ALARM error { what: 'x' }"),
         nv::EC_BAD_MESSAGE_FORMAT,
         {}},
        {"a frame above 64 MiB", length_only, "", nv::EC_BAD_MESSAGE_SIZE, {}},
        {"THREATS_SUBSCRIBED without history_id",
         "",
         frame_of("tag: THREATS_SUBSCRIBED dbpath: '/d'"),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> THREATS_SUBSCRIBED", "Debug: Prober: THREATS_SUBSCRIBED: Protocol violation"}},
        {"THREATS_SUBSCRIBED without dbpath",
         "",
         frame_of("tag: THREATS_SUBSCRIBED history_id: 1"),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> THREATS_SUBSCRIBED", "Debug: Prober: THREATS_SUBSCRIBED: Protocol violation"}},
        {"THREATS_NOTIFICATION without history_id",
         "",
         frame_of("tag: THREATS_NOTIFICATION"),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> THREATS_NOTIFICATION", "Debug: Prober: THREATS_NOTIFICATION: Protocol violation"}},
        {"a quarantine request without serial",
         "",
         frame_of("tag: HANDLE_QUARANTINE_REQUEST " + entry_text()),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> HANDLE_QUARANTINE_REQUEST",
          "Debug: Prober: HANDLE_QUARANTINE_REQUEST: Protocol violation"}},
        {"a quarantine request without entry",
         "",
         frame_of("tag: HANDLE_QUARANTINE_REQUEST serial: 1"),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> HANDLE_QUARANTINE_REQUEST",
          "Debug: Prober: HANDLE_QUARANTINE_REQUEST: Protocol violation"}},
        {"an entry whose stat lacks mtime",
         "",
         frame_of("tag: HANDLE_QUARANTINE_REQUEST serial: 1 " +
                  entry_text("stat { dev: 1 ino: 2 size: 3 uid: 4 gid: 5 mode: 6 ctime: 8 }")),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> HANDLE_QUARANTINE_REQUEST",
          "Debug: Prober: HANDLE_QUARANTINE_REQUEST: Protocol violation"}},
        {"an entry whose stat lacks gid",
         "",
         frame_of("tag: HANDLE_QUARANTINE_REQUEST serial: 1 " +
                  entry_text("stat { dev: 1 ino: 2 size: 3 uid: 4 mode: 6 mtime: 7 ctime: 8 }")),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> HANDLE_QUARANTINE_REQUEST",
          "Debug: Prober: HANDLE_QUARANTINE_REQUEST: Protocol violation"}},
        {"an entry without origin",
         "",
         frame_of("tag: HANDLE_QUARANTINE_REQUEST serial: 1 " + entry_text(full_stat, "detection_time: 9")),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> HANDLE_QUARANTINE_REQUEST",
          "Debug: Prober: HANDLE_QUARANTINE_REQUEST: Protocol violation"}},
        {"an entry without detection_time",
         "",
         frame_of("tag: HANDLE_QUARANTINE_REQUEST serial: 1 " + entry_text(full_stat, "origin: APP_PROBER")),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> HANDLE_QUARANTINE_REQUEST",
          "Debug: Prober: HANDLE_QUARANTINE_REQUEST: Protocol violation"}},
        {"an update without quarantine_dir",
         "",
         frame_of("tag: HANDLE_UPDATE_QENTRY_REQUEST serial: 1 " + entry_text()),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> HANDLE_UPDATE_QENTRY_REQUEST",
          "Debug: Prober: HANDLE_UPDATE_QENTRY_REQUEST: Protocol violation"}},
        {"a discovery request without serial",
         "",
         frame_of("tag: HANDLE_DISCOVERY_REQUEST qpath: '/q'"),
         nv::EC_PROTOCOL_VIOLATION,
         {"Debug: Prober --> HANDLE_DISCOVERY_REQUEST", "Debug: Prober: HANDLE_DISCOVERY_REQUEST: Protocol violation"}},
        {"SCAN_INFO_NOTIFICATION",
         "",
         frame_of("tag: SCAN_INFO_NOTIFICATION"),
         nv::EC_UNEXPECTED_MESSAGE,
         {"Debug: Prober: SCAN_INFO_NOTIFICATION: Unexpected IPC message"}},
        {"HANDLE_CURE_REQUEST",
         "",
         frame_of("tag: HANDLE_CURE_REQUEST serial: 1"),
         nv::EC_UNEXPECTED_MESSAGE,
         {"Debug: Prober: HANDLE_CURE_REQUEST: Unexpected IPC message"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fault ends the link, so every row needs a new pair; the fixture's own prober is not
        // used here.
        prober_t peer(io);
        // Declared before connector, whose callback refers to it, so that it is destroyed after
        // it.
        std::vector<boost::system::error_code> failures;
        auto connector = sn_prb_connector_t::create(
            peer.local(), [&](const boost::system::error_code& ec) { failures.push_back(ec); });
        // With both delegates in place, an empty calls at the end means the message was refused,
        // not dropped for want of a delegate.
        connector->subscribe_to_threats(delegate);
        connector->register_handlers(prc::Handlers(), delegate);
        peer.settle();
        // Cleared only after both opening messages have gone out, because their "<--" lines would
        // otherwise be in the comparison below.
        clear_log_lines();
        delegate->calls.clear();
        if (row.raw.empty())
            peer.send_frame(row.frame);
        else
            peer.send_raw(row.raw);
        EXPECT_TRUE(peer.wait_closed());
        // Checks that the owner was told exactly once, and guards failures[0] on the next line.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], nv::make_error_code(row.code)) << failures[0].message();
        EXPECT_FALSE(connector->is_open());
        // The check comes before the call: a message that lacks a field must not reach the
        // delegate in part.
        EXPECT_TRUE(delegate->calls.empty());
        EXPECT_EQ(prober_lines(), row.lines);
    }
}

// The Prober's end reaches the owner once as the link's end; the owner is
// told nothing of a socket it closed itself.
TEST_F(PrbConnector, ReportsTheProbersEndButNotItsOwnClose)
{
    {
        // The inner scope drops this connector before the second half starts on a new pair.
        auto connector = connect();
        prober.close();
        prober.settle(200ms);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], nv::make_error_code(nv::EC_LINK_DISCONNECTED));
        // A send on the closed link is dropped without another report.
        connector->send_handle_update_qentry_response(1, nv::Error());
        prober.settle();
        // Still one: the count would be 2 if sending on the dead link reported its failure again.
        EXPECT_EQ(errors.size(), 1u);
    }
    // A new pair, as the fixture's prober has been closed above.
    prober_t other(io);
    std::vector<boost::system::error_code> failures;
    auto connector =
        sn_prb_connector_t::create(other.local(), [&](const boost::system::error_code& ec) { failures.push_back(ec); });
    connector->close();
    // Shows that close() really ended the socket, so the empty failures below is not just a link
    // that stayed open.
    EXPECT_TRUE(other.wait_closed());
    // Gives a late report time to arrive before the check that there is none.
    other.settle();
    EXPECT_TRUE(failures.empty());
}

} // namespace
