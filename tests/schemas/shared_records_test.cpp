// The shared records: result codes, component and process records, log
// settings, file metadata, scan reports, file threats, quarantine entries,
// option trees and their results, central-server settings, authentication and
// token records, identifiers, update status, disks and log lines.
#include "wire_rows.h"

#include <action.pb.h>
#include <annotation.pb.h>
#include <application.pb.h>
#include <auth.pb.h>
#include <cxconnection.pb.h>
#include <disk.pb.h>
#include <error.pb.h>
#include <file.pb.h>
#include <lexmap.pb.h>
#include <log.pb.h>
#include <log_message.pb.h>
#include <quarantine.pb.h>
#include <remote_user.pb.h>
#include <scan_report.pb.h>
#include <setopt_result.pb.h>
#include <threat.pb.h>
#include <token_passport.pb.h>
#include <update.pb.h>
#include <uuid.pb.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <map>
#include <set>

namespace {

using namespace nv_test;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::UnknownField;

// The 16-byte MD5 digest of the empty file.
std::string EmptyMd5() { return Bytes("D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E"); }

// ---------------------------------------------------------------------------
// Complete records and their exact bytes

TEST(SharedRecordsWire, ResultsComponentsAndLogSettingsEncodeToTheirBytes)
{
    // Each row fills a record through its setters and states the exact bytes. A key is the field
    // number times 8 plus the wire type, written as a varint with the low seven bits first. Field
    // 1000, the app of AppInfo, gives 8000 and so C0 3E, and field 1001 gives 8008 and so C8 3E.
    // Renumbering a field or changing its type alters these bytes and breaks records that are
    // already stored or sent.
    RunEncodeRows({
        {"Error EC_OK without text is two bytes", Make<nv::Error>([](nv::Error& m) { m.set_code(nv::EC_OK); }),
         "08 00"},
        {"Error with code and text", Make<nv::Error>([](nv::Error& m) {
             // The value is number 37, hence 25 in hexadecimal behind the key 08. The text follows
             // under the key 12 with its length 1 and the single byte 78.
             m.set_code(nv::EC_CROSS_DEVICE_LINK);
             m.set_what("x");
         }),
         "08 25 12 01 78"},
        {"AppInfo with app and pid only", Make<nv::AppInfo>([](nv::AppInfo& m) {
             // Number 206 needs two varint bytes. It is 1 times 128 plus 78, so the low part 4E
             // gets the continuation bit and becomes CE, followed by 01. The pid 1234 is 9 times
             // 128 plus 82 and becomes D2 09 in the same way.
             m.set_app(nv::APP_LINUX_SESSION);
             m.set_pid(1234);
         }),
         "C0 3E CE 01 C8 3E D2 09"},
        {"AppInfo negative pid is a ten-byte varint", Make<nv::AppInfo>([](nv::AppInfo& m) {
             m.set_app(nv::APP_HUBD);
             // A negative int32 is widened to 64 bits with its sign before it is encoded. All 64
             // bits are then set, which takes nine FF bytes and a final 01, where a small positive
             // pid would take one or two bytes.
             m.set_pid(-1);
         }),
         "C0 3E 01 C8 3E FF FF FF FF FF FF FF FF FF 01"},
        {"AppInfo with every field", Make<nv::AppInfo>([](nv::AppInfo& m) {
             // The numbers are not contiguous: app, pid and config_revision are 1000 to 1002, the
             // times begin at 1100 and the suspension fields at 1110. Output is ordered by these
             // numbers, whatever the order of the setter calls.
             m.set_app(nv::APP_LINUX_SESSION);
             m.set_pid(4321);
             m.set_config_revision(3);
             // This base time encodes as 80 E2 CF AA 06 and recurs in many rows. The other times
             // here are 100 to 400 seconds later, so just the low bytes change: adding 100 turns
             // 80 into E4.
             m.set_switch_on_time(1700000000);
             m.set_switch_off_time(1700000100);
             m.set_exit_time(1700000200);
             m.set_exit_code(nv::EC_LINK_DISCONNECTED);
             m.set_suspended(true);
             m.set_suspend_time(1700000300);
             m.set_resume_time(1700000400);
         }),
         "C0 3E CE 01 C8 3E E1 21 D0 3E 03 E0 44 80 E2 CF AA 06 E8 44 E4 E2 CF AA 06 "
         "F0 44 C8 E3 CF AA 06 F8 44 06 B0 45 01 B8 45 AC E4 CF AA 06 C0 45 90 E5 CF AA 06"},
        {"AppStat", Make<nv::AppStat>([](nv::AppStat& m) {
             // AppStat uses the same numbers for app and pid as AppInfo, so its keys are again C0
             // 3E and C8 3E.
             m.set_app(nv::APP_PROBER);
             m.set_pid(7);
         }),
         "C0 3E 03 C8 3E 07"},
        {"ComponentControl resume is a set false", Make<nv::ComponentControl>([](nv::ComponentControl& m) {
             m.set_app(nv::APP_LINUX_SESSION);
             // The field is required and tracks presence, so false has to be set explicitly and
             // costs two bytes, 10 00. Leaving it out would not mean resume. It would leave the
             // record incomplete.
             m.set_suspended(false);
         }),
         "08 CE 01 10 00"},
        {"AppConfig", Make<nv::AppConfig>([](nv::AppConfig& m) { m.set_app(nv::APP_LINUX_SESSION); }), "C0 3E CE 01"},
        {"AppExeInfo with every field", Make<nv::AppExeInfo>([](nv::AppExeInfo& m) {
             m.set_version("2.1.0");
             m.set_install_time(1700000000);
             m.set_modification_time(1700000001);
             m.set_exe_size(1234);
             // The digest goes in as 16 raw bytes, not as hexadecimal text, which is why its
             // length byte is 10 in hexadecimal and not 20.
             m.set_exe_md5(EmptyMd5());
             m.set_exe_owner("root");
         }),
         "0A 05 32 2E 31 2E 30 10 80 E2 CF AA 06 18 81 E2 CF AA 06 20 D2 09 "
         "2A 10 D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E 32 04 72 6F 6F 74"},
        {"Log with every field: tags 08 10 1A 52 A0 01", Make<nv::Log>([](nv::Log& m) {
             // The five fields are numbered 1, 2, 3, 10 and 20. The jump to 20 makes the last key
             // 160, which no longer fits seven bits and is written as A0 01.
             m.set_type(nv::Log::SYSLOG);
             m.set_facility(nv::Log::LOCAL3);
             m.set_ident("nv");
             m.set_path("p");
             m.set_show_timestamp(false);
         }),
         "08 01 10 0D 1A 02 6E 76 52 01 70 A0 01 00"},
        {"Log to standard error with time stamps", Make<nv::Log>([](nv::Log& m) {
             // Fields that are not set leave no trace in the output, so facility, ident and path
             // are simply absent here. Compare the explicit false for the time stamp in the row
             // above, which is written.
             m.set_type(nv::Log::STDERR);
             m.set_show_timestamp(true);
         }),
         "08 03 A0 01 01"},
        {"Log to a file", Make<nv::Log>([](nv::Log& m) {
             m.set_type(nv::Log::FILE);
             m.set_path("/var/log/nivra.log");
         }),
         "08 02 52 12 2F 76 61 72 2F 6C 6F 67 2F 6E 69 76 72 61 2E 6C 6F 67"},
    });
}

// These records nest others, and each nested record is written as a length followed by its own
// encoding. A change of one byte deep inside therefore also moves the length bytes of every record
// around it, and the expected texts have to be adjusted at each of those levels.
TEST(SharedRecordsWire, FilesScanReportsThreatsAndQuarantineEncodeToTheirBytes)
{
    RunEncodeRows({
        {"FileStat with dev and ino only", Make<nv::FileStat>([](nv::FileStat& m) {
             m.set_dev(1);
             m.set_ino(2);
         }),
         "08 01 10 02"},
        {"FileStat uid 4294967295 takes five bytes", Make<nv::FileStat>([](nv::FileStat& m) {
             m.set_dev(1);
             m.set_ino(2);
             // The uid is unsigned, so the largest 32-bit value is not sign-extended. It takes
             // five bytes, FF FF FF FF 0F, whereas a pid of -1 in AppInfo takes ten.
             m.set_uid(4294967295u);
         }),
         "08 01 10 02 20 FF FF FF FF 0F"},
        {"FileStat with every field, duplicate xattrs kept in order, texts not UTF-8",
         Make<nv::FileStat>([](nv::FileStat& m) {
             // Both numbers take two bytes: 2051 is 16 times 128 plus 3, giving 83 10, and 6699 is
             // 52 times 128 plus 43, giving AB 34.
             m.set_dev(2051);
             m.set_ino(6699);
             m.set_size(3);
             m.set_uid(1000);
             m.set_gid(1000);
             // The leading zero makes this literal octal. Its value is 33188, the mode of a
             // regular file with permissions 644, and it encodes as A4 83 02.
             m.set_mode(0100644);
             m.set_mtime(7);
             m.set_ctime(8);
             m.set_rsrc_size(9);
             m.set_finder_info(Bytes("00 01"));
             // Set to an empty value, which differs from not set: the output keeps the key and a
             // length of 0, B2 01 00.
             m.set_ext_finder_info("");
             m.set_uchg(true);
             // These two bytes cannot occur in valid UTF-8. They have to reach the output
             // unchanged, since names that come from a file system need not be valid text.
             m.set_volume_name(Bytes("FF FE"));
             m.set_volume_root("/Volumes/x");
             auto* a = m.add_xattr();
             a->set_name("user.a");
             a->set_value("1");
             // Reuses the name of the first attribute on purpose. The field is a plain repeated
             // record and not a map, so nothing merges or replaces entries by name, and both
             // appear in the order they were added. Each is 11 bytes long, eight for the name with
             // its key and length and three for the value.
             auto* b = m.add_xattr();
             b->set_name("user.a");
             // The value is one zero byte. Going through Bytes keeps its length of 1, where a C
             // string literal would end at the zero and leave the value empty.
             b->set_value(Bytes("00"));
         }),
         "08 83 10 10 AB 34 18 03 20 E8 07 28 E8 07 30 A4 83 02 38 07 40 08 A0 01 09 "
         "AA 01 02 00 01 B2 01 00 B8 01 01 C2 01 02 FF FE CA 01 0A 2F 56 6F 6C 75 6D 65 73 2F 78 "
         "A2 06 0B 0A 06 75 73 65 72 2E 61 12 01 31 A2 06 0B 0A 06 75 73 65 72 2E 61 12 01 00"},
        {"XAttr with an empty value writes a zero-length field", Make<nv::XAttr>([](nv::XAttr& m) {
             m.set_name("a");
             // Value is required, and an empty one satisfies that as long as it was set. The
             // setter call is what produces the 12 00, and without it the attribute would be
             // incomplete.
             m.set_value("");
         }),
         "0A 01 61 12 00"},
        {"ScanReport with an empty object", Make<nv::ScanReport>([](nv::ScanReport& m) { m.set_object(""); }), "0A 00"},
        {"ScanReport with every field", Make<nv::ScanReport>([](nv::ScanReport& m) {
             // Every field is filled, so this row fixes the whole numbering of the report. The low
             // numbers follow one another from 1, and the later groups start at 50, 70 and 80.
             m.set_object("/tmp/a");
             m.set_size(10);
             m.add_packer("UPX");
             m.add_packer("ASPack");
             m.mutable_archive()->set_type(nv::SF_MAIL);
             m.mutable_archive()->set_name("m");
             m.set_compressed_size(5);
             auto* v1 = m.add_virus();
             v1->set_type(nv::SF_ADWARE);
             v1->set_name("Adw.A");
             auto* v2 = m.add_virus();
             v2->set_type(nv::SF_HACKTOOL);
             v2->set_name("Tool.B");
             // Number 40 of the scan errors, so the byte behind the key 38 is 28 in hexadecimal.
             m.set_error(nv::SF_SCAN_TIMEOUT);
             m.set_cured(false);
             m.set_cured_by_deletion(true);
             m.set_boot(false);
             m.set_heuristic_analysis(true);
             // 30000 is 16384 plus 106 times 128 plus 48, which gives the three bytes B0 EA 01.
             m.set_scan_timeout_ms(30000);
             m.set_compression_ratio(4);
             m.set_core_fingerprint(Bytes("01 02"));
             m.set_new_path("/n");
             m.set_cloud(false);
             // A report may hold further reports of its own type. The inner one has just its
             // required object, which makes it four bytes long: key, length and the two letters.
             m.add_item()->set_object("in");
             m.add_log("l1");
             m.add_log("l2");
             // Doubles are written as eight fixed bytes with the lowest first, so 0.5 ends in E0
             // 3F and 0.25 in D0 3F. Both values are exact in binary, which allows comparing bytes
             // without rounding.
             m.set_user_time(0.5);
             m.set_system_time(0.25);
             m.add_packer_type(7);
             m.add_packer_type(8);
             m.set_archive_type(9);
             m.set_sf_version("11.1");
             m.set_core_engine_version("7.0");
             m.set_virus_records(100);
             m.set_base_stamp(200);
             m.set_fork_pid(300);
         }),
         "0A 06 2F 74 6D 70 2F 61 10 0A 1A 03 55 50 58 1A 06 41 53 50 61 63 6B 22 05 08 02 12 01 6D "
         "28 05 32 09 08 04 12 05 41 64 77 2E 41 32 0A 08 08 12 06 54 6F 6F 6C 2E 42 38 28 40 00 "
         "48 01 50 00 58 01 60 B0 EA 01 68 04 72 02 01 02 7A 02 2F 6E 80 01 00 A2 01 04 0A 02 69 6E "
         "AA 01 02 6C 31 AA 01 02 6C 32 B1 01 00 00 00 00 00 00 E0 3F B9 01 00 00 00 00 00 00 D0 3F "
         "90 03 07 90 03 08 98 03 09 B2 04 04 31 31 2E 31 BA 04 03 37 2E 30 C0 04 64 C8 04 C8 01 "
         "80 05 AC 02"},
        {"packer_type is unpacked: one key per element", Make<nv::ScanReport>([](nv::ScanReport& m) {
             m.set_object("a");
             // Proto2 does not pack repeated numbers unless the schema asks for it. Each element
             // therefore repeats the key 90 03. A packed field would instead write the key 92 03
             // once, with a length and both values.
             m.add_packer_type(1);
             m.add_packer_type(2);
         }),
         "0A 01 61 90 03 01 90 03 02"},
        {"cured set to false counts as set and is written", Make<nv::ScanReport>([](nv::ScanReport& m) {
             m.set_object("a");
             // The schema declares false as this field's default, yet a field set to its default
             // is still written. A reader can thus tell a report that was not cured from one that
             // says nothing about curing.
             m.set_cured(false);
         }),
         "0A 01 61 40 00"},
        {"RemoteUser with no field is zero bytes", Make<nv::RemoteUser>([](nv::RemoteUser&) {}), ""},
        {"RemoteUser with every field", Make<nv::RemoteUser>([](nv::RemoteUser& m) {
             m.set_ip("10.0.0.1");
             m.set_user("alice");
             m.set_domain("corp");
         }),
         "0A 08 31 30 2E 30 2E 30 2E 31 12 05 61 6C 69 63 65 1A 04 63 6F 72 70"},
        {"FileThreat with a present but empty who", Make<nv::FileThreat>([](nv::FileThreat& m) {
             m.set_detection_time(7);
             // Calling the mutable accessor is enough to create the sub-record and mark it as set,
             // even though the result is ignored. That yields 52 00, a present record of length 0.
             // Reading it through who() would not have this effect.
             m.mutable_who();
         }),
         "10 07 52 00"},
        {"FileEvent with neutralized and locked set to false", Make<nv::FileEvent>([](nv::FileEvent& m) {
             m.set_event(nv::FileEvent::DETECT);
             m.set_event_time(5);
             m.set_origin(nv::APP_HUBD);
             m.set_origin_pid(7);
             // Both flags are optional and explicitly false, so they add 58 00 and 60 00. An event
             // in which they were never set would end after the pid.
             m.set_neutralized(false);
             m.set_locked(false);
         }),
         "08 01 10 05 18 01 20 07 58 00 60 00"},
        {"FileThreat with every field and two events", Make<nv::FileThreat>([](nv::FileThreat& m) {
             m.set_detection_time(1700000000);
             m.set_uid(1000);
             m.set_owner("alice");
             m.mutable_who()->set_user("alice:0:0x0");
             // Digests are filled with one repeated byte so that their lengths stand out: 20 bytes
             // give the length 14 in hexadecimal and 32 bytes give 20.
             m.set_sha1(std::string(20, '\xAA'));
             m.set_sha256(std::string(32, '\xBB'));
             // The history keeps the order in which events were added. The encoded events are 40
             // and 18 bytes long, shown as 28 and 12 in hexadecimal. The first is longer because
             // it carries a report with a virus, while the second carries a result of two bytes.
             auto* detect = m.add_history();
             detect->set_event(nv::FileEvent::DETECT);
             detect->set_event_time(1700000000);
             detect->set_origin(nv::APP_PROBER);
             detect->set_origin_pid(42);
             detect->mutable_report()->set_object("/home/alice/x");
             auto* virus = detect->mutable_report()->add_virus();
             virus->set_type(nv::SF_KNOWN_VIRUS);
             virus->set_name("EICAR");
             auto* moved = m.add_history();
             moved->set_event(nv::FileEvent::QUARANTINE);
             moved->set_event_time(1700000005);
             moved->set_origin(nv::APP_PROBER);
             moved->set_origin_pid(42);
             moved->mutable_result()->set_code(nv::EC_OK);
             moved->set_neutralized(true);
         }),
         "10 80 E2 CF AA 06 18 E8 07 22 05 61 6C 69 63 65 52 0D 12 0B 61 6C 69 63 65 3A 30 3A 30 78 30 "
         "5A 14 AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA "
         "62 20 BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB BB "
         "BB BB BB BB A2 01 28 08 01 10 80 E2 CF AA 06 18 03 20 2A 52 1A 0A 0D 2F 68 6F 6D 65 2F 61 "
         "6C 69 63 65 2F 78 32 09 08 01 12 05 45 49 43 41 52 A2 01 12 08 03 10 85 E2 CF AA 06 18 03 "
         "20 2A 2A 02 08 00 58 01"},
        {"QEntry with the required fields only", Make<nv::QEntry>([](nv::QEntry& m) {
             m.set_entry_id("e");
             m.set_restore_path("r");
             m.set_creation_time(1);
             // Report and stat are required sub-records which have required fields of their own.
             // The entry is complete only when object, dev and ino are set as well, so this is the
             // smallest entry that a strict parse accepts.
             m.mutable_report()->set_object("o");
             m.mutable_stat()->set_dev(1);
             m.mutable_stat()->set_ino(2);
         }),
         "0A 01 65 22 01 72 28 01 32 03 0A 01 6F 3A 04 08 01 10 02"},
        {"QEntry with every field", Make<nv::QEntry>([](nv::QEntry& m) {
             m.set_entry_id("0123abcd");
             // In this sample the two halves are the dev and ino used further down, in
             // hexadecimal: 2051 is 803 and 6699 is 1a2b. Nothing in the record ties them
             // together, so changing one set of values does not update the other.
             m.set_chunk_id("803:1a2b");
             m.set_quarantine_dir("/srv/q");
             // A relative path goes out exactly as given. The record neither resolves nor tidies
             // it, and the 13 characters appear unchanged in the bytes.
             m.set_restore_path("../docs/a.txt");
             m.set_creation_time(1700000000);
             m.mutable_report()->set_object("/srv/docs/a.txt");
             auto* virus = m.mutable_report()->add_virus();
             virus->set_type(nv::SF_KNOWN_VIRUS);
             virus->set_name("EICAR");
             auto* stat = m.mutable_stat();
             stat->set_dev(2051);
             stat->set_ino(6699);
             stat->set_size(68);
             stat->set_uid(1000);
             stat->set_gid(1000);
             stat->set_mode(0100644);
             stat->set_mtime(1);
             stat->set_ctime(2);
             auto* op = m.add_history();
             op->set_action(nv::QENTRY_ACTION_RESCAN);
             op->set_action_time(1700000001);
             // The result is required, so success must be set explicitly even though its number is
             // 0. It appears as 18 00.
             op->set_result(nv::EC_OK);
             op->set_restore_path("/srv/docs/a.txt");
             op->mutable_rescan_report()->set_object("/srv/docs/a.txt");
             m.mutable_who()->set_user("alice");
             // One second before the creation time, which crosses a seven-bit boundary: the low
             // byte 80 becomes FF and the next one falls from E2 to E1.
             m.set_detection_time(1699999999);
             m.set_origin(nv::APP_PROBER);
         }),
         "0A 08 30 31 32 33 61 62 63 64 12 08 38 30 33 3A 31 61 32 62 1A 06 2F 73 72 76 2F 71 "
         "22 0D 2E 2E 2F 64 6F 63 73 2F 61 2E 74 78 74 28 80 E2 CF AA 06 32 1C 0A 0F 2F 73 72 76 2F "
         "64 6F 63 73 2F 61 2E 74 78 74 32 09 08 01 12 05 45 49 43 41 52 3A 16 08 83 10 10 AB 34 18 "
         "44 20 E8 07 28 E8 07 30 A4 83 02 38 01 40 02 42 2E 08 03 10 81 E2 CF AA 06 18 00 2A 0F 2F "
         "73 72 76 2F 64 6F 63 73 2F 61 2E 74 78 74 32 11 0A 0F 2F 73 72 76 2F 64 6F 63 73 2F 61 2E "
         "74 78 74 4A 07 12 05 61 6C 69 63 65 50 FF E1 CF AA 06 58 03"},
    });
}

TEST(SharedRecordsWire, TreesSettingsTokensUpdatesDisksAndLinesEncodeToTheirBytes)
{
    // Several records here have no required field, and with nothing set they encode to no bytes at
    // all. An empty expected text is thus a real result for them and not a row left blank.
    RunEncodeRows({
        {"empty option tree is zero bytes", Make<nv::LexMap>([](nv::LexMap&) {}), ""},
        {"option with a key and no data is its key alone",
         Make<nv::LexOption>([](nv::LexOption& m) { m.set_key("k"); }), "0A 01 6B"},
        {"option with an empty value list", Make<nv::LexOption>([](nv::LexOption& m) {
             m.set_key("k");
             // Value and map are alternatives of one group, and touching the accessor is what
             // selects the alternative. The output gains 12 00, so an option with an empty list
             // stays distinct from the option above it, which has no data at all.
             m.mutable_value();
         }),
         "0A 01 6B 12 00"},
        {"tree with equal keys keeps both options in order", Make<nv::LexMap>([](nv::LexMap& m) {
             auto* a = m.add_option();
             a->set_key("a");
             a->mutable_value()->add_item("1");
             a->mutable_value()->add_item("2");
             auto* b = m.add_option();
             // The same key again, this time holding a map. Options are a repeated field, so the
             // tree does not look keys up or replace the earlier one. Consumers have to expect
             // equal keys and decide themselves which one counts.
             b->set_key("a");
             // Three records are nested behind this call. The innermost option is 0A 01 62, the
             // map around it is 0A 03 and those three bytes, and the outer option stores these
             // five bytes under the key 1A.
             b->mutable_map()->add_option()->set_key("b");
         }),
         "0A 0B 0A 01 61 12 06 0A 01 31 0A 01 32 0A 0A 0A 01 61 1A 05 0A 03 0A 01 62"},
        {"SetOptionResult with no item is zero bytes", Make<nv::SetOptionResult>([](nv::SetOptionResult&) {}), ""},
        {"SetOptionResultItem with every field", Make<nv::SetOptionResultItem>([](nv::SetOptionResultItem& m) {
             m.set_option("o");
             m.set_result(nv::EC_INVALID_OPTION_VALUE);
             m.set_lower_limit("1");
             m.set_upper_limit("9");
         }),
         "0A 01 6F 10 44 1A 01 31 22 01 39"},
        {"SetOptionResultItem with an empty option and EC_OK",
         Make<nv::SetOptionResultItem>([](nv::SetOptionResultItem& m) {
             m.set_option("");
             // An item is complete only with a result, so success is written out as 10 00 instead
             // of being implied by its absence.
             m.set_result(nv::EC_OK);
         }),
         "0A 00 10 00"},
        {"SetOptionResult keeps the order of its items", Make<nv::SetOptionResult>([](nv::SetOptionResult& m) {
             // Adds b before a to show that items are not sorted by option name. Their order in
             // the output is the order of the add_item calls.
             auto* b = m.add_item();
             b->set_option("b");
             b->set_result(nv::EC_OK);
             auto* a = m.add_item();
             a->set_option("a");
             a->set_result(nv::EC_UNKNOWN_OPTION);
         }),
         "0A 05 0A 01 62 10 00 0A 05 0A 01 61 10 42"},
        {"CXConnection with no field is zero bytes", Make<nv::CXConnection>([](nv::CXConnection&) {}), ""},
        {"CXConnection with every field", Make<nv::CXConnection>([](nv::CXConnection& m) {
             m.set_server("cx.example:2193");
             // The certificate is raw data and may hold zero bytes. Its length of 3 is written in
             // front, so the trailing 00 is kept.
             m.set_certificate(Bytes("30 82 00"));
             // The login has number 4, seen in its key 22. Number 3 is not declared between
             // certificate and login, and a later test shows what happens to a field that arrives
             // with it.
             m.set_login("station");
             m.set_password("secret");
             m.set_compress(true);
             m.set_encrypt(false);
             m.set_newbie(true);
             m.set_group_id("grp");
             m.set_rate_id("rate");
             m.set_wrong_public_key(false);
             m.set_without_public_key(true);
         }),
         "0A 0F 63 78 2E 65 78 61 6D 70 6C 65 3A 32 31 39 33 12 03 30 82 00 22 07 73 74 61 74 69 6F "
         "6E 2A 06 73 65 63 72 65 74 30 01 38 00 40 01 4A 03 67 72 70 52 04 72 61 74 65 58 00 60 01"},
        {"CXConnection flag set to false is two bytes",
         Make<nv::CXConnection>([](nv::CXConnection& m) { m.set_newbie(false); }), "40 00"},
        {"CXConnection certificate with zero bytes",
         Make<nv::CXConnection>([](nv::CXConnection& m) { m.set_certificate(Bytes("00 01 00")); }), "12 03 00 01 00"},
        {"AuthOptions with every field", Make<nv::AuthOptions>([](nv::AuthOptions& m) {
             m.set_origin(nv::APP_LINUX_SESSION);
             m.set_pid(1234);
             m.set_user("user");
             m.set_password("pw");
             m.set_ttyname("/dev/pts/1");
             m.set_xdisplay(":0");
             m.set_host("host.example");
         }),
         "08 CE 01 10 D2 09 1A 04 75 73 65 72 22 02 70 77 2A 0A 2F 64 65 76 2F 70 74 73 2F 31 "
         "32 02 3A 30 3A 0C 68 6F 73 74 2E 65 78 61 6D 70 6C 65"},
        {"AuthOptions negative pid and empty password", Make<nv::AuthOptions>([](nv::AuthOptions& m) {
             m.set_origin(nv::APP_PAM_GATEKEEPER);
             // The pid is signed in this record, so -1 takes ten bytes. TokenPassport declares it
             // unsigned, where the largest value takes five. Code that moves a pid between the two
             // has to mind that difference.
             m.set_pid(-1);
             m.set_user("u");
             // Password is required here, so a caller without one must still set it to an empty
             // text, which adds 22 00.
             m.set_password("");
         }),
         "08 F4 03 10 FF FF FF FF FF FF FF FF FF 01 1A 01 75 22 00"},
        {"TokenPassport with every field, pid 4294967295 in five bytes",
         Make<nv::TokenPassport>([](nv::TokenPassport& m) {
             m.set_app(nv::APP_PAM_GATEKEEPER);
             m.set_pid(4294967295u);
             m.set_user("user");
             m.set_ttyname("/dev/pts/1");
             m.set_xdisplay(":0");
             m.set_host("host.example");
         }),
         "08 F4 03 10 FF FF FF FF 0F 1A 04 75 73 65 72 22 0A 2F 64 65 76 2F 70 74 73 2F 31 "
         "2A 02 3A 30 32 0C 68 6F 73 74 2E 65 78 61 6D 70 6C 65"},
        {"TokenPassport with app and pid only", Make<nv::TokenPassport>([](nv::TokenPassport& m) {
             m.set_app(nv::APP_LINUX_SESSION);
             m.set_pid(1);
         }),
         "08 CE 01 10 01"},
        {"UUID with empty text and time stamp 0", Make<nv::UUID>([](nv::UUID& m) {
             m.set_uuid("");
             m.set_timestamp(0);
         }),
         "0A 00 10 00"},
        {"UUID time stamp takes the full 64 bits in ten bytes", Make<nv::UUID>([](nv::UUID& m) {
             m.set_uuid("abc");
             // All 64 bits are set, which gives nine FF bytes and 01. These are the same ten bytes
             // that a negative int32 produces, so the bytes alone do not show which type wrote
             // them.
             m.set_timestamp(UINT64_MAX);
         }),
         "0A 03 61 62 63 10 FF FF FF FF FF FF FF FF FF 01"},
        {"UpdateInfo with every field, file lists in order", Make<nv::UpdateInfo>([](nv::UpdateInfo& m) {
             // Follows an update through all its nested records, so the row fixes their numbers
             // and also the order of the three file lists. base_info and version_info have the
             // numbers 20 and 21 and hence keys of two bytes.
             m.set_use_global_system(true);
             m.set_last_success_time(1700000000);
             auto* last = m.mutable_last_attempt();
             last->set_attempt_id(41);
             last->set_time(1700000000);
             last->set_exit_code(nv::EC_OK);
             last->add_updated_files("a.vdb");
             last->add_updated_files("b.vdb");
             last->add_removed_files("old.vdb");
             last->add_up_to_date_files("c.vdb");
             last->add_up_to_date_files("d.vdb");
             last->set_originator(nv::APP_LINUX_SESSION);
             last->set_exit_what("done");
             auto* progress = m.mutable_progress();
             progress->set_stage(nv::UpdateProgress::DOWNLOADING);
             progress->set_attempt_id(42);
             progress->mutable_check()->set_bytes_to_check(100);
             progress->mutable_check()->set_bytes_checked(50);
             auto* download = progress->mutable_download();
             download->set_files_to_process(10);
             download->set_files_processed(4);
             download->set_bytes_to_process(1000);
             download->set_bytes_processed(400);
             download->set_current_file("e.vdb");
             // The originator has number 5 and is required, while prepare below has number 6 and
             // is optional. The zones therefore follow the originator in the output.
             progress->set_originator(nv::APP_HUBD);
             auto* zone = progress->mutable_prepare()->add_skipped_zones();
             zone->set_zone_name("zone1");
             zone->mutable_reason()->set_code(nv::EC_NO_UPDATE_SERVERS);
             zone->mutable_reason()->set_what("no servers");
             m.set_next_update_time(1700003600);
             m.mutable_base_info()->set_recent_timestamp(1699999000);
             m.mutable_version_info()->set_version("12.0");
             m.mutable_version_info()->set_news_url("https://news.example/12");
             m.mutable_version_info()->set_current_version_outdated(true);
         }),
         "08 01 10 80 E2 CF AA 06 1A 38 08 29 10 80 E2 CF AA 06 18 00 22 05 61 2E 76 64 62 22 05 62 "
         "2E 76 64 62 2A 07 6F 6C 64 2E 76 64 62 32 05 63 2E 76 64 62 32 05 64 2E 76 64 62 38 CE 01 "
         "42 04 64 6F 6E 65 22 3A 08 03 10 2A 1A 04 08 64 10 32 22 11 08 0A 10 04 18 E8 07 20 90 03 "
         "2A 05 65 2E 76 64 62 28 01 32 19 0A 17 0A 05 7A 6F 6E 65 31 12 0E 08 5E 12 0A 6E 6F 20 73 "
         "65 72 76 65 72 73 28 90 FE CF AA 06 A2 01 06 08 98 DA CF AA 06 AA 01 21 0A 04 31 32 2E 30 "
         "12 17 68 74 74 70 73 3A 2F 2F 6E 65 77 73 2E 65 78 61 6D 70 6C 65 2F 31 32 18 01"},
        {"UpdateInfo with an empty base_info is initialized", Make<nv::UpdateInfo>([](nv::UpdateInfo& m) {
             m.set_use_global_system(true);
             // The sub-record has no required field, so an empty one does not make the update
             // record incomplete. It still counts as present and writes A2 01 00.
             m.mutable_base_info();
         }),
         "08 01 A2 01 00"},
        {"Disk with sector_size set to its default 512 still writes field 9", Make<nv::Disk>([](nv::Disk& m) {
             m.set_dev_path("/dev/sda");
             m.set_cylinders(1);
             m.set_heads(2);
             m.set_sectors(3);
             m.set_size(4);
             // Equal to the schema's default, yet written as 48 80 04. Serialising asks whether
             // the field was set and does not compare it with the default.
             m.set_sector_size(512);
         }),
         "0A 08 2F 64 65 76 2F 73 64 61 10 01 18 02 20 03 28 04 48 80 04"},
        {"Disk with every field, raw mount points and labels", Make<nv::Disk>([](nv::Disk& m) {
             m.set_dev_path("/dev/sda");
             m.set_cylinders(1024);
             m.set_heads(255);
             m.set_sectors(63);
             // The cast comes before the shift because an int has too few bits to be shifted by
             // 40. The result needs six varint bytes, five times 80 and then 20, since 40 is five
             // groups of seven bits and a remaining 2 to the power of 5.
             m.set_size(uint64_t{1} << 40);
             m.set_mount_point("/mnt/" + Bytes("FF"));
             // The label contains a zero byte in the middle. It must be built from counted bytes
             // to keep all three, as a C string would end after the first.
             m.set_label(Bytes("FE 00 4C"));
             auto* p1 = m.add_partitions();
             p1->set_dev_path("/dev/sda1");
             p1->set_offset(2048);
             p1->set_mount_point("/" + Bytes("C3"));
             p1->set_label("BOOT");
             auto* p2 = m.add_partitions();
             p2->set_dev_path("/dev/sda2");
             p2->set_offset(uint64_t{1} << 33);
             // Set last and also numbered 9, behind the partitions at 8, so it ends the record.
             // 4096 is 32 times 128 and becomes 80 20.
             m.set_sector_size(4096);
         }),
         "0A 08 2F 64 65 76 2F 73 64 61 10 80 08 18 FF 01 20 3F 28 80 80 80 80 80 20 32 06 2F 6D 6E "
         "74 2F FF 3A 03 FE 00 4C 42 18 0A 09 2F 64 65 76 2F 73 64 61 31 10 80 10 1A 02 2F C3 22 04 "
         "42 4F 4F 54 42 11 0A 09 2F 64 65 76 2F 73 64 61 32 10 80 80 80 80 20 48 80 20"},
        {"LogMessage with a line that is not text", Make<nv::LogMessage>([](nv::LogMessage& m) {
             m.set_app(nv::APP_LINUX_SESSION);
             m.set_pid(4294967295u);
             m.set_time(1700000000);
             // A log line can hold any bytes its process wrote. The two leading ones are not valid
             // UTF-8 and are expected back unchanged, with the length 7 covering them and the five
             // characters after them.
             m.set_str(Bytes("FF FE") + " line");
         }),
         "08 CE 01 10 FF FF FF FF 0F 18 80 E2 CF AA 06 22 07 FF FE 20 6C 69 6E 65"},
        {"LogMessage with an empty line that is set", Make<nv::LogMessage>([](nv::LogMessage& m) {
             m.set_app(nv::APP_HUBD);
             m.set_pid(1);
             m.set_time(1);
             // An empty line is still a line: str is required, and setting it to nothing writes 22
             // 00.
             m.set_str("");
         }),
         "08 01 10 01 18 01 22 00"},
    });
}

// ---------------------------------------------------------------------------
// Received bytes that are written back in another form

const UnknownField* OnlyUnknown(const google::protobuf::Message& m)
{
    // Fields whose number or enumeration value the record does not know are kept in a set inside
    // the message. The pointer returned below refers into that set, so it is usable while the
    // message exists and is not changed.
    const auto& unknown = m.GetReflection()->GetUnknownFields(m);
    // A non-fatal check is needed here, since the fatal kind can be used only in functions that
    // return void. The null result lets the caller stop instead, and that is why callers assert on
    // the pointer before using it.
    EXPECT_EQ(unknown.field_count(), 1);
    return unknown.field_count() == 1 ? &unknown.field(0) : nullptr;
}

// Each row gives the received bytes, the bytes expected when the record is written again, and a
// check on the parsed record. Known fields are written first in the order of their numbers and
// unknown ones follow in the order they arrived. Writing a record again can therefore change its
// bytes without losing data, and nobody may compare or sign the two forms as if they were equal.
TEST(SharedRecordsWire, ReceivedRecordsKeepWhatTheyDoNotKnow)
{
    RunParseRows({
        {"an AppInfo extension nobody registered stays unknown and moves behind the fields",
         &nv::AppInfo::default_instance(), "BA 3E 02 08 01 C0 3E CE 01 C8 3E D2 09",
         "C0 3E CE 01 C8 3E D2 09 BA 3E 02 08 01", Check<nv::AppInfo>([](const nv::AppInfo& m) {
             EXPECT_EQ(m.app(), nv::APP_LINUX_SESSION);
             EXPECT_EQ(m.pid(), 1234);
             const auto* f = OnlyUnknown(m);
             ASSERT_NE(f, nullptr);
             // The key BA 3E is 7994, which is 999 times 8 plus 2. The number lies in the range
             // that AppInfo leaves to extensions, but with none registered under it the content
             // stays an undecoded byte string.
             EXPECT_EQ(f->number(), 999);
             EXPECT_EQ(f->type(), UnknownField::TYPE_LENGTH_DELIMITED);
         })},
        {"an unregistered AppConfig extension", &nv::AppConfig::default_instance(), "A2 1F 00 C0 3E CE 01",
         "C0 3E CE 01 A2 1F 00", Check<nv::AppConfig>([](const nv::AppConfig& m) {
             const auto* f = OnlyUnknown(m);
             ASSERT_NE(f, nullptr);
             EXPECT_EQ(f->number(), 500);
         })},
        {"packed packer_type is read element by element and written unpacked", &nv::ScanReport::default_instance(),
         "0A 01 61 92 03 02 01 02", "0A 01 61 90 03 01 90 03 02", Check<nv::ScanReport>([](const nv::ScanReport& m) {
             // The key 92 03 announces a packed list of two bytes for field 50. A parser has to
             // accept both forms whatever the schema says, so the elements 1 and 2 arrive as usual
             // and go out again with one key each.
             ASSERT_EQ(m.packer_type_size(), 2);
             EXPECT_EQ(m.packer_type(0), 1u);
             EXPECT_EQ(m.packer_type(1), 2u);
         })},
        {"packed and unpacked packer_type in one report append in wire order", &nv::ScanReport::default_instance(),
         "0A 01 61 90 03 01 92 03 02 02 03 90 03 04", "0A 01 61 90 03 01 90 03 02 90 03 03 90 03 04",
         Check<nv::ScanReport>([](const nv::ScanReport& m) { EXPECT_EQ(m.packer_type_size(), 4); })},
        {"undeclared ScanReport numbers follow the declared fields", &nv::ScanReport::default_instance(),
         "0A 01 61 88 01 05 8A 03 01 71 10 07 D0 04 01 88 05 02",
         "0A 01 61 10 07 88 01 05 8A 03 01 71 D0 04 01 88 05 02", Check<nv::ScanReport>([](const nv::ScanReport& m) {
             EXPECT_EQ(m.size(), 7u);
             // Numbers 17, 49, 74 and 81 are not declared in the report and stay unknown. Field 2,
             // which arrived between them, is known and moves ahead, so the output is regrouped
             // while the four keep their relative order.
             EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 4);
         })},
        {"a field 1 of FileThreat is no field of the record", &nv::FileThreat::default_instance(), "08 05 10 07",
         "10 07 08 05", Check<nv::FileThreat>([](const nv::FileThreat& m) {
             EXPECT_EQ(m.detection_time(), 7u);
             const auto* f = OnlyUnknown(m);
             ASSERT_NE(f, nullptr);
             // FileThreat begins its numbering at 2. A value that arrives as field 1 must not end
             // up in any of its fields, and it is written behind the detection time.
             EXPECT_EQ(f->number(), 1);
         })},
        {"a field 4 of QEntryOperation is no field of the record", &nv::QEntryOperation::default_instance(),
         "08 01 10 02 18 00 20 09", "08 01 10 02 18 00 20 09",
         Check<nv::QEntryOperation>([](const nv::QEntryOperation& m) {
             // Field 4 is a gap in front of the restore path, which has number 5. An arriving 4
             // must leave that path unset and remain readable as the plain number 9.
             EXPECT_TRUE(m.restore_path().empty());
             const auto* f = OnlyUnknown(m);
             ASSERT_NE(f, nullptr);
             EXPECT_EQ(f->number(), 4);
             EXPECT_EQ(f->varint(), 9u);
         })},
        {"an option carrying both value and map keeps the later map", &nv::LexOption::default_instance(),
         "0A 01 6B 12 00 1A 00", "0A 01 6B 1A 00",
         Check<nv::LexOption>([](const nv::LexOption& m) { EXPECT_EQ(m.data_case(), nv::LexOption::kMap); })},
        {"an option carrying both map and value keeps the later value", &nv::LexOption::default_instance(),
         "0A 01 6B 1A 00 12 00", "0A 01 6B 12 00",
         Check<nv::LexOption>([](const nv::LexOption& m) { EXPECT_EQ(m.data_case(), nv::LexOption::kValue); })},
        {"a second value appends its items to the first", &nv::LexOption::default_instance(),
         "0A 01 6B 12 03 0A 01 61 12 03 0A 01 62", "0A 01 6B 12 06 0A 01 61 0A 01 62",
         Check<nv::LexOption>([](const nv::LexOption& m) {
             // When the same alternative arrives twice, the two are merged and the lists are
             // joined: two contents of 3 bytes become one of 6. When the other alternative
             // arrives, as in the two rows before, it discards the earlier one. The order on the
             // wire therefore decides which data an option ends up with.
             ASSERT_EQ(m.value().item_size(), 2);
             EXPECT_EQ(m.value().item(1), "b");
         })},
        {"a second map appends its options to the first", &nv::LexOption::default_instance(),
         "0A 01 6B 1A 05 0A 03 0A 01 61 1A 05 0A 03 0A 01 62", "0A 01 6B 1A 0A 0A 03 0A 01 61 0A 03 0A 01 62",
         Check<nv::LexOption>([](const nv::LexOption& m) { EXPECT_EQ(m.map().option_size(), 2); })},
        {"a flag that arrives as 5 reads true", &nv::CXConnection::default_instance(), "38 05", "38 01",
         Check<nv::CXConnection>([](const nv::CXConnection& m) {
             // A flag is read as true for any number but 0, and the original 5 is not kept.
             // Written again it becomes 1, so this is a case in which the bytes change although
             // the field is known.
             EXPECT_TRUE(m.has_encrypt());
             EXPECT_TRUE(m.encrypt());
         })},
        {"a field 3 of CXConnection is kept and follows the known fields", &nv::CXConnection::default_instance(),
         "0A 01 73 1A 01 78 22 01 6C", "0A 01 73 22 01 6C 1A 01 78",
         Check<nv::CXConnection>([](const nv::CXConnection& m) {
             EXPECT_EQ(m.login(), "l");
             const auto* f = OnlyUnknown(m);
             ASSERT_NE(f, nullptr);
             // This is the gap between certificate and login. The content survives a round trip
             // but moves behind the login, whose number is higher.
             EXPECT_EQ(f->number(), 3);
         })},
        {"UpdateInfo numbers 6 to 19 follow field 21", &nv::UpdateInfo::default_instance(),
         "08 00 30 07 98 01 01 A2 01 00", "08 00 A2 01 00 30 07 98 01 01",
         Check<nv::UpdateInfo>([](const nv::UpdateInfo& m) {
             // The arriving numbers 6 and 19 are not declared, while 20 behind them is. An empty
             // base_info still counts as present after parsing, and the two unknown fields are
             // written after it.
             EXPECT_TRUE(m.has_base_info());
             EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 2);
         })},
        {"a Disk without field 9 reads sector_size 512", &nv::Disk::default_instance(),
         "0A 08 2F 64 65 76 2F 73 64 61 10 01 18 02 20 03 28 04",
         "0A 08 2F 64 65 76 2F 73 64 61 10 01 18 02 20 03 28 04", Check<nv::Disk>([](const nv::Disk& m) {
             // Reading and presence are separate. The getter supplies the declared 512, but the
             // field stays unset, and so the bytes written back do not gain a field 9.
             EXPECT_FALSE(m.has_sector_size());
             EXPECT_EQ(m.sector_size(), 512u);
         })},
        {"a Disk with field 9 equal to 0 reads 0", &nv::Disk::default_instance(),
         "0A 08 2F 64 65 76 2F 73 64 61 10 01 18 02 20 03 28 04 48 00",
         "0A 08 2F 64 65 76 2F 73 64 61 10 01 18 02 20 03 28 04 48 00", Check<nv::Disk>([](const nv::Disk& m) {
             EXPECT_TRUE(m.has_sector_size());
             // An explicit 0 is a value like any other and is not replaced by the default. Code
             // that divides by the sector size has to handle it even though an absent field reads
             // 512.
             EXPECT_EQ(m.sector_size(), 0u);
         })},
    });
}

// ---------------------------------------------------------------------------
// Records that lack a required field, directly or in a set sub-record

TEST(SharedRecordsWire, RecordsWithoutRequiredFieldsFailTheStrictParse)
{
    // An enumeration number outside the valid set counts as missing too: in the rows with code 14
    // the number goes to the unknown fields and the required field remains unset. Missing fields
    // are found at any depth, for example in an item of an item of a report. In the one row that
    // states different output bytes, the unrecognised origin 11 moves behind the origin_pid of its
    // event.
    RunIncompleteRows({
        {"Error with only a text", &nv::Error::default_instance(), "12 01 78", nullptr},
        {"AppInfo without pid", &nv::AppInfo::default_instance(), "C0 3E CE 01", nullptr},
        {"AppStat without pid", &nv::AppStat::default_instance(), "C0 3E 03", nullptr},
        {"ComponentControl without suspended", &nv::ComponentControl::default_instance(), "08 CE 01", nullptr},
        {"FileStat without ino", &nv::FileStat::default_instance(), "08 01", nullptr},
        {"FileStat holding an XAttr without value", &nv::FileStat::default_instance(), "08 01 10 02 A2 06 03 0A 01 61",
         nullptr},
        {"ScanReport from no bytes at all", &nv::ScanReport::default_instance(), "", nullptr},
        {"ScanReport without object", &nv::ScanReport::default_instance(), "10 05", nullptr},
        {"ScanReport whose second-level item lacks object", &nv::ScanReport::default_instance(),
         "0A 01 61 A2 01 06 0A 01 62 A2 01 00", nullptr},
        {"FileThreat without detection_time", &nv::FileThreat::default_instance(), "18 01", nullptr},
        {"FileThreat holding an event with an unknown origin", &nv::FileThreat::default_instance(),
         "10 07 A2 01 08 08 01 10 05 18 0B 20 07", "10 07 A2 01 08 08 01 10 05 20 07 18 0B"},
        {"FileThreat holding an event whose report item lacks object", &nv::FileThreat::default_instance(),
         "10 07 A2 01 10 08 01 10 05 18 01 20 07 52 06 0A 01 61 A2 01 00", nullptr},
        {"FileEvent whose result lacks code", &nv::FileEvent::default_instance(), "08 01 10 05 18 01 20 07 2A 00",
         nullptr},
        {"FileEvent whose result code is no ErrorCode", &nv::FileEvent::default_instance(),
         "08 01 10 05 18 01 20 07 2A 02 08 0E", nullptr},
        {"QEntry without restore_path", &nv::QEntry::default_instance(),
         "0A 01 65 28 01 32 03 0A 01 6F 3A 04 08 01 10 02", nullptr},
        {"QEntry without creation_time", &nv::QEntry::default_instance(),
         "0A 01 65 22 01 72 32 03 0A 01 6F 3A 04 08 01 10 02", nullptr},
        {"QEntry without report", &nv::QEntry::default_instance(), "0A 01 65 22 01 72 28 01 3A 04 08 01 10 02",
         nullptr},
        {"QEntry without stat", &nv::QEntry::default_instance(), "0A 01 65 22 01 72 28 01 32 03 0A 01 6F", nullptr},
        {"QEntry whose report lacks object", &nv::QEntry::default_instance(),
         "0A 01 65 22 01 72 28 01 32 00 3A 04 08 01 10 02", nullptr},
        {"QEntry whose stat lacks ino", &nv::QEntry::default_instance(),
         "0A 01 65 22 01 72 28 01 32 03 0A 01 6F 3A 02 08 01", nullptr},
        {"QEntry whose stat holds an XAttr without value", &nv::QEntry::default_instance(),
         "0A 01 65 22 01 72 28 01 32 03 0A 01 6F 3A 0A 08 01 10 02 A2 06 03 0A 01 61", nullptr},
        {"QEntry holding an operation whose result is no ErrorCode", &nv::QEntry::default_instance(),
         "0A 01 65 22 01 72 28 01 32 03 0A 01 6F 3A 04 08 01 10 02 42 06 08 01 10 02 18 0E", nullptr},
        {"option tree with a keyless option one map down", &nv::LexMap::default_instance(),
         "0A 07 0A 01 61 1A 02 0A 00", nullptr},
        {"SetOptionResultItem whose result was never set", &nv::SetOptionResultItem::default_instance(), "0A 01 6F",
         nullptr},
        {"SetOptionResult holding an item whose result is no ErrorCode", &nv::SetOptionResult::default_instance(),
         "0A 05 0A 01 6F 10 0E", nullptr},
        {"UUID without timestamp", &nv::UUID::default_instance(), "0A 00", nullptr},
        {"UpdateInfo without use_global_system", &nv::UpdateInfo::default_instance(), "10 05", nullptr},
        {"UpdateInfo whose skipped zone has a reason without code", &nv::UpdateInfo::default_instance(),
         "08 01 22 0F 08 01 10 01 28 01 32 07 0A 05 0A 01 7A 12 00", nullptr},
        {"VersionInfo without current_version_outdated", &nv::VersionInfo::default_instance(),
         "0A 04 31 32 2E 30 12 01 75", nullptr},
        {"UpdateCheckProgress without bytes_checked", &nv::UpdateCheckProgress::default_instance(), "08 01", nullptr},
        {"UpdateDownloadProgress without bytes_processed", &nv::UpdateDownloadProgress::default_instance(),
         "08 01 10 01 18 01 2A 01 66", nullptr},
        {"Disk holding a partition without offset", &nv::Disk::default_instance(),
         "0A 08 2F 64 65 76 2F 73 64 61 10 01 18 02 20 03 28 04 42 0B 0A 09 2F 64 65 76 2F 73 64 61 31", nullptr},
        {"Disk without heads", &nv::Disk::default_instance(), "0A 08 2F 64 65 76 2F 73 64 61 10 01 20 03 28 04",
         nullptr},
        {"LogMessage without app", &nv::LogMessage::default_instance(), "10 01 18 01 22 01 78", nullptr},
        {"LogMessage without pid", &nv::LogMessage::default_instance(), "08 01 18 01 22 01 78", nullptr},
        {"LogMessage without time", &nv::LogMessage::default_instance(), "08 01 10 01 22 01 78", nullptr},
        {"LogMessage without str", &nv::LogMessage::default_instance(), "08 01 10 01 18 01", nullptr},
    });
}

// ---------------------------------------------------------------------------
// Enumeration numbers outside the valid set

struct OutOfSetRow {
    const char* name;
    // Points to the type's shared default instance, which is not changed or owned here. It serves
    // to create new messages of the right type, so that one loop can handle all record types.
    const google::protobuf::Message* prototype;
    const char* in_hex;
    // Differs from the input where the rejected number stood in front of known fields, since it is
    // written behind them: 08 0B 10 01 becomes 10 01 08 0B.
    const char* out_hex;
    // Looked up through the descriptor at run time. It must be the name used in the schema, as the
    // compiler cannot notice a misspelling.
    const char* field;
    uint64_t wire_value;
    int reads_as;     // the field's value while it is unset
    bool initialized; // whether the record is complete without the field
};

// An enumeration field never holds a number outside its declared set after parsing in proto2. The
// number is moved to the unknown fields and the field reads its default, so a newer sender's value
// appears to an older reader as if the field had not been sent. Callers that need to notice this
// must test presence and not just read the value.
TEST(SharedRecordsWire, EnumerationNumbersOutsideTheValidSetStayUnknown)
{
    // The default an unset field reads is the first declared value, which is often not 0: an
    // unrecognised app reads APP_HUBD and an unrecognised log type reads SYSLOG. Both ends and the
    // gaps are covered, as with facility 4, which lies between 3 and 10. A false in the last
    // column marks a required field and a true an optional one.
    const std::vector<OutOfSetRow> rows = {
        {"Error code 14", &nv::Error::default_instance(), "08 0E", "08 0E", "code", 14, nv::EC_OK, false},
        {"AppInfo app 11", &nv::AppInfo::default_instance(), "C8 3E D2 09 C0 3E 0B", "C8 3E D2 09 C0 3E 0B", "app", 11,
         nv::APP_HUBD, false},
        {"AppInfo exit_code 14", &nv::AppInfo::default_instance(), "C0 3E CE 01 C8 3E D2 09 F8 44 0E",
         "C0 3E CE 01 C8 3E D2 09 F8 44 0E", "exit_code", 14, nv::EC_OK, true},
        {"ComponentControl app 11", &nv::ComponentControl::default_instance(), "08 0B 10 01", "10 01 08 0B", "app", 11,
         nv::APP_HUBD, false},
        {"Log type 5", &nv::Log::default_instance(), "08 05", "08 05", "type", 5, nv::Log::SYSLOG, false},
        {"Log facility 4, a gap", &nv::Log::default_instance(), "08 01 10 04", "08 01 10 04", "facility", 4,
         nv::Log::DAEMON, true},
        {"Virus type 9", &nv::Virus::default_instance(), "08 09 12 01 76", "12 01 76 08 09", "type", 9,
         nv::SF_KNOWN_VIRUS, false},
        {"Archive type 4", &nv::Archive::default_instance(), "08 04 12 01 7A", "12 01 7A 08 04", "type", 4,
         nv::SF_ARCHIVE, false},
        {"ScanReport error 101", &nv::ScanReport::default_instance(), "0A 01 61 38 65 40 01", "0A 01 61 40 01 38 65",
         "error", 101, nv::SF_PATH_NOT_ABSOLUTE, true},
        {"FileEvent event 7", &nv::FileEvent::default_instance(), "08 07 10 05 18 01 20 07", "10 05 18 01 20 07 08 07",
         "event", 7, nv::FileEvent::DETECT, false},
        {"FileEvent origin 11", &nv::FileEvent::default_instance(), "08 01 10 05 18 0B 20 07",
         "08 01 10 05 20 07 18 0B", "origin", 11, nv::APP_HUBD, false},
        {"QEntryOperation action 5", &nv::QEntryOperation::default_instance(), "08 05 10 02 18 00", "10 02 18 00 08 05",
         "action", 5, nv::QENTRY_ACTION_DELETE, false},
        {"QEntryOperation result 14", &nv::QEntryOperation::default_instance(), "08 01 10 02 18 0E",
         "08 01 10 02 18 0E", "result", 14, nv::EC_OK, false},
        {"QEntry origin 12", &nv::QEntry::default_instance(),
         "0A 01 65 22 01 72 28 01 32 03 0A 01 6F 3A 04 08 01 10 02 58 0C",
         "0A 01 65 22 01 72 28 01 32 03 0A 01 6F 3A 04 08 01 10 02 58 0C", "origin", 12, nv::APP_HUBD, true},
        {"SetOptionResultItem result 14", &nv::SetOptionResultItem::default_instance(), "0A 01 6F 10 0E",
         "0A 01 6F 10 0E", "result", 14, nv::EC_OK, false},
        {"AuthOptions origin 600", &nv::AuthOptions::default_instance(), "08 D8 04 10 01 1A 01 75 22 00",
         "10 01 1A 01 75 22 00 08 D8 04", "origin", 600, nv::APP_HUBD, false},
        {"TokenPassport app 0", &nv::TokenPassport::default_instance(), "08 00 10 01", "10 01 08 00", "app", 0,
         nv::APP_HUBD, false},
        {"UpdateProgress stage 0", &nv::UpdateProgress::default_instance(), "08 00 10 01 28 01", "10 01 28 01 08 00",
         "stage", 0, nv::UpdateProgress::PREPARING, false},
        {"UpdateProgress stage 5", &nv::UpdateProgress::default_instance(), "08 05 10 01 28 01", "10 01 28 01 08 05",
         "stage", 5, nv::UpdateProgress::PREPARING, false},
        {"UpdateProgress originator 11", &nv::UpdateProgress::default_instance(), "08 01 10 01 28 0B",
         "08 01 10 01 28 0B", "originator", 11, nv::APP_HUBD, false},
        {"UpdateResult exit_code 14", &nv::UpdateResult::default_instance(), "08 01 10 02 18 0E 38 01",
         "08 01 10 02 38 01 18 0E", "exit_code", 14, nv::EC_OK, false},
        {"UpdateResult originator 11", &nv::UpdateResult::default_instance(), "08 01 10 02 18 00 38 0B",
         "08 01 10 02 18 00 38 0B", "originator", 11, nv::APP_HUBD, false},
        {"LogMessage app 11", &nv::LogMessage::default_instance(), "08 0B 10 01 18 01 22 01 78",
         "10 01 18 01 22 01 78 08 0B", "app", 11, nv::APP_HUBD, false},
        {"LogMessage app 600", &nv::LogMessage::default_instance(), "08 D8 04 10 01 18 01 22 01 78",
         "10 01 18 01 22 01 78 08 D8 04", "app", 600, nv::APP_HUBD, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<google::protobuf::Message> strict(row.prototype->New());
        // The strict parse succeeds exactly when no required field is missing. A rejected number
        // in an optional field, such as the facility of a log, does not stop it. In a required
        // field it has the same effect as sending nothing.
        EXPECT_EQ(strict->ParseFromString(Bytes(row.in_hex)), row.initialized);

        std::unique_ptr<google::protobuf::Message> m(row.prototype->New());
        // Accepts a record that lacks required fields, so the checks below can also look into
        // those that the strict parse refused. It still fails on malformed bytes, in which case
        // the later checks would have nothing to work on.
        ASSERT_TRUE(m->ParsePartialFromString(Bytes(row.in_hex)));
        // Returns null for a name that the record does not have, and the reflection calls below
        // need a real field, hence the assertion that follows.
        const FieldDescriptor* field = m->GetDescriptor()->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);
        const auto* reflection = m->GetReflection();
        EXPECT_FALSE(reflection->HasField(*m, field));
        // Yields the number as a plain int for any enumeration type, which is what lets the table
        // state constants of different enumerations in one column.
        EXPECT_EQ(reflection->GetEnumValue(*m, field), row.reads_as);
        const auto* unknown = OnlyUnknown(*m);
        ASSERT_NE(unknown, nullptr);
        // Together with the type and value below, this shows that the number was moved and not
        // altered: it keeps its field number, stays a varint and can be recovered by a reader that
        // knows the value.
        EXPECT_EQ(unknown->number(), field->number());
        EXPECT_EQ(unknown->type(), UnknownField::TYPE_VARINT);
        EXPECT_EQ(unknown->varint(), row.wire_value);
        // The partial form is needed because many of these records lack a required field, which
        // the ordinary call expects to be set.
        EXPECT_EQ(Hex(m->SerializePartialAsString()), Normalized(row.out_hex));
    }
}

// ---------------------------------------------------------------------------
// Values of unset fields, fresh and after Clear

struct UnsetRow {
    const char* name;
    Factory filled; // a record with the fields in question set, and an unknown field
    // Runs on two messages for each row, one newly created and one that was filled and cleared. It
    // must therefore check nothing that holds for just one of them.
    std::function<void(const google::protobuf::Message&)> reads_unset;
};

// Adds an unknown field to whatever the row sets. After Clear the size must be 0, and the extra
// field makes that check cover the unknown fields as well as the declared ones.
template <typename T> Factory Filled(std::function<void(T&)> fill)
{
    // Captures the function by value because the returned factory runs long after this call has
    // ended, when a reference to the parameter would no longer be valid.
    return Make<T>([fill](T& m) {
        fill(m);
        m.mutable_unknown_fields()->AddVarint(1999, 1);
    });
}

// A message object that is reused must not show anything of its former content. Each row names
// what an unset record reads, and the loop applies that to a new and to a cleared message, so the
// two states are held to the same expectations.
TEST(SharedRecordsDefaults, UnsetFieldsReadTheirDefaultsFreshAndAfterClear)
{
    const std::vector<UnsetRow> rows = {
        {"Error", Filled<nv::Error>([](nv::Error& m) { m.set_code(nv::EC_IO_ERROR); }),
         Check<nv::Error>([](const nv::Error& m) {
             EXPECT_FALSE(m.has_code());
             // A record without a code reads as success. Callers have to check has_code, or that
             // the record is complete, before they trust this value.
             EXPECT_EQ(m.code(), nv::EC_OK);
         })},
        {"AppInfo", Filled<nv::AppInfo>([](nv::AppInfo& m) {
             m.set_app(nv::APP_PROBER);
             m.set_exit_code(nv::EC_APP_CRASHED);
         }),
         Check<nv::AppInfo>([](const nv::AppInfo& m) {
             EXPECT_FALSE(m.has_app());
             EXPECT_EQ(m.app(), nv::APP_HUBD);
             EXPECT_EQ(m.exit_code(), nv::EC_OK);
         })},
        {"Log", Filled<nv::Log>([](nv::Log& m) {
             m.set_type(nv::Log::FILE);
             m.set_facility(nv::Log::LOCAL7);
             m.set_show_timestamp(true);
         }),
         Check<nv::Log>([](const nv::Log& m) {
             EXPECT_FALSE(m.has_type());
             EXPECT_EQ(m.type(), nv::Log::SYSLOG);
             EXPECT_EQ(m.facility(), nv::Log::DAEMON);
             EXPECT_FALSE(m.show_timestamp());
         })},
        {"ScanReport", Filled<nv::ScanReport>([](nv::ScanReport& m) {
             m.set_error(nv::SF_ENGINE_CRASH);
             m.set_cured(true);
             m.mutable_archive()->set_type(nv::SF_CONTAINER);
             // The virus gets no name although that is required. This does no harm here because
             // the filled record is just cleared and is not parsed or written.
             m.add_virus()->set_type(nv::SF_JOKE);
         }),
         Check<nv::ScanReport>([](const nv::ScanReport& m) {
             EXPECT_FALSE(m.has_error());
             EXPECT_EQ(m.error(), nv::SF_PATH_NOT_ABSOLUTE);
             EXPECT_FALSE(m.cured());
             // Reading an absent sub-record returns its type's default instance, so this is
             // neither null nor an error. The type shown is the first declared one and says
             // nothing about the report.
             EXPECT_EQ(m.archive().type(), nv::SF_ARCHIVE);
             EXPECT_EQ(m.virus_size(), 0);
             // After Clear there is no element to look at, so the default of the type is read from
             // the shared default instance instead.
             EXPECT_EQ(nv::Virus::default_instance().type(), nv::SF_KNOWN_VIRUS);
         })},
        {"FileEvent", Filled<nv::FileEvent>([](nv::FileEvent& m) {
             m.set_event(nv::FileEvent::DELETE);
             m.set_origin(nv::APP_PROBER);
         }),
         Check<nv::FileEvent>([](const nv::FileEvent& m) {
             EXPECT_FALSE(m.has_event());
             EXPECT_EQ(m.event(), nv::FileEvent::DETECT);
             EXPECT_FALSE(m.has_origin());
             EXPECT_EQ(m.origin(), nv::APP_HUBD);
         })},
        {"QEntryOperation", Filled<nv::QEntryOperation>([](nv::QEntryOperation& m) {
             m.set_action(nv::QENTRY_ACTION_CURE);
             m.set_result(nv::EC_IO_ERROR);
         }),
         Check<nv::QEntryOperation>([](const nv::QEntryOperation& m) {
             EXPECT_EQ(m.action(), nv::QENTRY_ACTION_DELETE);
             EXPECT_EQ(m.result(), nv::EC_OK);
         })},
        {"QEntry", Filled<nv::QEntry>([](nv::QEntry& m) { m.set_origin(nv::APP_SIFTER); }),
         Check<nv::QEntry>([](const nv::QEntry& m) { EXPECT_EQ(m.origin(), nv::APP_HUBD); })},
        {"SetOptionResultItem", Filled<nv::SetOptionResultItem>([](nv::SetOptionResultItem& m) {
             m.set_option("o");
             m.set_result(nv::EC_UNKNOWN_OPTION);
         }),
         Check<nv::SetOptionResultItem>([](const nv::SetOptionResultItem& m) {
             EXPECT_FALSE(m.has_result());
             EXPECT_EQ(m.result(), nv::EC_OK);
             // The getter shows success while the record is in fact incomplete, which is the
             // reason to test both here.
             EXPECT_FALSE(m.IsInitialized());
         })},
        {"CXConnection", Filled<nv::CXConnection>([](nv::CXConnection& m) {
             m.set_compress(true);
             m.set_newbie(true);
             m.set_without_public_key(true);
         }),
         Check<nv::CXConnection>([](const nv::CXConnection& m) {
             EXPECT_FALSE(m.compress());
             EXPECT_FALSE(m.newbie());
             EXPECT_FALSE(m.without_public_key());
             // No field of this record is required, so an empty one passes as complete. Whether it
             // names a server has to be checked by its user.
             EXPECT_TRUE(m.IsInitialized());
         })},
        {"AuthOptions", Filled<nv::AuthOptions>([](nv::AuthOptions& m) {
             m.set_origin(nv::APP_CONSOLE_TOOL);
             m.set_pid(9);
         }),
         Check<nv::AuthOptions>([](const nv::AuthOptions& m) {
             EXPECT_EQ(m.origin(), nv::APP_HUBD);
             EXPECT_EQ(m.pid(), 0);
         })},
        {"TokenPassport", Filled<nv::TokenPassport>([](nv::TokenPassport& m) { m.set_app(nv::APP_CONSOLE_TOOL); }),
         Check<nv::TokenPassport>([](const nv::TokenPassport& m) { EXPECT_EQ(m.app(), nv::APP_HUBD); })},
        {"UpdateProgress", Filled<nv::UpdateProgress>([](nv::UpdateProgress& m) {
             m.set_stage(nv::UpdateProgress::INSTALLING);
             m.set_originator(nv::APP_LINUX_SESSION);
         }),
         Check<nv::UpdateProgress>([](const nv::UpdateProgress& m) {
             EXPECT_FALSE(m.has_stage());
             EXPECT_EQ(m.stage(), nv::UpdateProgress::PREPARING);
             EXPECT_FALSE(m.has_originator());
             EXPECT_EQ(m.originator(), nv::APP_HUBD);
         })},
        {"UpdateResult", Filled<nv::UpdateResult>([](nv::UpdateResult& m) {
             m.set_exit_code(nv::EC_NETWORK_ERROR);
             m.set_originator(nv::APP_LINUX_SESSION);
             m.add_updated_files("a");
         }),
         Check<nv::UpdateResult>([](const nv::UpdateResult& m) {
             EXPECT_FALSE(m.has_exit_code());
             EXPECT_EQ(m.exit_code(), nv::EC_OK);
             EXPECT_EQ(m.originator(), nv::APP_HUBD);
             // Repeated fields have no presence flag. Being cleared means having no elements.
             EXPECT_EQ(m.updated_files_size(), 0);
         })},
        {"Disk", Filled<nv::Disk>([](nv::Disk& m) {
             m.set_sector_size(4096);
             m.add_partitions()->set_dev_path("/dev/sda1");
         }),
         Check<nv::Disk>([](const nv::Disk& m) {
             EXPECT_FALSE(m.has_sector_size());
             // Clear restores the declared default and not 0: the 4096 set before goes back to
             // 512.
             EXPECT_EQ(m.sector_size(), 512u);
             EXPECT_EQ(m.partitions_size(), 0);
         })},
        {"LogMessage", Filled<nv::LogMessage>([](nv::LogMessage& m) {
             m.set_app(nv::APP_LINUX_GLINT);
             m.set_pid(3);
         }),
         Check<nv::LogMessage>([](const nv::LogMessage& m) {
             EXPECT_EQ(m.app(), nv::APP_HUBD);
             EXPECT_EQ(m.pid(), 0u);
         })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto filled = row.filled();
        // New creates an empty message of the same type and copies nothing from the filled one.
        // The result belongs to the caller, hence the unique_ptr.
        std::unique_ptr<google::protobuf::Message> fresh(filled->New());
        row.reads_unset(*fresh);
        // A size of 0 also covers the fields that the row does not name, since any field still set
        // would add at least its key.
        EXPECT_EQ(fresh->ByteSizeLong(), 0u);

        filled->Clear();
        // Applies the same expectations to the used object. A field that Clear left at its former
        // value would differ here while the new message above passes.
        row.reads_unset(*filled);
        EXPECT_EQ(filled->ByteSizeLong(), 0u) << "Clear leaves fields or unknown fields behind";
    }
}

// ---------------------------------------------------------------------------
// Printing

TEST(SharedRecordsPrinting, AppExeInfoPrintsAsOneLineOfJson)
{
    nv::AppExeInfo info;
    info.set_version("2.1.0");
    info.set_install_time(1700000000);
    info.set_modification_time(1700000001);
    info.set_exe_size(1234);
    // The digest is a bytes field, so JSON shows it in base64: 16 bytes become 24 characters, two
    // of them padding. The owner is a bytes field as well, and its four letters therefore do not
    // appear as readable text.
    info.set_exe_md5(EmptyMd5());
    info.set_exe_owner("root");

    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(info, &json).ok());
    // 64-bit numbers as quoted texts, byte strings in base64, lower camel case.
    EXPECT_EQ(json, "{\"version\":\"2.1.0\",\"installTime\":\"1700000000\","
                    "\"modificationTime\":\"1700000001\",\"exeSize\":\"1234\","
                    "\"exeMd5\":\"1B2M2Y8AsgTpgAmY7PhCfg==\",\"exeOwner\":\"cm9vdA==\"}");

    std::string empty;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(nv::AppExeInfo(), &empty).ok());
    // Fields that were not set are left out and not printed with their defaults, so a record
    // without content prints as an empty object.
    EXPECT_EQ(empty, "{}");
}

TEST(SharedRecordsPrinting, ShortTextUsesFieldAndValueNames)
{
    nv::AppInfo info;
    // Short text prints the names of the values and ignores display texts. APP_GENERIC, which has
    // none, and EC_LINK_DISCONNECTED, which has "Link disconnected", are printed in the same way.
    info.set_app(nv::APP_GENERIC);
    info.set_pid(-5);
    info.set_exit_code(nv::EC_LINK_DISCONNECTED);
    EXPECT_EQ(info.ShortDebugString(), "app: APP_GENERIC pid: -5 exit_code: EC_LINK_DISCONNECTED");

    nv::AppExeInfo exe;
    exe.set_exe_size(1234);
    exe.set_exe_owner("root");
    // Unlike JSON, this form prints a bytes field as quoted characters, so the owner stays
    // readable. Nothing is printed for the fields that are not set.
    EXPECT_EQ(exe.ShortDebugString(), "exe_size: 1234 exe_owner: \"root\"");

    nv::Log log;
    log.set_type(nv::Log::FILE);
    log.set_path("/var/log/nivra.log");
    EXPECT_EQ(log.ShortDebugString(), "type: FILE path: \"/var/log/nivra.log\"");
}

// ---------------------------------------------------------------------------
// Particular cases

TEST(SharedRecordsWire, AuthOptionsReadAsTokenPassportShiftFromFieldFourOn)
{
    // AuthOptions has the password as field 4, and TokenPassport has no counterpart for it, so the
    // later texts sit one number lower there. All these fields are texts with the same wire type,
    // which means that a record parsed as the wrong type is not rejected.
    nv::AuthOptions auth;
    auth.set_origin(nv::APP_LINUX_SESSION);
    auth.set_pid(1234);
    auth.set_user("user");
    auth.set_password("pw");
    auth.set_ttyname("/dev/pts/1");
    auth.set_xdisplay(":0");
    auth.set_host("host.example");

    nv::TokenPassport passport;
    // The strict parse passes because the fields TokenPassport requires, app and pid, have the
    // same numbers and compatible types in both records.
    ASSERT_TRUE(passport.ParseFromString(auth.SerializeAsString()));
    EXPECT_EQ(passport.app(), nv::APP_LINUX_SESSION);
    EXPECT_EQ(passport.pid(), 1234u);
    EXPECT_EQ(passport.user(), "user");
    // Field 4 is the password on the sending side and the terminal name on this one, so the
    // password turns up in ttyname. The next two texts are shifted in the same way.
    EXPECT_EQ(passport.ttyname(), "pw");
    EXPECT_EQ(passport.xdisplay(), "/dev/pts/1");
    EXPECT_EQ(passport.host(), ":0");
    const auto* host = OnlyUnknown(passport);
    ASSERT_NE(host, nullptr);
    // The host was sent as field 7, one more than TokenPassport declares. It is kept as unknown
    // content while the passport's own host shows the display.
    EXPECT_EQ(host->number(), 7);
    EXPECT_EQ(host->length_delimited(), "host.example");
}

// A chain of `levels` reports, each the only item of the one before.
nv::ScanReport ReportChain(int levels)
{
    nv::ScanReport root;
    // Follows the innermost report while the chain grows. Adding an item to that report does not
    // move the reports above it, so the pointer remains usable until the root is returned.
    nv::ScanReport* at = &root;
    at->set_object("r");
    // Starts at 1 because the root already counts as the first level. For 3 levels the loop runs
    // twice and leaves a root, its item and that item's item. A count of 1 or less returns the
    // root alone.
    for (int i = 1; i < levels; ++i) {
        at = at->add_item();
        // Object is required at each level. Without it the strict parses in the test below would
        // fail for that reason, and a result of false would say nothing about nesting.
        at->set_object("r");
    }
    return root;
}

TEST(SharedRecordsWire, ReportNestingIsBoundedByTheRecursionLimitOfTheWholeMessage)
{
    // The limit counts nested records, and the outermost one is not counted. A chain of 101
    // reports thus uses exactly 100 levels and still parses, while a chain of 102 needs 101 and
    // fails.
    constexpr int kLimit = 100; // the runtime's default nesting limit
    nv::ScanReport parsed;
    EXPECT_TRUE(parsed.ParseFromString(ReportChain(kLimit + 1).SerializeAsString()));
    EXPECT_FALSE(parsed.ParseFromString(ReportChain(kLimit + 2).SerializeAsString()));

    // The same report that parses alone is two levels too deep inside an event
    // inside a threat.
    nv::FileThreat threat;
    // The required fields of the threat and its event are filled so that the strict parse at the
    // end can succeed and depth remains the one thing that varies.
    threat.set_detection_time(1);
    auto* event = threat.add_history();
    event->set_event(nv::FileEvent::DETECT);
    event->set_event_time(1);
    event->set_origin(nv::APP_PROBER);
    event->set_origin_pid(1);
    *event->mutable_report() = ReportChain(kLimit + 1);
    nv::FileThreat back;
    // Uses the partial forms so that missing fields cannot be the cause of the failure. The event
    // is the first level, its report the second, and the 100 items below bring the depth to 102.
    // Serialising has no such limit, so a record can be written that its reader will refuse.
    EXPECT_FALSE(back.ParsePartialFromString(threat.SerializePartialAsString()));
    *event->mutable_report() = ReportChain(kLimit - 1);
    // The shorter chain has 99 reports. Event and report take two levels and the 98 items below
    // take the rest, which is exactly 100. A report that fits alone can thus be too deep once it
    // is stored in a threat.
    EXPECT_TRUE(back.ParseFromString(threat.SerializeAsString()));
}

// ---------------------------------------------------------------------------
// The schema files themselves

struct FileRow {
    const char* file;
    std::vector<std::string> imports; // in declared order
};

// Checks the schema files through the descriptors built into the program. Import lists are
// compared as sequences, so a new import, a dropped one or a changed order each need an edit of
// the table.
TEST(SharedRecordsSchema, FilesDeclarePackageOptionAndImportsInOrder)
{
    const std::vector<FileRow> rows = {
        {"annotation.proto", {"google/protobuf/descriptor.proto"}},
        {"error.proto", {"annotation.proto"}},
        {"application.proto", {"annotation.proto", "error.proto"}},
        {"log.proto", {"annotation.proto"}},
        {"file.proto", {}},
        {"scan_report.proto", {"annotation.proto"}},
        {"action.proto", {"annotation.proto"}},
        {"threat.proto", {"application.proto", "error.proto", "remote_user.proto", "scan_report.proto"}},
        {"remote_user.proto", {}},
        {"quarantine.proto",
         {"action.proto", "application.proto", "error.proto", "file.proto", "scan_report.proto", "remote_user.proto"}},
        {"lexmap.proto", {}},
        {"setopt_result.proto", {"error.proto"}},
        {"cxconnection.proto", {}},
        {"auth.proto", {"application.proto"}},
        {"token_passport.proto", {"annotation.proto", "application.proto"}},
        {"config_mode.proto", {"annotation.proto"}},
        {"uuid.proto", {}},
        {"update.proto", {"application.proto", "error.proto"}},
        {"disk.proto", {}},
        {"log_message.proto", {"application.proto"}},
        {"weaved_channel.proto", {"annotation.proto"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        // The generated pool holds the schemas whose generated code is linked in. It is searched
        // by the exact name given to the protobuf compiler, and it returns null for a file it does
        // not have.
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(row.file);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), "nv");
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i)
            imports.push_back(file->dependency(i)->name());
        EXPECT_EQ(imports, row.imports);

        // A copy, because the descriptor's own options cannot be changed and the next steps remove
        // the expected one.
        google::protobuf::FileOptions options = file->options();
        EXPECT_EQ(options.objc_class_prefix(), "NVR");
        options.clear_objc_class_prefix();
        // With the expected option removed, anything left would have a size. This catches options
        // of any kind without having to list them by name.
        EXPECT_EQ(options.ByteSizeLong(), 0u) << "a file option besides objc_class_prefix";
    }
}

// Every message, field and enumeration of the files carries no option, and
// every enumeration value none but its display text.
void ExpectNoOptions(const google::protobuf::EnumDescriptor* e)
{
    SCOPED_TRACE(e->full_name());
    EXPECT_EQ(e->options().ByteSizeLong(), 0u);
    for (int i = 0; i < e->value_count(); ++i) {
        // Copied for the same reason as the file options: the display text is taken out, and what
        // remains must be empty. Values without a display text pass as well, since clearing an
        // absent extension changes nothing.
        google::protobuf::EnumValueOptions options = e->value(i)->options();
        options.ClearExtension(nv::lex);
        EXPECT_EQ(options.ByteSizeLong(), 0u) << e->value(i)->name();
    }
}

// Checks one message and the types nested in it, and adds the full names of fields with a declared
// default to the caller's set. Failures are reported on the way, so the set is the only result.
// The caller passes one set for all files and compares it once at the end.
void CollectDefaults(const Descriptor* d, std::set<std::string>* declared)
{
    SCOPED_TRACE(d->full_name());
    EXPECT_EQ(d->options().ByteSizeLong(), 0u);
    // The gaps in the numbering are not marked as reserved, so the schema compiler will not object
    // to a new field that takes one of them. Such a field would then read what the tests above
    // expect to stay unknown.
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->name();
        // True only where the schema itself states a default. The fields that read 0, false or
        // their first enumeration value without such a statement are not collected.
        if (f->has_default_value())
            declared->insert(f->full_name());
    }
    for (int i = 0; i < d->nested_type_count(); ++i)
        CollectDefaults(d->nested_type(i), declared);
    for (int i = 0; i < d->enum_type_count(); ++i)
        ExpectNoOptions(d->enum_type(i));
}

TEST(SharedRecordsSchema, OnlyTheNamedFieldsDeclareDefaultsAndNothingCarriesStrayOptions)
{
    std::set<std::string> declared;
    // Also lists the files that the table of required fields below leaves out, such as
    // action.proto and annotation.proto, because enumerations and their values are checked here
    // too.
    for (const char* name : {"error.proto",       "application.proto",    "log.proto",           "file.proto",
                             "scan_report.proto", "action.proto",         "threat.proto",        "remote_user.proto",
                             "quarantine.proto",  "lexmap.proto",         "setopt_result.proto", "cxconnection.proto",
                             "auth.proto",        "token_passport.proto", "config_mode.proto",   "uuid.proto",
                             "update.proto",      "disk.proto",           "log_message.proto",   "weaved_channel.proto",
                             "annotation.proto"}) {
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr) << name;
        // Covers the messages declared at file level. Those nested in them are reached by
        // CollectDefaults itself, so they are not visited twice.
        for (int i = 0; i < file->message_type_count(); ++i)
            CollectDefaults(file->message_type(i), &declared);
        for (int i = 0; i < file->enum_type_count(); ++i)
            ExpectNoOptions(file->enum_type(i));
    }
    // A set has no duplicates and no declared order, so the comparison depends on the names alone.
    // A default added to any listed file fails here, as does one that was removed.
    EXPECT_EQ(declared,
              (std::set<std::string>{"nv.ScanReport.cured", "nv.ScanReport.cured_by_deletion", "nv.ScanReport.boot",
                                     "nv.CXConnection.newbie", "nv.CXConnection.wrong_public_key",
                                     "nv.CXConnection.without_public_key", "nv.Disk.sector_size"}));
    const Descriptor* disk = nv::Disk::descriptor();
    EXPECT_EQ(disk->FindFieldByName("sector_size")->default_value_uint32(), 512u);
    // Stating false changes nothing about what an unset flag reads. It matters here because the
    // descriptor distinguishes a declared default from the implied one, and the list above
    // contains the declared ones.
    EXPECT_FALSE(nv::ScanReport::descriptor()->FindFieldByName("cured")->default_value_bool());
}

// The runtime names the missing required fields of a record by their paths;
// an empty record of each message therefore lists exactly its required fields.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out)
{
    // Adds the message before those nested in it, so UpdatePrepareProgress comes ahead of its
    // SkippedZone. The pointers belong to the descriptor pool and must not be deleted.
    out->push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        CollectMessages(d->nested_type(i), out);
}

TEST(SharedRecordsSchema, EveryMessageRequiresExactlyItsRequiredFields)
{
    // The text for each message has to match the runtime's own wording, with names separated by a
    // comma and a space. An empty text means that nothing is required. Making a field required or
    // optional later breaks the exchange with readers and writers that hold to the former rule, so
    // such a change has to show up here.
    const std::map<std::string, std::string> required = {
        {"nv.Error", "code"},
        {"nv.AppInfo", "app, pid"},
        {"nv.AppStat", "app, pid"},
        {"nv.ComponentControl", "app, suspended"},
        {"nv.AppConfig", "app"},
        {"nv.AppExeInfo", ""},
        {"nv.Log", "type"},
        {"nv.XAttr", "name, value"},
        {"nv.FileStat", "dev, ino"},
        {"nv.Archive", "type, name"},
        {"nv.Virus", "type, name"},
        {"nv.ScanReport", "object"},
        {"nv.RemoteUser", ""},
        {"nv.FileEvent", "event, event_time, origin, origin_pid"},
        {"nv.FileThreat", "detection_time"},
        {"nv.QEntryOperation", "action, action_time, result"},
        {"nv.QEntry", "entry_id, restore_path, creation_time, report, stat"},
        {"nv.LexValue", ""},
        {"nv.LexOption", "key"},
        {"nv.LexMap", ""},
        {"nv.SetOptionResultItem", "option, result"},
        {"nv.SetOptionResult", ""},
        {"nv.CXConnection", ""},
        {"nv.AuthOptions", "origin, pid, user, password"},
        {"nv.TokenPassport", "app, pid"},
        {"nv.UUID", "uuid, timestamp"},
        {"nv.UpdatePrepareProgress", ""},
        {"nv.UpdatePrepareProgress.SkippedZone", "zone_name, reason"},
        {"nv.UpdateCheckProgress", "bytes_to_check, bytes_checked"},
        {"nv.UpdateDownloadProgress", "files_to_process, files_processed, bytes_to_process, bytes_processed"},
        {"nv.UpdateProgress", "stage, attempt_id, originator"},
        {"nv.UpdateResult", "attempt_id, time, exit_code, originator"},
        {"nv.BaseInfo", ""},
        {"nv.VersionInfo", "version, news_url, current_version_outdated"},
        {"nv.UpdateInfo", "use_global_system"},
        {"nv.Partition", "dev_path, offset"},
        {"nv.Disk", "dev_path, cylinders, heads, sectors, size"},
        {"nv.LogMessage", "app, pid, time, str"},
    };
    std::vector<const Descriptor*> messages;
    for (const char* name :
         {"error.proto", "application.proto", "log.proto", "file.proto", "scan_report.proto", "threat.proto",
          "remote_user.proto", "quarantine.proto", "lexmap.proto", "setopt_result.proto", "cxconnection.proto",
          "auth.proto", "token_passport.proto", "uuid.proto", "update.proto", "disk.proto", "log_message.proto"}) {
        const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr) << name;
        for (int i = 0; i < file->message_type_count(); ++i)
            CollectMessages(file->message_type(i), &messages);
    }
    // Together with the lookup below, this makes the match complete in both directions. The lookup
    // finds messages that have no entry, and the equal count rules out entries for messages that
    // no longer exist.
    EXPECT_EQ(messages.size(), required.size());
    for (const Descriptor* d : messages) {
        SCOPED_TRACE(d->full_name());
        const auto want = required.find(d->full_name());
        // Stops before the iterator is read, since the end iterator refers to no entry.
        ASSERT_NE(want, required.end()) << "message missing from the table";
        // The prototype belongs to the factory, while the message that New makes from it belongs
        // to this pointer. Going through the descriptor allows one loop to create every type
        // without naming it.
        std::unique_ptr<google::protobuf::Message> empty(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
        // Nothing is set, so each required field of the message itself is reported. Required
        // fields of its sub-records do not appear, because an absent sub-record is not examined.
        EXPECT_EQ(empty->InitializationErrorString(), want->second);
    }

    // The check reaches into set sub-records, and names them by path.
    nv::QEntry entry;
    entry.set_entry_id("e");
    entry.set_restore_path("r");
    entry.set_creation_time(1);
    // The report exists from this call on but has no object, and neither has its new item. Both
    // are reported, the second as report.item[0].object.
    entry.mutable_report()->add_item();
    // The attribute gets a name but no value, so of its two required fields just the value is
    // named. The stat around it is set without dev and ino, which adds these two.
    entry.mutable_stat()->add_xattr()->set_name("a");
    entry.add_history()->mutable_rescan_report();
    EXPECT_EQ(entry.InitializationErrorString(),
              "report.object, report.item[0].object, stat.dev, stat.ino, stat.xattr[0].value, "
              "history[0].action, history[0].action_time, history[0].result, "
              "history[0].rescan_report.object");
    nv::UpdateInfo info;
    info.set_use_global_system(true);
    // One chain of calls creates the progress, its prepare part, a zone and the zone's reason, all
    // of them empty. Each record on the way that has required fields then reports them, down to
    // the code of the reason. The prepare part has none and appears only within the paths.
    info.mutable_progress()->mutable_prepare()->add_skipped_zones()->mutable_reason();
    EXPECT_EQ(info.InitializationErrorString(), "progress.stage, progress.attempt_id, progress.originator, "
                                                "progress.prepare.skipped_zones[0].zone_name, "
                                                "progress.prepare.skipped_zones[0].reason.code");
}

TEST(SharedRecordsSchema, ComponentPartsTakeNumbersOneTo999AndAppIs1000)
{
    // These three records share one layout: components may add their own parts as extensions below
    // 1000, and the common fields start there. An extension can therefore never collide with a
    // common field.
    for (const Descriptor* d : {nv::AppInfo::descriptor(), nv::AppStat::descriptor(), nv::AppConfig::descriptor()}) {
        SCOPED_TRACE(d->full_name());
        ASSERT_EQ(d->extension_range_count(), 1);
        EXPECT_EQ(d->extension_range(0)->start, 1);
        // The descriptor states the first number behind the range, so a schema range of 1 to 999
        // shows up as 1000. The two checks below test the boundary from both sides.
        EXPECT_EQ(d->extension_range(0)->end, 1000); // exclusive
        EXPECT_TRUE(d->IsExtensionNumber(999));
        EXPECT_FALSE(d->IsExtensionNumber(1000));
        // The first number outside the range belongs to app in all three, which is why their
        // encodings begin with the same key when no extension is set.
        EXPECT_EQ(d->FindFieldByNumber(1000)->name(), "app");
    }
}

TEST(SharedRecordsSchema, AnnotationOptionsExtendTheRuntimesOptionMessages)
{
    struct Row {
        const char* name;
        const char* extends;
        // Extension numbers count separately for each extended message. That is why 50001 can be
        // used by three options, while the two that extend MessageOptions need different ones.
        int number;
        FieldDescriptor::Type type;
    };
    for (const Row& row : std::vector<Row>{
             {"nv.app", "google.protobuf.MessageOptions", 50001, FieldDescriptor::TYPE_INT32},
             {"nv.ini_section", "google.protobuf.MessageOptions", 50002, FieldDescriptor::TYPE_STRING},
             {"nv.hint", "google.protobuf.FieldOptions", 50001, FieldDescriptor::TYPE_ENUM},
             {"nv.lex", "google.protobuf.EnumValueOptions", 50001, FieldDescriptor::TYPE_STRING},
         }) {
        SCOPED_TRACE(row.name);
        // Searches by the full name with its package, which is how the table states it, and
        // returns null if no such extension is linked in.
        const FieldDescriptor* ext = DescriptorPool::generated_pool()->FindExtensionByName(row.name);
        ASSERT_NE(ext, nullptr);
        // For an extension the containing type is the message being extended and not the place
        // where the extension was declared.
        EXPECT_EQ(ext->containing_type()->full_name(), row.extends);
        EXPECT_EQ(ext->number(), row.number);
        EXPECT_EQ(ext->type(), row.type);
        EXPECT_EQ(ext->label(), FieldDescriptor::LABEL_OPTIONAL);
    }
    // Comparing pointers is enough, because the generated pool has a single descriptor for each
    // enumeration.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindExtensionByName("nv.hint")->enum_type(), nv::LexHint_descriptor());
    // The runtime's defaults for options that are absent.
    EXPECT_EQ(google::protobuf::FieldOptions().GetExtension(nv::hint), nv::HINT_NONE);
    EXPECT_EQ(google::protobuf::MessageOptions().GetExtension(nv::app), 0);
}

} // namespace
