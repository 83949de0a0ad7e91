// The shared value records: sockets, networks, pairs, protocols, URL
// categories, connection matches, DNS block lists, the lists that wrap them,
// and the network incidents built from them.
#include "wire_rows.h"

#include <connection_match.pb.h>
#include <dnsxl.pb.h>
#include <incident.pb.h>
#include <list.pb.h>
#include <network.pb.h>
#include <pair.pb.h>
#include <protocol.pb.h>
#include <socket.pb.h>
#include <url_category.pb.h>

#include <google/protobuf/util/json_util.h>

namespace {

using namespace nv_test;

// ---------------------------------------------------------------------------
// Sockets, networks, pairs, connection matches, DNS block lists

TEST(SharedValuesWire, BuiltRecordsEncodeToTheirBytes)
{
    // Each row gives a label, a message built in code and the bytes it must encode to. A tag is
    // the field number shifted left by three, plus the wire type: 0A is field 1 with a length, 10
    // is field 2 as a varint, 12 is field 2 with a length. Renumbering or retyping a field in a
    // schema therefore shows up here as changed bytes.
    RunEncodeRows({
        {"IPAddress with empty address counts as set", Make<nv::IPAddress>([](nv::IPAddress& m) { m.set_address(""); }),
         "0A 00"},
        {"IPSocket port 0 counts as set", Make<nv::IPSocket>([](nv::IPSocket& m) {
             m.set_address("::1");
             // Presence is tracked apart from the value, so setting 0 still writes 10 00. Without
             // the call the required port would be missing and the message incomplete.
             m.set_port(0);
         }),
         "0A 03 3A 3A 31 10 00"},
        {"IPSocket port above 65535 passes unchanged", Make<nv::IPSocket>([](nv::IPSocket& m) {
             m.set_address("::1");
             // The field is a plain varint with no range check, so a caller must test the port
             // itself. 70000 is cut into groups of seven bits, lowest first: 70, 22 and 04 in hex,
             // and the first two carry the continuation bit, giving F0 A2 04.
             m.set_port(70000);
         }),
         "0A 03 3A 3A 31 10 F0 A2 04"},
        {"IPSocketAnyPort", Make<nv::IPSocketAnyPort>([](nv::IPSocketAnyPort& m) {
             m.set_address("::1");
             // The bytes match those of an IPSocket with the same values;
             // TwinRecordsParseAsEachOther relies on this.
             m.set_port(22);
         }),
         "0A 03 3A 3A 31 10 16"},
        {"IPNetwork with any mask", Make<nv::IPNetwork>([](nv::IPNetwork& m) {
             m.set_address("10.0.0.0");
             // All 32 bits set need five varint bytes: four hold 28 bits and the final 0F holds
             // the remaining four. The value is far beyond any prefix length, so the schema puts
             // no limit on a mask.
             m.set_mask(0xFFFFFFFFu);
         }),
         "0A 08 31 30 2E 30 2E 30 2E 30 10 FF FF FF FF 0F"},
        {"OptionalIPSocket without socket", Make<nv::OptionalIPSocket>([](nv::OptionalIPSocket&) {}), ""},
        {"OptionalIPSocket with socket", Make<nv::OptionalIPSocket>([](nv::OptionalIPSocket& m) {
             // The first mutable_socket() call creates the socket and the second returns the same
             // one. Its seven bytes are wrapped behind the outer tag and length, 0A 07.
             m.mutable_socket()->set_address("::1");
             m.mutable_socket()->set_port(22);
         }),
         "0A 07 0A 03 3A 3A 31 10 16"},
        {"AnySocket with type unset", Make<nv::AnySocket>([](nv::AnySocket&) {}), ""},
        {"AnySocket local empty is not type unset", Make<nv::AnySocket>([](nv::AnySocket& m) { m.set_local(""); }),
         "0A 00"},
        {"AnySocket ip", Make<nv::AnySocket>([](nv::AnySocket& m) {
             // Field 2 carries the ip member, hence the tag 12, while local uses 0A. The wire
             // holds no separate marker for the chosen member; the tag alone tells which one is
             // set.
             m.mutable_ip()->set_address("::1");
             m.mutable_ip()->set_port(22);
         }),
         "12 07 0A 03 3A 3A 31 10 16"},
        {"StringPair both empty", Make<nv::StringPair>([](nv::StringPair& m) {
             m.set_first("");
             m.set_second("");
         }),
         "0A 00 12 00"},
        {"StringPair texts pass without UTF-8 test", Make<nv::StringPair>([](nv::StringPair& m) {
             // Neither text is valid UTF-8: FF can't occur in it at all, and C3 opens a two-byte
             // sequence that 28 can't continue. Both must still reach the wire unchanged, so a
             // reader of a StringPair can't assume well-formed text.
             m.set_first("\xFF");
             m.set_second("\xC3\x28");
         }),
         "0A 01 FF 12 02 C3 28"},
        {"StringBytesPair second holds any bytes, zero bytes included",
         Make<nv::StringBytesPair>([](nv::StringBytesPair& m) {
             m.set_first("a");
             // The explicit length is needed: built from the bare literal, the string would end at
             // the leading zero byte and come out empty.
             m.set_second(std::string("\x00\xFF", 2));
         }),
         "0A 01 61 12 02 00 FF"},
        {"ConnectionMatch empty", Make<nv::ConnectionMatch>([](nv::ConnectionMatch&) {}), ""},
        {"ConnectionMatch all parts, port 0 counts as set", Make<nv::ConnectionMatch>([](nv::ConnectionMatch& m) {
             m.set_exe_path("/b");
             m.set_address("a");
             // None of the three parts is required, as the empty row before this one shows, so the
             // 18 00 at the end is what separates a match on port 0 from a match with no port.
             m.set_port(0);
         }),
         "0A 02 2F 62 12 01 61 18 00"},
        {"DNSxL mask and value 0 satisfy the requirement", Make<nv::DNSxL>([](nv::DNSxL& m) {
             m.set_zone("z");
             // Required means present, not non-zero. Both zeros are written as 10 00 18 00, and
             // leaving out either call would make the record incomplete.
             m.set_mask(0);
             m.set_value(0);
         }),
         "0A 01 7A 10 00 18 00"},
        {"DNSxLReport records unpacked, in order", Make<nv::DNSxLReport>([](nv::DNSxLReport& m) {
             m.set_zone("z");
             m.set_resource("r");
             // The field is declared unpacked, so each record repeats the tag 18: 2 and 10 become
             // 18 02 18 0A. Packed form would put both behind one 1A tag and a length.
             m.add_record(2);
             m.add_record(10);
         }),
         "0A 01 7A 12 01 72 18 02 18 0A"},
        {"DNSxLReport without records has no field 3", Make<nv::DNSxLReport>([](nv::DNSxLReport& m) {
             // A repeated field has no presence of its own. With no elements it leaves no trace on
             // the wire, and the report is still complete because only its texts are required
             // here.
             m.set_zone("z");
             m.set_resource("r");
         }),
         "0A 01 7A 12 01 72"},
    });
}

TEST(SharedValuesWire, ParsedInputReencodesCanonically)
{
    // Each row holds the input bytes, the bytes expected after encoding again, and a check on the
    // message. The two byte columns differ where parsing normalizes something. In the last row 18
    // 05, then the packed 1A 02 02 0A, then 18 02 yield the records 5, 2, 10, 2, each written out
    // with its own tag.
    RunParseRows({
        {"AnySocket local then ip keeps ip", &nv::AnySocket::default_instance(), "0A 01 78 12 07 0A 03 3A 3A 31 10 16",
         "12 07 0A 03 3A 3A 31 10 16", Check<nv::AnySocket>([](const nv::AnySocket& m) {
             // The two members share a oneof, so the last one on the wire wins. The earlier local
             // text "x" is dropped and doesn't come back on output.
             EXPECT_EQ(m.type_case(), nv::AnySocket::kIp);
             EXPECT_EQ(m.ip().port(), 22u);
         })},
        {"AnySocket ip then local keeps local", &nv::AnySocket::default_instance(),
         "12 07 0A 03 3A 3A 31 10 16 0A 01 78", "0A 01 78", Check<nv::AnySocket>([](const nv::AnySocket& m) {
             // This is the mirror case: the complete ip arrives first and is discarded whole when
             // local follows. Together the two rows show that arrival order decides, not field
             // number.
             EXPECT_EQ(m.type_case(), nv::AnySocket::kLocal);
             EXPECT_EQ(m.local(), "x");
         })},
        {"undeclared field 3 of IPSocket is kept, written after the declared ones", &nv::IPSocket::default_instance(),
         "18 07 0A 03 3A 3A 31 10 16", "0A 03 3A 3A 31 10 16 18 07", Check<nv::IPSocket>([](const nv::IPSocket& m) {
             // The input opens with 18 07, field 3 holding 7, which IPSocket doesn't declare. The
             // parser stores it with the unknown fields, and the serializer writes those after the
             // known ones, so it moves from the front to the back but isn't lost.
             EXPECT_EQ(m.address(), "::1");
             EXPECT_EQ(m.unknown_fields().field_count(), 1);
         })},
        {"DNSxLReport packed records come out unpacked", &nv::DNSxLReport::default_instance(),
         "0A 01 7A 12 01 72 1A 02 02 0A", "0A 01 7A 12 01 72 18 02 18 0A",
         Check<nv::DNSxLReport>([](const nv::DNSxLReport& m) {
             // The size is asserted, not merely expected, since record(0) and record(1) must not
             // be read on a shorter list. The input 1A 02 02 0A is one packed run of two bytes,
             // accepted although the schema declares the field unpacked.
             ASSERT_EQ(m.record_size(), 2);
             EXPECT_EQ(m.record(0), 2u);
             EXPECT_EQ(m.record(1), 10u);
         })},
        {"DNSxLReport packed and unpacked chunks all taken in order, duplicates kept",
         &nv::DNSxLReport::default_instance(), "0A 01 7A 12 01 72 18 05 1A 02 02 0A 18 02",
         "0A 01 7A 12 01 72 18 05 18 02 18 0A 18 02",
         Check<nv::DNSxLReport>([](const nv::DNSxLReport& m) { EXPECT_EQ(m.record_size(), 4); })},
    });
}

TEST(SharedValuesWire, MissingRequiredFieldsFailTheStrictParse)
{
    // The rows cover two rules. A message with required fields fails when one is missing, zero
    // bytes included. The check also goes down into submessages: OptionalIPSocket may lack its
    // socket altogether, but once a socket is there it must have a port.
    RunIncompleteRows({
        {"IPSocket without port", &nv::IPSocket::default_instance(), "0A 03 3A 3A 31", nullptr},
        {"IPSocketAnyPort without port", &nv::IPSocketAnyPort::default_instance(), "0A 03 3A 3A 31", nullptr},
        {"IPSocket without anything", &nv::IPSocket::default_instance(), "", nullptr},
        {"IPAddress without address", &nv::IPAddress::default_instance(), "", nullptr},
        {"IPNetwork without mask", &nv::IPNetwork::default_instance(), "0A 01 61", nullptr},
        {"OptionalIPSocket whose socket lacks port", &nv::OptionalIPSocket::default_instance(), "0A 05 0A 03 3A 3A 31",
         nullptr},
        {"AnySocket whose ip lacks port", &nv::AnySocket::default_instance(), "12 05 0A 03 3A 3A 31", nullptr},
        {"StringPair without second", &nv::StringPair::default_instance(), "0A 01 61", nullptr},
        {"StringBytesPair without second", &nv::StringBytesPair::default_instance(), "0A 01 61", nullptr},
        {"DNSxL without value", &nv::DNSxL::default_instance(), "0A 01 7A 10 00", nullptr},
        {"DNSxLReport without resource", &nv::DNSxLReport::default_instance(), "0A 01 7A 18 01", nullptr},
    });
}

TEST(SharedValuesWire, TwinRecordsParseAsEachOther)
{
    // The wire carries field numbers and wire types but no message names, so two records with the
    // same layout can be read as each other. A new number or type for a field in just one of them
    // would break this.
    const std::string socket = Bytes("0A 03 3A 3A 31 10 16");
    nv::IPSocketAnyPort any_port;
    ASSERT_TRUE(any_port.ParseFromString(socket));
    EXPECT_EQ(any_port.address(), "::1");
    EXPECT_EQ(any_port.port(), 22u);
    nv::IPSocket back;
    // Going back through the first type must reproduce the starting bytes, which shows that no
    // field ended up among the unknown ones under a different number.
    ASSERT_TRUE(back.ParseFromString(any_port.SerializeAsString()));
    EXPECT_EQ(back.SerializeAsString(), socket);

    // Strings and bytes share the length-delimited wire type. The second part, C3 28, is
    // deliberately not valid UTF-8, so the trip also shows that the text variant takes whatever
    // the bytes variant may hold.
    const std::string pair = Bytes("0A 01 61 12 02 C3 28");
    nv::StringBytesPair bytes_pair;
    ASSERT_TRUE(bytes_pair.ParseFromString(pair));
    EXPECT_EQ(bytes_pair.second(), "\xC3\x28");
    nv::StringPair string_pair;
    ASSERT_TRUE(string_pair.ParseFromString(bytes_pair.SerializeAsString()));
    EXPECT_EQ(string_pair.SerializeAsString(), pair);
}

TEST(SharedValuesWire, PairSecondIsTextInOneAndBytesInTheOther)
{
    // On the wire the twins can't be told apart, but JSON follows the declared type. The bytes 68
    // 69 of "hi" stay as they are in a string field and turn into base64, aGk=, in a bytes field.
    // Swapping one record for the other would silently change the JSON form.
    nv::StringPair text;
    text.set_first("k");
    text.set_second("hi");
    nv::StringBytesPair bytes;
    bytes.set_first("k");
    bytes.set_second("hi");
    std::string text_json, bytes_json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(text, &text_json).ok());
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(bytes, &bytes_json).ok());
    EXPECT_EQ(text_json, R"({"first":"k","second":"hi"})");
    EXPECT_EQ(bytes_json, R"({"first":"k","second":"aGk="})");
}

TEST(SharedValuesOneof, SettingOrMergingAMemberReplacesTheOther)
{
    nv::AnySocket s;
    s.set_local("/run/x");
    // Asking for the mutable ip is enough to switch the oneof: local is cleared at this point,
    // before the address is set.
    s.mutable_ip()->set_address("::1");
    EXPECT_EQ(s.type_case(), nv::AnySocket::kIp);
    // Reading a member that isn't selected returns its default and doesn't select it. An empty
    // result therefore doesn't prove that local is set to an empty text; type_case() does.
    EXPECT_EQ(s.local(), "");
    s.set_local("/run/y");
    EXPECT_EQ(s.type_case(), nv::AnySocket::kLocal);
    EXPECT_FALSE(s.has_ip());

    // When the source has a different member selected, merging switches the target over, and the
    // ip it held is gone.
    nv::AnySocket target;
    target.mutable_ip()->set_address("::1");
    nv::AnySocket local_source;
    local_source.set_local("/run/z");
    target.MergeFrom(local_source);
    EXPECT_EQ(target.type_case(), nv::AnySocket::kLocal);
    EXPECT_EQ(target.local(), "/run/z");

    // When both sides have the same message member selected, it is merged field by field and not
    // replaced. The source sets only port 80, so the result is "::1" from the target with port 80.
    // The source socket has no address, which merging doesn't mind.
    nv::AnySocket ip_target, ip_source;
    ip_target.mutable_ip()->set_address("::1");
    ip_target.mutable_ip()->set_port(22);
    ip_source.mutable_ip()->set_port(80);
    ip_target.MergeFrom(ip_source);
    EXPECT_EQ(ip_target.ip().address(), "::1");
    EXPECT_EQ(ip_target.ip().port(), 80u);
}

TEST(SharedValuesDefaults, AbsentSocketReadsAsAnEmptyIncompleteSocket)
{
    // No field is required at this level, so an empty record is complete. The later reads of
    // socket() go to the default instance and don't create a socket, which is why the absent
    // socket can be incomplete while its owner is not.
    nv::OptionalIPSocket o;
    EXPECT_TRUE(o.IsInitialized());
    EXPECT_FALSE(o.has_socket());
    EXPECT_EQ(o.socket().address(), "");
    EXPECT_EQ(o.socket().port(), 0u);
    EXPECT_FALSE(o.socket().IsInitialized());

    // Clear() removes presence along with the values, so nothing is written, not even 0A 00 10 00.
    // The partial serializer is needed because the cleared socket lacks its required fields.
    nv::IPSocket cleared;
    cleared.set_address("::1");
    cleared.set_port(1);
    cleared.Clear();
    EXPECT_EQ(cleared.SerializePartialAsString(), "");
}

TEST(SharedValuesMerge, DNSxLReportAppendsRecordsAndReplacesTexts)
{
    // The three merge outcomes are set up together: zone is set on both sides and takes the
    // source's "b", resource is unset in the source and keeps "r1", and records are appended.
    nv::DNSxLReport target, source;
    target.set_zone("a");
    target.set_resource("r1");
    target.add_record(1);
    source.set_zone("b");
    source.add_record(1);
    source.add_record(2);
    target.MergeFrom(source);
    EXPECT_EQ(target.zone(), "b");
    EXPECT_EQ(target.resource(), "r1");
    // One record plus two gives three. The value 1 occurs on both sides and stays twice, since
    // merging doesn't remove duplicates; code that needs distinct records must do that itself.
    ASSERT_EQ(target.record_size(), 3);
    EXPECT_EQ(target.record(0), 1u);
    EXPECT_EQ(target.record(1), 1u);
    EXPECT_EQ(target.record(2), 2u);
}

// ---------------------------------------------------------------------------
// Protocols and URL categories

TEST(SharedValuesEnums, DeclaredValuesNamesAndDisplayTexts)
{
    // Each entry holds the number, the name and the display text, with nullptr where the value has
    // no text. The numbers go over the wire, so changing one alters the meaning of data already
    // encoded.
    ExpectEnum(
        nv::Protocol_descriptor(),
        {{1, "SMTP", nullptr}, {2, "POP3", nullptr}, {3, "IMAP", nullptr}, {4, "HTTP", nullptr}, {5, "FTP", nullptr}});
    // The numbering jumps from 17 to 20. Values 18 and 19 are undeclared, and the list and
    // incident tests use them as unknown categories, so declaring either would change the results
    // expected there.
    ExpectEnum(nv::UrlCategory_descriptor(), {{1, "UC_INFECTION_SOURCE", "Known infection source"},
                                              {2, "UC_NOT_RECOMMENDED", "Not recommended site"},
                                              {3, "UC_ADULT_CONTENT", "Adult content"},
                                              {4, "UC_VIOLENCE", "Violence"},
                                              {5, "UC_WEAPONS", "Weapons"},
                                              {6, "UC_GAMBLING", "Gambling"},
                                              {7, "UC_DRUGS", "Drugs"},
                                              {8, "UC_OBSCENE_LANGUAGE", "Obscene language"},
                                              {9, "UC_CHATS", "Chats"},
                                              {10, "UC_TERRORISM", "Terrorism"},
                                              {11, "UC_FREE_EMAIL", "Free email service"},
                                              {12, "UC_SOCIAL_NETWORKS", "Social networks"},
                                              {13, "UC_OWNERS_NOTICE", "Copyright owner's notice"},
                                              {14, "UC_ONLINE_GAMES", "Online games"},
                                              {15, "UC_ANONYMIZERS", "Anonymizers"},
                                              {16, "UC_CRYPTOCURRENCY_MINING_POOLS", "Cryptocurrency mining pools"},
                                              {17, "UC_JOBS", "Jobs"},
                                              {20, "UC_BLACK_LIST", "Black list"}});
    // These enumerations are nested in messages, so the generated functions carry the message name
    // as a prefix. Like the two above they start at 1, which leaves 0 as an invalid number.
    ExpectEnum(nv::Connection_Divert_descriptor(),
               {{1, "INPUT", nullptr}, {2, "OUTPUT", nullptr}, {3, "FORWARD", nullptr}});
    ExpectEnum(nv::HttpBlock_Direction_descriptor(), {{1, "REQUEST", nullptr}, {2, "RESPONSE", nullptr}});
    ExpectEnum(nv::MailIncident_Action_descriptor(), {{1, "REPACKED", nullptr},
                                                      {2, "REJECTED", nullptr},
                                                      {3, "DISCARDED", nullptr},
                                                      {4, "CURED", nullptr},
                                                      {5, "QUARANTINED", nullptr},
                                                      {6, "DELETED", nullptr}});
}

TEST(SharedValuesEnums, ValidSets)
{
    // The set must be put together by hand because of the gap: 1 to 17 as one range and then 20,
    // eighteen values in all. Range includes both ends, as Range(1, 5) for the five protocols
    // shows.
    std::vector<int> categories = Range(1, 17);
    categories.push_back(20);
    ExpectValidSet("Protocol", nv::Protocol_IsValid, Range(1, 5));
    ExpectValidSet("UrlCategory", nv::UrlCategory_IsValid, categories);
    ExpectValidSet("Connection.Divert", nv::Connection_Divert_IsValid, Range(1, 3));
    ExpectValidSet("HttpBlock.Direction", nv::HttpBlock_Direction_IsValid, Range(1, 2));
    ExpectValidSet("MailIncident.Action", nv::MailIncident_Action_IsValid, Range(1, 6));
}

// ---------------------------------------------------------------------------
// Lists

TEST(SharedListsWire, EveryListButIPListIsEmptyAndCompleteFromZeroBytes)
{
    // IPList is left out because both its sub-lists are required, so zero bytes can't form a
    // complete one; its failures are in the incomplete rows below. The pointers refer to the
    // static default instances and own nothing.
    const std::vector<const google::protobuf::Message*> lists{&nv::StringList::default_instance(),
                                                              &nv::StringBytesPairList::default_instance(),
                                                              &nv::PathList::default_instance(),
                                                              &nv::IPAddressList::default_instance(),
                                                              &nv::IPSocketList::default_instance(),
                                                              &nv::IPNetworkList::default_instance(),
                                                              &nv::AnySocketList::default_instance(),
                                                              &nv::UrlCategoryList::default_instance(),
                                                              &nv::VirusTypeList::default_instance(),
                                                              &nv::VirusList::default_instance(),
                                                              &nv::ProtocolList::default_instance(),
                                                              &nv::StringPairList::default_instance(),
                                                              &nv::ConnectionMatchList::default_instance(),
                                                              &nv::DNSxLList::default_instance()};
    for (const auto* prototype : lists) {
        // The loop runs the same checks for each type, so a failure would not tell which list it
        // belongs to without the type name in the trace.
        SCOPED_TRACE(prototype->GetTypeName());
        // New() makes a fresh mutable message of the prototype's own type and hands it to the
        // caller, so the unique_ptr has to own it. The shared default instance itself must stay
        // unchanged.
        std::unique_ptr<google::protobuf::Message> m(prototype->New());
        EXPECT_EQ(m->SerializeAsString(), "");
        // An empty input parses only if the type has no required field, so adding one to any list
        // here makes this line fail.
        ASSERT_TRUE(m->ParseFromString(""));
        EXPECT_TRUE(m->IsInitialized());
    }
}

TEST(SharedListsWire, BuiltListsEncodeToTheirBytes)
{
    RunEncodeRows({
        {"IPList with both sub-lists present and empty", Make<nv::IPList>([](nv::IPList& m) {
             // The results are ignored on purpose: the calls alone mark both sub-lists as present,
             // written as 0A 00 and 12 00. An empty sub-list meets the requirement, an absent one
             // doesn't.
             m.mutable_net_list();
             m.mutable_addr_list();
         }),
         "0A 00 12 00"},
        {"UrlCategoryList unpacked", Make<nv::UrlCategoryList>([](nv::UrlCategoryList& m) {
             // Each item repeats the tag 08: category 3 gives 08 03 and category 20 gives 08 14. A
             // packed field would begin with 0A and a length.
             m.add_item(nv::UC_ADULT_CONTENT);
             m.add_item(nv::UC_BLACK_LIST);
         }),
         "08 03 08 14"},
        {"ProtocolList unpacked", Make<nv::ProtocolList>([](nv::ProtocolList& m) {
             // The larger value is added first on purpose: 5 before 1 must come out in that order,
             // so the list keeps insertion order and doesn't sort.
             m.add_item(nv::FTP);
             m.add_item(nv::SMTP);
         }),
         "08 05 08 01"},
        {"VirusTypeList unpacked", Make<nv::VirusTypeList>([](nv::VirusTypeList& m) {
             m.add_item(nv::SF_HACKTOOL);
             m.add_item(nv::SF_KNOWN_VIRUS);
         }),
         "08 08 08 01"},
        {"StringList keeps duplicates and non-UTF-8 items", Make<nv::StringList>([](nv::StringList& m) {
             m.add_item("a");
             // The middle item is invalid UTF-8, and the first and last are equal. All three are
             // written as given, so the list acts neither as a set nor as a text filter.
             m.add_item("\xC3\x28");
             m.add_item("a");
         }),
         "0A 01 61 0A 02 C3 28 0A 01 61"},
        {"PathList accepts a relative path", Make<nv::PathList>([](nv::PathList& m) { m.add_path("rel"); }),
         "0A 03 72 65 6C"},
        {"AnySocketList of a local-only and an empty socket", Make<nv::AnySocketList>([](nv::AnySocketList& m) {
             // The first element has local set to an empty text and takes two bytes, 0A 00, inside
             // its own 0A 02. The second has no member set and takes none, giving a bare 0A 00.
             // The same pair of bytes thus means different things at the two levels.
             m.add_socket()->set_local("");
             m.add_socket();
         }),
         "0A 02 0A 00 0A 00"},
        {"ConnectionMatchList whatever its elements hold",
         Make<nv::ConnectionMatchList>([](nv::ConnectionMatchList& m) {
             // A ConnectionMatch has no required parts, so an element with nothing set is valid
             // and still counts: it is written as 0A 00 and not skipped.
             m.add_item();
             m.add_item()->set_port(0);
         }),
         "0A 00 0A 02 18 00"},
        {"IPSocketList", Make<nv::IPSocketList>([](nv::IPSocketList& m) {
             // The list owns the element that add_ip() returns; the pointer is only borrowed to
             // fill it in. Both fields must be set, or the whole list would be incomplete.
             auto* s = m.add_ip();
             s->set_address("::1");
             s->set_port(22);
         }),
         "0A 07 0A 03 3A 3A 31 10 16"},
        {"VirusList", Make<nv::VirusList>([](nv::VirusList& m) {
             auto* v = m.add_item();
             v->set_type(nv::SF_ADWARE);
             v->set_name("n");
         }),
         "0A 05 08 04 12 01 6E"},
        {"StringPairList", Make<nv::StringPairList>([](nv::StringPairList& m) {
             auto* p = m.add_item();
             p->set_first("a");
             p->set_second("b");
         }),
         "0A 06 0A 01 61 12 01 62"},
        {"StringBytesPairList", Make<nv::StringBytesPairList>([](nv::StringBytesPairList& m) {
             auto* p = m.add_item();
             p->set_first("a");
             // This makes a string of one zero byte, so its length on the wire is 01 and not 00.
             p->set_second(std::string(1, '\0'));
         }),
         "0A 06 0A 01 61 12 01 00"},
        {"DNSxLList", Make<nv::DNSxLList>([](nv::DNSxLList& m) {
             auto* d = m.add_item();
             d->set_zone("z");
             // 255 no longer fits in seven bits and takes two varint bytes, FF 01. The element is
             // therefore eight bytes long: three for the zone, three for the mask and two for the
             // value.
             d->set_mask(255);
             d->set_value(2);
         }),
         "0A 08 0A 01 7A 10 FF 01 18 02"},
    });
}

TEST(SharedListsWire, ParsedListsReencodeCanonically)
{
    // Several rows feed enum numbers that aren't declared. The parser doesn't fail on them; it
    // moves them to the unknown fields, which are written last. A negative number is sign-extended
    // to 64 bits, so -1 takes ten bytes after its tag and keeps them when written again.
    RunParseRows({
        {"UrlCategoryList packed", &nv::UrlCategoryList::default_instance(), "0A 02 03 14", "08 03 08 14",
         Check<nv::UrlCategoryList>([](const nv::UrlCategoryList& m) {
             // The input 0A 02 03 14 is a packed run of 3 and 20. It is accepted for this unpacked
             // field and comes out with one tag per item.
             ASSERT_EQ(m.item_size(), 2);
             EXPECT_EQ(m.item(0), nv::UC_ADULT_CONTENT);
             EXPECT_EQ(m.item(1), nv::UC_BLACK_LIST);
         })},
        {"UrlCategoryList 18 moves behind the valid values", &nv::UrlCategoryList::default_instance(),
         "08 03 08 12 08 14", "08 03 08 14 08 12", Check<nv::UrlCategoryList>([](const nv::UrlCategoryList& m) {
             // The input holds 3, 18 and 20. Since 18 isn't declared, the list sees two items, and
             // the output order becomes 3, 20, 18. Code that needs the original position of an
             // unknown category can't get it from the re-encoded bytes.
             EXPECT_EQ(m.item_size(), 2);
             EXPECT_EQ(m.unknown_fields().field_count(), 1);
         })},
        {"UrlCategoryList 0 and 19 are not values", &nv::UrlCategoryList::default_instance(), "08 00 08 13",
         "08 00 08 13", Check<nv::UrlCategoryList>([](const nv::UrlCategoryList& m) { EXPECT_EQ(m.item_size(), 0); })},
        {"UrlCategoryList negative value keeps its ten bytes", &nv::UrlCategoryList::default_instance(),
         "08 FF FF FF FF FF FF FF FF FF 01 08 01", "08 01 08 FF FF FF FF FF FF FF FF FF 01",
         Check<nv::UrlCategoryList>([](const nv::UrlCategoryList& m) { EXPECT_EQ(m.item_size(), 1); })},
        {"VirusTypeList 9 is not a value", &nv::VirusTypeList::default_instance(), "08 09 08 08", "08 08 08 09",
         Check<nv::VirusTypeList>([](const nv::VirusTypeList& m) {
             ASSERT_EQ(m.item_size(), 1);
             EXPECT_EQ(m.item(0), nv::SF_HACKTOOL);
         })},
        {"ProtocolList packed run with 9 inside", &nv::ProtocolList::default_instance(), "0A 03 01 09 02",
         "08 01 08 02 08 09", Check<nv::ProtocolList>([](const nv::ProtocolList& m) {
             // The packed run 01 09 02 is split up: 1 and 2 become items, while 9 is taken out of
             // the middle and stored as a separate unknown field, written as 08 09 at the end.
             ASSERT_EQ(m.item_size(), 2);
             EXPECT_EQ(m.item(0), nv::SMTP);
             EXPECT_EQ(m.item(1), nv::POP3);
             EXPECT_EQ(m.unknown_fields().field_count(), 1);
         })},
        {"ProtocolList mixed packed and unpacked, duplicates kept", &nv::ProtocolList::default_instance(),
         "08 04 0A 02 04 05 08 00", "08 04 08 04 08 05 08 00",
         Check<nv::ProtocolList>([](const nv::ProtocolList& m) { EXPECT_EQ(m.item_size(), 3); })},
        {"StringList varint record is not an item", &nv::StringList::default_instance(), "08 05 0A 01 61",
         "0A 01 61 08 05", Check<nv::StringList>([](const nv::StringList& m) {
             // The input 08 05 has the right field number but the varint wire type, and a string
             // item needs a length. The parser treats such a record as unknown, so only "a"
             // becomes an item.
             ASSERT_EQ(m.item_size(), 1);
             EXPECT_EQ(m.item(0), "a");
         })},
        {"IPList two net_list records merge in wire order", &nv::IPList::default_instance(),
         "0A 07 0A 05 0A 01 61 10 08 12 00 0A 07 0A 05 0A 01 62 10 10",
         "0A 0E 0A 05 0A 01 61 10 08 0A 05 0A 01 62 10 10 12 00", Check<nv::IPList>([](const nv::IPList& m) {
             // A singular message field that arrives twice is merged, so the networks of both
             // net_list records are joined: two bodies of 7 bytes become one of 14, 0A 0E. The
             // empty addr_list between them doesn't interrupt this and is written last.
             ASSERT_EQ(m.net_list().network_size(), 2);
             EXPECT_EQ(m.net_list().network(0).address(), "a");
             EXPECT_EQ(m.net_list().network(1).address(), "b");
         })},
        {"IPList two addr_list records merge in wire order", &nv::IPList::default_instance(),
         "12 05 0A 03 0A 01 61 0A 00 12 05 0A 03 0A 01 62", "0A 00 12 0A 0A 03 0A 01 61 0A 03 0A 01 62",
         Check<nv::IPList>([](const nv::IPList& m) { EXPECT_EQ(m.addr_list().ip_size(), 2); })},
    });
}

TEST(SharedListsWire, ListsWithAnIncompleteElementFailTheStrictParse)
{
    // One incomplete element makes the whole list fail, however deep the gap lies. In the
    // VirusList row with type 9 the number is undeclared, so it goes to the element's unknown
    // fields and the required type counts as missing. Its 08 09 then moves behind the name, inside
    // the element, which is why that row names different output bytes.
    RunIncompleteRows({
        {"IPList from zero bytes", &nv::IPList::default_instance(), "", nullptr},
        {"IPList without addr_list", &nv::IPList::default_instance(), "0A 00", nullptr},
        {"IPList with an incomplete network", &nv::IPList::default_instance(), "0A 05 0A 03 0A 01 61 12 00", nullptr},
        {"IPSocketList element without port", &nv::IPSocketList::default_instance(), "0A 05 0A 03 3A 3A 31", nullptr},
        {"IPAddressList element without address", &nv::IPAddressList::default_instance(), "0A 00", nullptr},
        {"IPNetworkList element without mask", &nv::IPNetworkList::default_instance(), "0A 03 0A 01 61", nullptr},
        {"AnySocketList element whose ip lacks port", &nv::AnySocketList::default_instance(),
         "0A 07 12 05 0A 03 3A 3A 31", nullptr},
        {"VirusList element without name", &nv::VirusList::default_instance(), "0A 02 08 01", nullptr},
        {"VirusList element with type 9 only", &nv::VirusList::default_instance(), "0A 05 08 09 12 01 6E",
         "0A 05 12 01 6E 08 09"},
        {"StringPairList element without second", &nv::StringPairList::default_instance(), "0A 03 0A 01 61", nullptr},
        {"StringBytesPairList element without first", &nv::StringBytesPairList::default_instance(), "0A 03 12 01 61",
         nullptr},
        {"DNSxLList element without value", &nv::DNSxLList::default_instance(), "0A 05 0A 01 7A 10 00", nullptr},
    });
}

TEST(SharedListsMerge, IPListMergesEachSubListAndCreatesAbsentOnes)
{
    nv::IPList target, source;
    // The target starts incomplete, with addresses only. The source has to supply the missing
    // net_list for the merged result to be complete.
    target.mutable_addr_list()->add_ip()->set_address("a");
    source.mutable_addr_list()->add_ip()->set_address("b");
    auto* net = source.mutable_net_list()->add_network();
    net->set_address("n");
    net->set_mask(8);
    target.MergeFrom(source);
    // Completeness shows that the merge created the absent net_list. The existing addr_list was
    // extended and not replaced: "a" from the target stays ahead of "b" from the source.
    EXPECT_TRUE(target.IsInitialized());
    ASSERT_EQ(target.addr_list().ip_size(), 2);
    EXPECT_EQ(target.addr_list().ip(0).address(), "a");
    EXPECT_EQ(target.addr_list().ip(1).address(), "b");
    ASSERT_TRUE(target.has_net_list());
    EXPECT_EQ(target.net_list().network_size(), 1);
}

TEST(SharedListsSchema, PathsCarryTheAbsolutePathHint)
{
    const auto* path = nv::PathList::descriptor()->FindFieldByName("path");
    // A renamed field would give a null descriptor here, so the assertion has to stop the test
    // before options() is called on it.
    ASSERT_NE(path, nullptr);
    // The hint is an option on the field descriptor, not a rule of the parser or serializer.
    // PathList encodes the relative path "rel" in an earlier row, so whoever reads the paths has
    // to act on the hint.
    EXPECT_EQ(path->options().GetExtension(nv::hint), nv::HINT_ABSPATH);
    const auto* item = nv::StringList::descriptor()->FindFieldByName("item");
    ASSERT_NE(item, nullptr);
    // HasExtension is asked because GetExtension would return a default value for a field without
    // the option and so couldn't show that the hint is absent.
    EXPECT_FALSE(item->options().HasExtension(nv::hint));
}

// ---------------------------------------------------------------------------
// Network incidents

TEST(SharedIncidentsWire, BuiltIncidentsEncodeToTheirBytes)
{
    RunEncodeRows({
        {"origin and pid only is complete", Make<nv::NetIncident>([](nv::NetIncident& m) {
             m.set_origin(nv::APP_HUBD);
             m.set_origin_pid(1);
         }),
         "08 01 10 01"},
        {"empty connection_block selects the member", Make<nv::NetIncident>([](nv::NetIncident& m) {
             m.set_origin(nv::APP_HUBD);
             m.set_origin_pid(1);
             // The call selects the oneof member even though nothing is filled in. Field 10 with a
             // length gives the tag 52, and 00 is its length, so the kind of incident is known
             // from the tag alone.
             m.mutable_connection_block();
         }),
         "08 01 10 01 52 00"},
        {"negative origin_pid takes ten bytes", Make<nv::NetIncident>([](nv::NetIncident& m) {
             m.set_origin(nv::APP_LINUX_SESSION);
             // A negative number in this field is sign-extended to 64 bits: nine bytes FF and a
             // final 01. The origin before it is 206, which also needs two bytes, CE 01.
             m.set_origin_pid(-1);
         }),
         "08 CE 01 10 FF FF FF FF FF FF FF FF FF 01"},
        {"every field of a connection", Make<nv::NetIncident>([](nv::NetIncident& m) {
             m.set_origin(nv::APP_NET_PROBER);
             m.set_origin_pid(7);
             m.set_origin_label("l");
             // The connection body adds up to 27 bytes, hence 22 1B: two for divert, seven for
             // each endpoint, three each for host, path and user, and two for protocol. Changing a
             // value's size here means changing the outer length as well.
             auto* c = m.mutable_connection();
             c->set_divert(nv::Connection::FORWARD);
             c->mutable_src_endpoint()->set_address("s");
             c->mutable_src_endpoint()->set_port(1);
             c->mutable_dst_endpoint()->set_address("d");
             c->mutable_dst_endpoint()->set_port(2);
             c->set_sni_host("h");
             c->set_protocol(nv::FTP);
             c->set_exe_path("e");
             c->set_user("u");
         }),
         "08 06 10 07 1A 01 6C 22 1B 08 03 12 05 0A 01 73 10 01 1A 05 0A 01 64 10 02"
         " 22 01 68 28 05 32 01 65 3A 01 75"},
        {"http block for a category", Make<nv::NetIncident>([](nv::NetIncident& m) {
             m.set_origin(nv::APP_HUBD);
             m.set_origin_pid(1);
             auto* h = m.mutable_http_block();
             h->set_url("u");
             h->set_direction(nv::HttpBlock::RESPONSE);
             // The largest 64-bit count takes ten varint bytes: nine of them hold 63 bits and the
             // last 01 holds the remaining one. With the other fields the block is 18 bytes long,
             // written as 5A 12.
             h->set_bytes_passed_over(0xFFFFFFFFFFFFFFFFull);
             h->set_category(nv::UC_BLACK_LIST);
         }),
         "08 01 10 01 5A 12 0A 01 75 10 02 18 FF FF FF FF FF FF FF FF FF 01 50 14"},
        {"http block for a scan report", Make<nv::HttpBlock>([](nv::HttpBlock& m) {
             m.set_url("u");
             m.set_direction(nv::HttpBlock::REQUEST);
             m.set_bytes_passed_over(0);
             // Report and category are alternatives in the reason oneof of the block. Setting the
             // report here gives field 11, tag 5A, where the row above used field 10, tag 50.
             m.mutable_report()->set_object("o");
         }),
         "0A 01 75 10 01 18 00 5A 03 0A 01 6F"},
        {"mail incident with action behind a two-byte tag", Make<nv::MailIncident>([](nv::MailIncident& m) {
             m.mutable_socket()->set_address("m");
             m.mutable_socket()->set_port(25);
             m.set_mail_from("f");
             m.add_rcpt_to("a");
             m.add_rcpt_to("b");
             // The empty spam member is chosen just by this call and written as 3A 00. It lands
             // between the recipients and the message id because fields are written by number, not
             // in the order they were set.
             m.mutable_spam();
             m.set_message_id("i");
             // The action is field 20, and 20 shifted left by three is 160, too large for one
             // varint byte. The tag becomes A0 01, followed by the value 06.
             m.set_action(nv::MailIncident::DELETED);
         }),
         "0A 05 0A 01 6D 10 19 12 01 66 1A 01 61 1A 01 62 3A 00 4A 01 69 A0 01 06"},
        {"mail incident for URL categories, unpacked", Make<nv::MailIncident>([](nv::MailIncident& m) {
             // This incident sets no socket, sender or action and is still complete, so a mail
             // incident may consist of its reason alone. Categories 9 and 17 are written one by
             // one as 08 09 08 11.
             m.mutable_url_categories()->add_url_category(nv::UC_CHATS);
             m.mutable_url_categories()->add_url_category(nv::UC_JOBS);
         }),
         "32 04 08 09 08 11"},
        {"mail incident for viruses",
         Make<nv::MailIncident>([](nv::MailIncident& m) { m.mutable_viruses()->add_scan_report()->set_object("o"); }),
         "2A 05 0A 03 0A 01 6F"},
        {"mail incident other", Make<nv::MailIncident>([](nv::MailIncident& m) { m.mutable_other(); }), "42 00"},
    });
}

TEST(SharedIncidentsWire, ParsedIncidentsReencodeCanonically)
{
    // Two rows show opposite results for repeated oneof members. A different member replaces the
    // earlier one, as in the NetIncident row, while the same message member is merged, as with the
    // viruses: two reports of five bytes each end up in one body of ten, 2A 0A.
    RunParseRows({
        {"divert 4 is kept unknown and reads as unset", &nv::Connection::default_instance(), "08 04 22 00",
         "22 00 08 04", Check<nv::Connection>([](const nv::Connection& m) {
             // Once 4 is set aside as unknown, divert() returns its default, the first declared
             // value. Code that reads the value without asking has_divert() would take such a
             // connection for INPUT. The empty field 4 comes out first because known fields
             // precede unknown ones.
             EXPECT_FALSE(m.has_divert());
             EXPECT_EQ(m.divert(), nv::Connection::INPUT);
             EXPECT_FALSE(m.has_protocol());
             EXPECT_EQ(m.protocol(), nv::SMTP);
         })},
        {"protocol 6 is kept unknown", &nv::Connection::default_instance(), "28 06", "28 06",
         Check<nv::Connection>([](const nv::Connection& m) { EXPECT_FALSE(m.has_protocol()); })},
        {"category 18 leaves an earlier report set", &nv::HttpBlock::default_instance(),
         "0A 01 75 10 01 18 00 5A 03 0A 01 6F 50 12", "0A 01 75 10 01 18 00 5A 03 0A 01 6F 50 12",
         Check<nv::HttpBlock>([](const nv::HttpBlock& m) {
             // An undeclared category never reaches the oneof, so it can't displace the report,
             // although it comes later on the wire. category() then gives only its default, and
             // reason_case() is the way to tell.
             EXPECT_EQ(m.reason_case(), nv::HttpBlock::kReport);
             EXPECT_EQ(m.category(), nv::UC_INFECTION_SOURCE);
         })},
        {"category arriving twice takes the later value", &nv::HttpBlock::default_instance(),
         "0A 01 75 10 01 18 00 50 03 50 04", "0A 01 75 10 01 18 00 50 04",
         Check<nv::HttpBlock>([](const nv::HttpBlock& m) { EXPECT_EQ(m.category(), nv::UC_VIOLENCE); })},
        {"url_category packed run with 18 inside", &nv::MailIncident_UrlCategories::default_instance(),
         "0A 03 03 12 14", "08 03 08 14 08 12",
         Check<nv::MailIncident_UrlCategories>(
             [](const nv::MailIncident_UrlCategories& m) { EXPECT_EQ(m.url_category_size(), 2); })},
        {"later incident member replaces the earlier", &nv::NetIncident::default_instance(), "08 01 10 01 52 00 62 00",
         "08 01 10 01 62 00", Check<nv::NetIncident>([](const nv::NetIncident& m) {
             // The tags 52 and 62 are fields 10 and 12 of the same oneof. The later one wins and
             // the first block disappears from the output.
             EXPECT_EQ(m.incident_case(), nv::NetIncident::kMailIncident);
             EXPECT_EQ(m.mail_incident().action(), nv::MailIncident::REPACKED);
         })},
        {"mail member arriving twice is merged", &nv::MailIncident::default_instance(),
         "2A 05 0A 03 0A 01 61 2A 05 0A 03 0A 01 62", "2A 0A 0A 03 0A 01 61 0A 03 0A 01 62",
         Check<nv::MailIncident>([](const nv::MailIncident& m) { EXPECT_EQ(m.viruses().scan_report_size(), 2); })},
    });
}

TEST(SharedIncidentsWire, IncompleteIncidentsFailTheStrictParse)
{
    // An undeclared number in a required enum field counts as a missing field. Origin 11 is
    // present in the input as 08 0B, yet the parse fails, and the bytes move behind origin_pid.
    // The direction row behaves the same way. Other rows place the gap one or more levels down,
    // for example an endpoint without a port inside a connection inside an incident.
    RunIncompleteRows({
        {"origin 11 is not an Application", &nv::NetIncident::default_instance(), "08 0B 10 01", "10 01 08 0B"},
        {"no origin_pid", &nv::NetIncident::default_instance(), "08 01", nullptr},
        {"endpoint without port", &nv::NetIncident::default_instance(), "08 01 10 01 22 07 12 05 0A 03 3A 3A 31",
         nullptr},
        {"direction 3 is not a direction", &nv::HttpBlock::default_instance(), "0A 01 75 10 03 18 00",
         "0A 01 75 18 00 10 03"},
        {"http block without bytes_passed_over", &nv::NetIncident::default_instance(),
         "08 01 10 01 5A 05 0A 01 75 10 01", nullptr},
        {"http block report without object", &nv::NetIncident::default_instance(),
         "08 01 10 01 5A 09 0A 01 75 10 01 18 00 5A 00", nullptr},
        {"mail socket without port", &nv::MailIncident::default_instance(), "0A 03 0A 01 6D", nullptr},
        {"mail viruses with a report without object", &nv::MailIncident::default_instance(), "2A 02 0A 00", nullptr},
    });
}

TEST(SharedIncidentsDefaults, UnsetEnumerationsReadAsTheirFirstValue)
{
    // With no default given in the schema, an unset enum reads as its first declared value, and
    // these enumerations have no entry for "unset". A plain read looks like real data, so callers
    // must check presence first.
    nv::NetIncident n;
    EXPECT_EQ(n.origin(), nv::APP_HUBD);
    EXPECT_EQ(n.incident_case(), nv::NetIncident::INCIDENT_NOT_SET);
    // Reading through an unselected member walks the default instances and leaves the incident
    // without a member. All three kinds can therefore be read one after another from the same
    // empty message.
    EXPECT_EQ(n.connection().divert(), nv::Connection::INPUT);
    EXPECT_EQ(n.connection().protocol(), nv::SMTP);
    EXPECT_EQ(n.http_block().direction(), nv::HttpBlock::REQUEST);
    EXPECT_EQ(n.http_block().category(), nv::UC_INFECTION_SOURCE);
    EXPECT_EQ(n.mail_incident().action(), nv::MailIncident::REPACKED);
}

} // namespace
