// The rule records (conditions, matches, actions, rules, variables, rule sets)
// and the questions and answers that carry rule actions.
#include "wire_rows.h"

#include <application.pb.h>
#include <question.pb.h>
#include <rules.pb.h>

namespace {

using namespace nv_test;

// ---------------------------------------------------------------------------
// Conditions and matches

TEST(SharedRulesWire, BuiltConditionsEncodeToTheirBytes)
{
    // Each row pairs a built message with the hex bytes it should encode to. A tag is the field
    // number times 8 plus the wire type, stored as a varint. "A8 01" is 0x28 + 1*128 = 168 = 21*8
    // + 0, so direction is field 21 as a varint. "8D 01" is 141 = 17*8 + 5, a four-byte field, and
    // 5.0f follows it as 0x40A00000 with the low byte first.
    RunEncodeRows({
        {"nothing set", Make<nv::RuleCondition>([](nv::RuleCondition&) {}), ""},
        {"negative set false is written", Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.set_negative(false); }),
         "08 00"},
        {"empty user_in_list still selects the member",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.mutable_user_in_list(); }), "6A 00"},
        {"empty lookup name", Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.set_sni_host_lookup(""); }),
         "22 00"},
        {"total_spam_score_gt as a 32-bit float",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.set_total_spam_score_gt(5.0f); }), "8D 01 00 00 A0 40"},
        {"total_spam_score_lt as a 32-bit float",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.set_total_spam_score_lt(0.5f); }), "95 01 00 00 00 3F"},
        {"negative, member, list_file in that order", Make<nv::RuleCondition>([](nv::RuleCondition& m) {
             // The setters run in reverse of the expected order on purpose, because output follows
             // field numbers and not call order. negative is field 1, divert is 22 (B0 01 = 176 =
             // 22*8) and list_file is 1000 (C2 3E = 66 + 62*128 = 8002 = 1000*8 + 2).
             m.set_list_file("x");
             m.set_divert(nv::D_FORWARD);
             m.set_negative(true);
         }),
         "08 01 B0 01 03 C2 3E 01 78"},
        {"direction", Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.set_direction(nv::D_RESPONSE); }),
         "A8 01 02"},
        {"relative list_file is accepted",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.set_list_file("rel"); }), "C2 3E 03 72 65 6C"},
        {"protocol_in_list",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.mutable_protocol_in_list()->add_item(nv::HTTP); }),
         "12 02 08 04"},
        {"threat_category_in_list", Make<nv::RuleCondition>([](nv::RuleCondition& m) {
             // The item is written as its own tag and value, 08 01, inside a list of length 2. A
             // packed list would carry the tag 0A instead, so changing the packing of the item
             // field would break these rows.
             m.mutable_threat_category_in_list()->add_item(nv::SF_KNOWN_VIRUS);
         }),
         "5A 02 08 01"},
        {"url_category_in_list",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.mutable_url_category_in_list()->add_item(nv::UC_JOBS); }),
         "4A 02 08 11"},
        {"src_ip_in_list with both sub-lists", Make<nv::RuleCondition>([](nv::RuleCondition& m) {
             // Calling the mutable accessors is enough to mark both sub-lists present, and each
             // then encodes as a tag with length 0. Both are needed: the incomplete rows further
             // down show that net_list alone does not make a complete message.
             m.mutable_src_ip_in_list()->mutable_net_list();
             m.mutable_src_ip_in_list()->mutable_addr_list();
         }),
         "7A 04 0A 00 12 00"},
        {"proc_in_list, the first two-byte tag of a list",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.mutable_proc_in_list()->add_path("/p"); }),
         "9A 01 04 0A 02 2F 70"},
        {"attachment_name_match",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.mutable_attachment_name_match()->add_item("*.exe"); }),
         "8A 02 07 0A 05 2A 2E 65 78 65"},
        {"connection_match_by_ip", Make<nv::RuleCondition>([](nv::RuleCondition& m) {
             // add_item returns a pointer to an entry that the list owns, so nothing is freed
             // here. Lengths nest: the two strings take 3 bytes each, giving 06 for the pair, and
             // the pair's own tag and length bring the list to 08.
             auto* p = m.mutable_connection_match_by_ip()->add_item();
             p->set_first("a");
             p->set_second("b");
         }),
         "92 02 08 0A 06 0A 01 61 12 01 62"},
        {"connection_match_by_url_lookup",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.set_connection_match_by_url_lookup("l"); }),
         "BA 02 01 6C"},
        {"src_ip_dnsxl_in_list", Make<nv::RuleCondition>([](nv::RuleCondition& m) {
             // A mask of 0 still appears as 10 00, since presence and not the value decides
             // whether a field is written. The entry takes 3 + 2 + 2 = 7 bytes and the list 9.
             auto* d = m.mutable_src_ip_dnsxl_in_list()->add_item();
             d->set_zone("z");
             d->set_mask(0);
             d->set_value(2);
         }),
         "C2 02 09 0A 07 0A 01 7A 10 00 18 02"},
        {"url_host_dnsxl_in_list, the last member",
         Make<nv::RuleCondition>([](nv::RuleCondition& m) { m.mutable_url_host_dnsxl_in_list(); }), "CA 02 00"},
        {"RuleMatch sni_category",
         Make<nv::RuleMatch>([](nv::RuleMatch& m) { m.mutable_sni_category()->add_item(nv::UC_DRUGS); }),
         "0A 02 08 07"},
        {"RuleMatch url_category", Make<nv::RuleMatch>([](nv::RuleMatch& m) { m.mutable_url_category(); }), "12 00"},
        {"RuleMatch threat_category",
         Make<nv::RuleMatch>([](nv::RuleMatch& m) { m.mutable_threat_category()->add_item(nv::SF_JOKE); }),
         "1A 02 08 06"},
    });
}

// Parsing followed by encoding need not give back the input. Known fields come out in field-number
// order, repeated records of a singular field collapse into one, and records that could not be
// stored are kept as unknown fields and written after the known ones.
TEST(SharedRulesWire, ParsedConditionsReencodeCanonically)
{
    // Columns are the name, the default instance that selects the message type, the input bytes,
    // the bytes expected after encoding again, and a check on the parsed message.
    RunParseRows({
        {"varint record of field 17 does not set the float member", &nv::RuleCondition::default_instance(),
         "6A 00 88 01 05", "6A 00 88 01 05", Check<nv::RuleCondition>([](const nv::RuleCondition& m) {
             // 88 01 is 136 = 17*8 + 0: the number of total_spam_score_gt, but with the varint
             // wire type instead of the four-byte one. The record becomes an unknown field, so it
             // must not displace the member that was already selected.
             EXPECT_EQ(m.condition_case(), nv::RuleCondition::kUserInList);
         })},
        {"direction 3 is written again after list_file", &nv::RuleCondition::default_instance(),
         "6A 00 A8 01 03 C2 3E 01 78", "6A 00 C2 3E 01 78 A8 01 03",
         Check<nv::RuleCondition>([](const nv::RuleCondition& m) {
             // Direction has the values 1 and 2, so 3 goes to the unknown fields and leaves
             // user_in_list selected. That is also why A8 01 03 moves behind list_file in the
             // output, although 21 is less than 1000.
             EXPECT_EQ(m.condition_case(), nv::RuleCondition::kUserInList);
             EXPECT_EQ(m.list_file(), "x");
         })},
        {"divert 4 and 0 are not values", &nv::RuleCondition::default_instance(), "08 01 B0 01 04 B0 01 00",
         "08 01 B0 01 04 B0 01 00", Check<nv::RuleCondition>([](const nv::RuleCondition& m) {
             // Both rejected divert records are kept, in the order they arrived, and neither
             // selects a member. negative lies outside the group of alternatives and is read as
             // usual.
             EXPECT_EQ(m.condition_case(), nv::RuleCondition::CONDITION_NOT_SET);
             EXPECT_TRUE(m.negative());
         })},
        {"later member wins", &nv::RuleCondition::default_instance(), "22 01 61 6A 00", "6A 00",
         Check<nv::RuleCondition>([](const nv::RuleCondition& m) {
             // The members share one oneof, so reading 6A 00 clears the string that 22 01 61 had
             // stored. Its getter then returns the default, an empty string, and the old record is
             // not written again.
             EXPECT_EQ(m.condition_case(), nv::RuleCondition::kUserInList);
             EXPECT_EQ(m.sni_host_lookup(), "");
         })},
        {"same list member twice merges", &nv::RuleCondition::default_instance(), "6A 03 0A 01 61 6A 03 0A 01 62",
         "6A 06 0A 01 61 0A 01 62",
         Check<nv::RuleCondition>([](const nv::RuleCondition& m) { EXPECT_EQ(m.user_in_list().item_size(), 2); })},
        {"same string member twice keeps the later", &nv::RuleCondition::default_instance(), "22 01 61 22 01 62",
         "22 01 62", Check<nv::RuleCondition>([](const nv::RuleCondition& m) { EXPECT_EQ(m.sni_host_lookup(), "b"); })},
        {"same float member twice keeps the later", &nv::RuleCondition::default_instance(),
         "8D 01 00 00 A0 40 8D 01 00 00 80 3F", "8D 01 00 00 80 3F",
         Check<nv::RuleCondition>([](const nv::RuleCondition& m) { EXPECT_EQ(m.total_spam_score_gt(), 1.0f); })},
        {"RuleMatch later member wins", &nv::RuleMatch::default_instance(), "0A 00 1A 00", "1A 00",
         Check<nv::RuleMatch>(
             [](const nv::RuleMatch& m) { EXPECT_EQ(m.match_case(), nv::RuleMatch::kThreatCategory); })},
        {"RuleMatch invalid category stays with its list", &nv::RuleMatch::default_instance(), "0A 02 08 12",
         "0A 02 08 12", Check<nv::RuleMatch>([](const nv::RuleMatch& m) {
             // Unknown data belongs to the message in which it was found. 0x12 is 18, not a
             // declared category, so the record stays in the inner list: the outer message counts
             // none, the list has no items and one unknown field. Moving it outward would change
             // the length byte and its meaning.
             EXPECT_EQ(m.unknown_fields().field_count(), 0);
             EXPECT_EQ(m.sni_category().item_size(), 0);
             EXPECT_EQ(m.sni_category().unknown_fields().field_count(), 1);
         })},
    });
}

// A message that lacks a required field fails the strict parse, and the failure carries upward:
// one incomplete entry deep inside makes the enclosing condition, rule and rule set incomplete as
// well.
TEST(SharedRulesWire, IncompleteConditionsFailTheStrictParse)
{
    // In the rows for Rule and RuleSet the action is present as 12 00, so the unfinished
    // src_ip_in_list is the one thing that can make them fail. Keep that when adding nested rows,
    // or a row may fail for a different reason than its name says.
    RunIncompleteRows({
        {"src_ip_in_list with only net_list", &nv::RuleCondition::default_instance(), "7A 02 0A 00", nullptr},
        {"connection_match_by_sni_host pair without second", &nv::RuleCondition::default_instance(),
         "A2 02 05 0A 03 0A 01 61", nullptr},
        {"src_ip_dnsxl_in_list entry without value", &nv::RuleCondition::default_instance(),
         "C2 02 07 0A 05 0A 01 7A 10 00", nullptr},
        {"url_host_dnsxl_in_list entry without mask", &nv::RuleCondition::default_instance(),
         "CA 02 07 0A 05 0A 01 7A 18 00", nullptr},
        {"Rule holding such a condition", &nv::Rule::default_instance(), "0A 04 7A 02 0A 00 12 00", nullptr},
        {"RuleSet holding such a rule", &nv::RuleSet::default_instance(), "0A 08 0A 04 7A 02 0A 00 12 00", nullptr},
    });
}

// negative and list_file are ordinary fields beside the oneof, so they must survive each change of
// the selected member.
TEST(SharedRulesOneof, SettingAConditionMemberKeepsNegativeAndListFile)
{
    nv::RuleCondition c;
    c.set_negative(true);
    c.set_list_file("/l");
    c.mutable_user_in_list()->add_item("u");
    // Selecting divert destroys the user_in_list message built on the line before. A pointer
    // obtained from mutable_user_in_list would be dangling from here on.
    c.set_divert(nv::D_OUTPUT);
    EXPECT_EQ(c.condition_case(), nv::RuleCondition::kDivert);
    EXPECT_FALSE(c.has_user_in_list());
    // The getter of an unselected member returns its default and does not select it. For direction
    // this is D_REQUEST, the first declared value, so the result alone cannot tell unset from set;
    // condition_case can.
    EXPECT_EQ(c.direction(), nv::D_REQUEST);
    EXPECT_TRUE(c.negative());
    EXPECT_EQ(c.list_file(), "/l");
    c.set_direction(nv::D_RESPONSE);
    // divert was D_OUTPUT until direction replaced it. Reading D_INPUT here shows that the stored
    // value is gone and the default is returned.
    EXPECT_EQ(c.divert(), nv::D_INPUT);
}

// ---------------------------------------------------------------------------
// Actions

TEST(SharedRulesWire, BuiltActionsEncodeToTheirBytes)
{
    // Many actions are empty messages whose presence is their whole content, hence rows such as 12
    // 00 with a length of 0. Some fields have names that begin with set_, so their setters double
    // the prefix: set_set_unwrap_ssl(false) selects that member and writes 50 00 even though the
    // value is false.
    RunEncodeRows({
        {"block_as_match", Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_block_as_match(); }), "12 00"},
        {"block_as_blacklist", Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_block_as_blacklist(); }),
         "1A 00"},
        {"reject with description",
         Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_reject()->set_description("d"); }), "22 03 0A 01 64"},
        {"discard", Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_discard(); }), "2A 00"},
        {"tempfail with description",
         Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_tempfail()->set_description("d"); }), "32 03 0A 01 64"},
        {"repack with description",
         Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_repack()->set_description("d"); }), "42 03 0A 01 64"},
        {"pass", Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_pass(); }), "4A 00"},
        {"set_unwrap_ssl false holds the member",
         Make<nv::RuleAction>([](nv::RuleAction& m) { m.set_set_unwrap_ssl(false); }), "50 00"},
        {"set_http_templates_dir", Make<nv::RuleAction>([](nv::RuleAction& m) { m.set_set_http_templates_dir("/t"); }),
         "5A 02 2F 74"},
        {"set_mail_templates_dir", Make<nv::RuleAction>([](nv::RuleAction& m) { m.set_set_mail_templates_dir("/t"); }),
         "62 02 2F 74"},
        {"repack_as_match", Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_repack_as_match(); }), "6A 00"},
        {"add_header", Make<nv::RuleAction>([](nv::RuleAction& m) {
             // The first call creates the header and selects it; the second returns the same
             // object, so name and value end up in one record of 3 + 3 = 6 bytes.
             m.mutable_add_header()->set_name("a");
             m.mutable_add_header()->set_value("b");
         }),
         "72 06 0A 01 61 12 01 62"},
        {"change_header with a name and no components is complete",
         Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_change_header()->set_name("a"); }), "7A 03 0A 01 61"},
        {"ask", Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable_ask(); }), "82 01 00"},
        {"empty _match and no action", Make<nv::RuleAction>([](nv::RuleAction& m) { m.mutable__match(); }), "0A 00"},
        {"_match before the action", Make<nv::RuleAction>([](nv::RuleAction& m) {
             // _match is not one of the alternative actions, so setting it leaves pass selected.
             // It is field 1 and therefore comes first in the bytes, although it was set last.
             m.mutable_pass();
             m.mutable__match()->mutable_url_category()->add_item(nv::UC_ADULT_CONTENT);
         }),
         "0A 04 12 02 08 03 4A 00"},
        {"value components keep their order and duplicates",
         Make<nv::RuleActionChangeHeader>([](nv::RuleActionChangeHeader& m) {
             // A repeated field keeps insertion order and does not remove duplicates. The three
             // entries encode as 12 03 0A 01 78, then 12 02 12 00 for original_value, then the
             // first five bytes again.
             m.set_name("h");
             m.add_value_components()->set_literal("x");
             m.add_value_components()->mutable_original_value();
             m.add_value_components()->set_literal("x");
         }),
         "0A 01 68 12 03 0A 01 78 12 02 12 00 12 03 0A 01 78"},
        {"Value original_value", Make<nv::RuleActionChangeHeader_Value>([](nv::RuleActionChangeHeader_Value& m) {
             // original_value has no content of its own. Touching it through the mutable accessor
             // selects it, which gives the tag 12 and length 0.
             m.mutable_original_value();
         }),
         "12 00"},
        {"Value empty literal",
         Make<nv::RuleActionChangeHeader_Value>([](nv::RuleActionChangeHeader_Value& m) { m.set_literal(""); }),
         "0A 00"},
    });
}

// Covers the choice between actions, the merging of repeated records, and unknown fields, which
// have to survive even in messages that declare no fields.
TEST(SharedRulesWire, ParsedActionsReencodeCanonically)
{
    // The empty action messages keep whatever arrives in them.
    const auto keeps_unknown = [](const Message& m) {
        // The shared input 08 01 12 00 holds two records, field 1 as a varint and field 2 as an
        // empty byte string, hence the count of 2. Going through reflection lets one check serve
        // several unrelated message types.
        EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 2);
    };
    RunParseRows({
        {"later action member wins", &nv::RuleAction::default_instance(), "12 00 1A 00", "1A 00",
         Check<nv::RuleAction>([](const nv::RuleAction& m) {
             // 12 00 selects block_as_match and 1A 00 then replaces it, so one action remains
             // after parsing.
             EXPECT_EQ(m.action_case(), nv::RuleAction::kBlockAsBlacklist);
             // This is a getter, not a setter: the field itself is called set_unwrap_ssl. It reads
             // false because another action is selected.
             EXPECT_FALSE(m.set_unwrap_ssl());
         })},
        {"two add_header records merge", &nv::RuleAction::default_instance(), "72 06 0A 01 61 12 01 62 72 03 12 01 63",
         "72 06 0A 01 61 12 01 63", Check<nv::RuleAction>([](const nv::RuleAction& m) {
             // The second record carries a value but no name. Records for the same message member
             // are merged field by field, so "a" stays from the first and "c" replaces "b".
             // Required fields are checked on the merged result, not on each record.
             EXPECT_EQ(m.add_header().name(), "a");
             EXPECT_EQ(m.add_header().value(), "c");
         })},
        {"field 7 is kept and written after the action", &nv::RuleAction::default_instance(), "3A 00 4A 00",
         "4A 00 3A 00",
         Check<nv::RuleAction>([](const nv::RuleAction& m) { EXPECT_EQ(m.action_case(), nv::RuleAction::kPass); })},
        {"Value literal then original_value", &nv::RuleActionChangeHeader_Value::default_instance(), "0A 00 12 00",
         "12 00", Check<nv::RuleActionChangeHeader_Value>([](const nv::RuleActionChangeHeader_Value& m) {
             // Value has its own oneof, and the last record decides here too, even though the
             // earlier literal was empty.
             EXPECT_EQ(m.value_case(), nv::RuleActionChangeHeader_Value::kOriginalValue);
         })},
        {"RuleActionBlock", &nv::RuleActionBlock::default_instance(), "08 01 12 00", "08 01 12 00", keeps_unknown},
        {"RuleActionDiscard", &nv::RuleActionDiscard::default_instance(), "08 01 12 00", "08 01 12 00", keeps_unknown},
        {"RuleActionRepackAsMatch", &nv::RuleActionRepackAsMatch::default_instance(), "08 01 12 00", "08 01 12 00",
         keeps_unknown},
        {"RuleActionPass", &nv::RuleActionPass::default_instance(), "08 01 12 00", "08 01 12 00", keeps_unknown},
        {"RuleActionAsk", &nv::RuleActionAsk::default_instance(), "08 01 12 00", "08 01 12 00", keeps_unknown},
        {"OriginalValue", &nv::RuleActionChangeHeader_Value_OriginalValue::default_instance(), "08 01 12 00",
         "08 01 12 00", keeps_unknown},
    });
}

TEST(SharedRulesWire, IncompleteActionsFailTheStrictParse)
{
    // add_header needs both name and value, while change_header needs a name but no components.
    // The Answer row supplies serial and origin (08 01 10 01), which leaves the header inside its
    // action as the missing part.
    RunIncompleteRows({
        {"add_header without value", &nv::RuleAction::default_instance(), "72 03 0A 01 61", nullptr},
        {"add_header without name", &nv::RuleAction::default_instance(), "72 03 12 01 62", nullptr},
        {"change_header without name", &nv::RuleAction::default_instance(), "7A 02 12 00", nullptr},
        {"Rule holding an incomplete add_header", &nv::Rule::default_instance(), "12 05 72 03 0A 01 61", nullptr},
        {"Answer holding an incomplete add_header", &nv::Answer::default_instance(), "08 01 10 01 1A 05 72 03 0A 01 61",
         nullptr},
    });
}

// MergeFrom treats the action as parsing does: the same message member on both sides is merged, a
// different one replaces the target's. _match is merged independently of that choice.
TEST(SharedRulesMerge, ActionMembersMergeOrReplace)
{
    nv::RuleAction source;
    source.mutable_reject()->set_description("new");
    source.mutable__match()->mutable_threat_category()->add_item(nv::SF_DIALER);

    nv::RuleAction same_member;
    same_member.mutable_reject()->set_description("old");
    same_member.mutable__match()->mutable_threat_category()->add_item(nv::SF_ADWARE);
    // Within reject the description is a singular string, so the source's text overwrites the old
    // one. The category list is repeated, so the source's item is appended to the existing one,
    // giving 1 + 1 = 2.
    same_member.MergeFrom(source);
    EXPECT_EQ(same_member.reject().description(), "new");
    EXPECT_EQ(same_member._match().threat_category().item_size(), 2);

    nv::RuleAction keeps_description;
    keeps_description.mutable_reject()->set_description("old");
    // This reject is selected but its description was not set. A merge copies just the fields that
    // are present in the source, so the target keeps "old" and is not reset to an empty string.
    nv::RuleAction bare_reject;
    bare_reject.mutable_reject();
    keeps_description.MergeFrom(bare_reject);
    EXPECT_EQ(keeps_description.reject().description(), "old");

    nv::RuleAction other_member;
    other_member.mutable_pass();
    // The target holds pass and the source holds reject. The merge first drops pass, then takes
    // over reject with its description, so no trace of the former action may remain.
    other_member.MergeFrom(source);
    EXPECT_EQ(other_member.action_case(), nv::RuleAction::kReject);
    EXPECT_EQ(other_member.reject().description(), "new");
    EXPECT_FALSE(other_member.has_pass());
}

// ---------------------------------------------------------------------------
// Rules, variables and rule sets

TEST(SharedRulesWire, BuiltRulesAndVariablesEncodeToTheirBytes)
{
    // Numbers up to 15 fit a one-byte tag, for example 7A = 122 = 15*8 + 2. From 16 on the tag
    // takes two bytes: 82 01 = 2 + 128 = 130 = 16*8 + 2.
    RunEncodeRows({
        {"rule with an empty action and no conditions", Make<nv::Rule>([](nv::Rule& m) { m.mutable_action(); }),
         "12 00"},
        {"conditions before the action", Make<nv::Rule>([](nv::Rule& m) {
             // The action is filled in first, yet the conditions precede it because condition is
             // field 1 and action field 2. The second, untouched condition is still an element of
             // the list and encodes as 0A 00.
             m.mutable_action()->mutable_pass();
             m.add_condition()->set_negative(true);
             m.add_condition();
         }),
         "0A 02 08 01 0A 00 12 02 4A 00"},
        {"empty rule set", Make<nv::RuleSet>([](nv::RuleSet&) {}), ""},
        {"protocol", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_protocol(nv::FTP); }), "08 05"},
        {"sni_host", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_sni_host("h"); }), "12 01 68"},
        {"url_category",
         Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.mutable_url_category()->add_item(nv::UC_GAMBLING); }),
         "2A 02 08 06"},
        {"scan_report", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.mutable_scan_report()->set_object("o"); }),
         "32 03 0A 01 6F"},
        {"user_name", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_user_name("u"); }), "3A 01 75"},
        {"dst_address", Make<nv::RuleVariable>([](nv::RuleVariable& m) {
             // The address takes 2 + 3 = 5 bytes and the port 2 (10 16, where 0x16 is 22), which
             // gives the length 07.
             m.mutable_dst_address()->set_address("::1");
             m.mutable_dst_address()->set_port(22);
         }),
         "4A 07 0A 03 3A 3A 31 10 16"},
        {"total_spam_score 0.5", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_total_spam_score(0.5f); }),
         "55 00 00 00 3F"},
        {"exe_path", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_exe_path("/e"); }), "5A 02 2F 65"},
        {"direction", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_direction(nv::D_RESPONSE); }), "60 02"},
        {"divert", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_divert(nv::D_FORWARD); }), "68 03"},
        {"unwrap_ssl false holds the member",
         Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_unwrap_ssl(false); }), "70 00"},
        {"http_templates_dir", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_http_templates_dir("/t"); }),
         "7A 02 2F 74"},
        {"mail_templates_dir, the first two-byte tag",
         Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_mail_templates_dir("/t"); }), "82 01 02 2F 74"},
        {"url", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.set_url("u"); }), "A2 01 01 75"},
        {"body", Make<nv::RuleVariable>([](nv::RuleVariable& m) { m.mutable_body()->add_item("b"); }),
         "B2 01 03 0A 01 62"},
        {"url_host_dnsxl_report, the last member", Make<nv::RuleVariable>([](nv::RuleVariable& m) {
             // Both fields of the report are filled, since a report without a resource is
             // incomplete. C2 01 is 66 + 128 = 194 = 24*8 + 2, the highest field number among
             // these rows.
             m.mutable_url_host_dnsxl_report()->set_zone("z");
             m.mutable_url_host_dnsxl_report()->set_resource("r");
         }),
         "C2 01 06 0A 01 7A 12 01 72"},
    });
}

// A rule set holds two separate lists, so the relative order of rules and variables on the wire is
// lost on parsing, while the order within each list is kept.
TEST(SharedRulesWire, ParsedRulesAndVariablesReencodeCanonically)
{
    RunParseRows({
        {"all rules before all variables", &nv::RuleSet::default_instance(), "12 00 0A 02 12 00", "0A 02 12 00 12 00",
         Check<nv::RuleSet>([](const nv::RuleSet& m) {
             // The input has the variable first (12 00) and the rule second (0A 02 12 00). The
             // output swaps them, because rule is field 1 and variable field 2. The empty variable
             // is valid, with no member selected.
             EXPECT_EQ(m.rule_size(), 1);
             EXPECT_EQ(m.variable_size(), 1);
             EXPECT_EQ(m.variable(0).variable_case(), nv::RuleVariable::VARIABLE_NOT_SET);
         })},
        {"protocol 9 is kept unknown, the member stays", &nv::RuleVariable::default_instance(), "12 01 61 08 09",
         "12 01 61 08 09", Check<nv::RuleVariable>([](const nv::RuleVariable& m) {
             // 9 is not a protocol value, so the record neither selects protocol nor clears
             // sni_host. The enum getters below then return their defaults, which are real-looking
             // values; check variable_case before trusting any of them.
             EXPECT_EQ(m.variable_case(), nv::RuleVariable::kSniHost);
             EXPECT_EQ(m.protocol(), nv::SMTP);
             EXPECT_EQ(m.direction(), nv::D_REQUEST);
             EXPECT_EQ(m.divert(), nv::D_INPUT);
         })},
        {"direction 0 and 3, divert 0 and 4 are not values", &nv::RuleVariable::default_instance(),
         "60 00 60 03 68 00 68 04", "60 00 60 03 68 00 68 04", Check<nv::RuleVariable>([](const nv::RuleVariable& m) {
             // Neither enum has a value 0, so a zero on the wire is as unknown as one past the
             // end. The four records are kept in order of arrival.
             EXPECT_EQ(m.variable_case(), nv::RuleVariable::VARIABLE_NOT_SET);
         })},
        {"later member wins", &nv::RuleVariable::default_instance(), "12 01 61 1A 01 62", "1A 01 62",
         Check<nv::RuleVariable>([](const nv::RuleVariable& m) {
             EXPECT_EQ(m.url_host(), "b");
             EXPECT_FALSE(m.has_sni_host());
         })},
    });
}

TEST(SharedRulesWire, IncompleteRulesAndVariablesFailTheStrictParse)
{
    // The action is required, which is why an empty byte string already fails for Rule, whereas
    // conditions may be absent. The RuleVariable rows select a member and omit one of its required
    // parts: 42 05 holds an address without a port, and BA 01 03 a zone without a resource.
    RunIncompleteRows({
        {"rule without action", &nv::Rule::default_instance(), "", nullptr},
        {"rule with a condition and no action", &nv::Rule::default_instance(), "0A 00", nullptr},
        {"rule set with a rule without action", &nv::RuleSet::default_instance(), "0A 00", nullptr},
        {"src_address without port", &nv::RuleVariable::default_instance(), "42 05 0A 03 3A 3A 31", nullptr},
        {"rule set holding it", &nv::RuleSet::default_instance(), "12 07 42 05 0A 03 3A 3A 31", nullptr},
        {"scan_report without object", &nv::RuleVariable::default_instance(), "32 00", nullptr},
        {"src_ip_dnsxl_report without resource", &nv::RuleVariable::default_instance(), "BA 01 03 0A 01 7A", nullptr},
    });
}

// The variable is a oneof just like the condition, here switching from a message member to a plain
// float.
TEST(SharedRulesOneof, SettingAVariableMemberDiscardsTheOther)
{
    nv::RuleVariable v;
    v.mutable_header()->add_item("h");
    v.set_total_spam_score(2.0f);
    EXPECT_EQ(v.variable_case(), nv::RuleVariable::kTotalSpamScore);
    EXPECT_FALSE(v.has_header());
    EXPECT_FALSE(v.unwrap_ssl());
    // Reading an unselected list returns a shared empty default, so the chain is valid without a
    // presence test, and it leaves total_spam_score selected. Calling the mutable accessor instead
    // would replace the score.
    EXPECT_EQ(v.smtp_rcpt_to().item_size(), 0);
}

// ---------------------------------------------------------------------------
// Questions and answers

TEST(SharedQuestionsWire, BuiltQuestionsEncodeToTheirBytes)
{
    RunEncodeRows({
        {"question without info, serial 0", Make<nv::Question>([](nv::Question& m) {
             // Serial 0 has to be set explicitly. The field is required, and a set zero is written
             // as 08 00, whereas an unset one would leave the question incomplete.
             m.set_serial(0);
             m.set_origin(nv::APP_HUBD);
         }),
         "08 00 10 01"},
        {"answer without action", Make<nv::Answer>([](nv::Answer& m) {
             m.set_serial(0);
             m.set_origin(nv::APP_HUBD);
         }),
         "08 00 10 01"},
        {"answer with an action", Make<nv::Answer>([](nv::Answer& m) {
             // The action is optional in an answer, as the row before shows. When present it is
             // nested whole: 1A 02 wraps the two bytes 4A 00 of pass.
             m.set_serial(1);
             m.set_origin(nv::APP_NET_PROBER);
             m.mutable_action()->mutable_pass();
         }),
         "08 01 10 06 1A 02 4A 00"},
        {"question about a media device, uid at five bytes", Make<nv::Question>([](nv::Question& m) {
             // A varint carries 7 bits per byte, so 32 set bits take five bytes: four times FF and
             // then 0F for the last 4 bits. The same pattern appears again for the uid.
             m.set_serial(0xFFFFFFFFu);
             m.set_origin(nv::APP_HUBD);
             // This selects the media device as the info member and returns a pointer that the
             // question owns. Its length 0F is 6 bytes for the uid, 2 each for gid, pid and media
             // type, and 3 for the name, 15 in total.
             auto* d = m.mutable_mediadevice();
             d->set_uid(0xFFFFFFFFu);
             d->set_gid(0);
             d->set_pid(1);
             d->set_mediatype(nv::MediaDeviceInfo::VIDEO);
             d->set_name("c");
         }),
         "08 FF FF FF FF 0F 10 01 22 0F 08 FF FF FF FF 0F 10 00 18 01 20 02 2A 01 63"},
        {"question about a connection", Make<nv::Question>([](nv::Question& m) {
             m.set_serial(1);
             m.set_origin(nv::APP_HUBD);
             // The length 10 is hexadecimal: 4 bytes for the path, 9 for the destination and 3 for
             // the url make 16.
             auto* c = m.mutable_connection();
             c->set_exe_path("/e");
             c->mutable_dst_address()->set_address("::1");
             c->mutable_dst_address()->set_port(22);
             c->set_url("u");
         }),
         "08 01 10 01 1A 10 0A 02 2F 65 12 07 0A 03 3A 3A 31 10 16 1A 01 75"},
    });
}

// connection and mediaDevice are alternatives in one oneof, so a later record of the other kind
// discards the earlier one, while a repeated record of the same kind is merged into it.
TEST(SharedQuestionsWire, ParsedQuestionsReencodeCanonically)
{
    RunParseRows({
        {"later info member wins", &nv::Question::default_instance(),
         "08 01 10 01 1A 10 0A 02 2F 65 12 07 0A 03 3A 3A 31 10 16 1A 01 75"
         " 22 0B 08 00 10 00 18 00 20 01 2A 01 63",
         "08 01 10 01 22 0B 08 00 10 00 18 00 20 01 2A 01 63",
         Check<nv::Question>([](const nv::Question& m) { EXPECT_EQ(m.info_case(), nv::Question::kMediaDevice); })},
        {"same info member twice merges", &nv::Question::default_instance(),
         "08 01 10 01 22 0B 08 00 10 00 18 00 20 01 2A 01 63 22 02 08 07",
         "08 01 10 01 22 0B 08 07 10 00 18 00 20 01 2A 01 63", Check<nv::Question>([](const nv::Question& m) {
             // The second record, 22 02 08 07, holds nothing but a uid and would be incomplete by
             // itself. Merged, it changes the uid from 0 to 7 and leaves the name from the first
             // record, so the question is complete.
             EXPECT_EQ(m.mediadevice().uid(), 7u);
             EXPECT_EQ(m.mediadevice().name(), "c");
         })},
    });
}

TEST(SharedQuestionsWire, IncompleteQuestionsFailTheStrictParse)
{
    // The last column gives encoded bytes in the two rows where they differ from the input. There
    // an undeclared mediaType turns into an unknown field and moves behind the name. As the
    // required field stays unset, the message is incomplete even though the record was present.
    RunIncompleteRows({
        {"media device without name", &nv::Question::default_instance(), "08 01 10 01 22 08 08 00 10 00 18 00 20 01",
         nullptr},
        {"media device without uid", &nv::Question::default_instance(), "08 01 10 01 22 09 10 00 18 00 20 01 2A 01 63",
         nullptr},
        {"mediaType 3 is kept unknown and leaves the field unset", &nv::MediaDeviceInfo::default_instance(),
         "08 00 10 00 18 00 20 03 2A 01 63", "08 00 10 00 18 00 2A 01 63 20 03"},
        {"mediaType 0 likewise", &nv::MediaDeviceInfo::default_instance(), "08 00 10 00 18 00 20 00 2A 01 63",
         "08 00 10 00 18 00 2A 01 63 20 00"},
        {"question origin 11 is not an Application", &nv::Question::default_instance(), "08 01 10 0B", nullptr},
        {"answer origin 11 is not an Application", &nv::Answer::default_instance(), "08 01 10 0B", nullptr},
        {"question without serial", &nv::Question::default_instance(), "10 01", nullptr},
        {"connection whose destination lacks port", &nv::Question::default_instance(),
         "08 01 10 01 1A 0B 0A 02 2F 65 12 05 0A 03 3A 3A 31", nullptr},
        {"connection without destination", &nv::Question::default_instance(), "08 01 10 01 1A 04 0A 02 2F 65", nullptr},
    });
}

// An enum field without an explicit default reads as the first value declared. Since these enums
// start at 1, such a reading must not be mistaken for a zero or for data that was received.
TEST(SharedQuestionsDefaults, UnsetEnumerationsReadAsTheirFirstValue)
{
    nv::Question q;
    EXPECT_EQ(q.origin(), nv::APP_HUBD);
    // No info member is selected, so mediadevice() yields the default instance and the getter its
    // default. Reading this way does not turn q into a question about a media device.
    EXPECT_EQ(q.mediadevice().mediatype(), nv::MediaDeviceInfo::AUDIO);
    EXPECT_EQ(nv::Answer().origin(), nv::APP_HUBD);
    // The camel-case names are what text output and reflection show.
    EXPECT_NE(nv::MediaDeviceInfo::descriptor()->FindFieldByName("mediaType"), nullptr);
    // The lookup uses the exact declared spelling, while the C++ accessors are lower case, as in
    // mediadevice(). Renaming the field to lower case would leave those calls compiling but fail
    // here.
    EXPECT_NE(nv::Question::descriptor()->FindFieldByName("mediaDevice"), nullptr);
}

// ---------------------------------------------------------------------------
// Enumerations and options of the rule and question files

TEST(SharedRulesEnums, DeclaredValuesNamesAndDisplayTexts)
{
    // Each entry lists the number, the declared name and the display text. The numbers are the
    // wire values used in the rows above, so renumbering an enum breaks those rows as well.
    ExpectEnum(nv::Direction_descriptor(), {{1, "D_REQUEST", "request"}, {2, "D_RESPONSE", "response"}});
    ExpectEnum(nv::Divert_descriptor(),
               {{1, "D_INPUT", "input"}, {2, "D_OUTPUT", "output"}, {3, "D_FORWARD", "forward"}});
    // These two values are listed with nullptr in place of the text that the Direction and Divert
    // entries carry.
    ExpectEnum(nv::MediaDeviceInfo_DeviceMediaType_descriptor(), {{1, "AUDIO", nullptr}, {2, "VIDEO", nullptr}});
}

// These sets settle what parsing accepts as an enum value and what it moves to the unknown fields.
// Extending Direction to 3 or Divert to 4 would also invalidate the rows that use those numbers as
// undeclared values.
TEST(SharedRulesEnums, ValidSets)
{
    // Both ends of the range belong to the set: Direction has exactly 1 and 2, so 0 is not valid.
    ExpectValidSet("Direction", nv::Direction_IsValid, Range(1, 2));
    ExpectValidSet("Divert", nv::Divert_IsValid, Range(1, 3));
    ExpectValidSet("MediaDeviceInfo.DeviceMediaType", nv::MediaDeviceInfo_DeviceMediaType_IsValid, Range(1, 2));
}

TEST(SharedRulesSchema, ConditionOptionsAndDefaults)
{
    // The descriptor lookup returns null for an unknown name, so the assertion has to come before
    // the pointer is used.
    const auto* list_file = nv::RuleCondition::descriptor()->FindFieldByName("list_file");
    ASSERT_NE(list_file, nullptr);
    // The hint is descriptive metadata on the field. Generated setters do not enforce it, which is
    // why the relative path "rel" encodes normally in the first table.
    EXPECT_EQ(list_file->options().GetExtension(nv::hint), nv::HINT_ABSPATH);

    const auto* negative = nv::RuleCondition::descriptor()->FindFieldByName("negative");
    ASSERT_NE(negative, nullptr);
    // has_default_value reports a default written out in the schema, not the implicit false of a
    // bool. The getter would return false either way, so this check alone notices if the explicit
    // default is removed.
    EXPECT_TRUE(negative->has_default_value());
    EXPECT_FALSE(negative->default_value_bool());
}

} // namespace
