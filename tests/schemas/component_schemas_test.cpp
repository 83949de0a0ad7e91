// The component records of the session daemon, the Prober, the Sifter,
// LinuxGlint, the suite's root records, the generic tool record and the
// NetProber statistics: their wire form, their required-field checks, their
// enumerations and options, and how they ride in the AppConfig, AppInfo and
// AppStat containers as extensions at their Application numbers.

#include "wire_rows.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "action.pb.h"
#include "annotation.pb.h"
#include "application.pb.h"
#include "config_mode.pb.h"
#include "error.pb.h"
#include "generic_appinfo.pb.h"
#include "linux_glint_appinfo.pb.h"
#include "linux_glint_config.pb.h"
#include "log.pb.h"
#include "nprb_appstat.pb.h"
#include "prb_appinfo.pb.h"
#include "prb_appstat.pb.h"
#include "prb_config.pb.h"
#include "root_appinfo.pb.h"
#include "root_appstat.pb.h"
#include "scan_report.pb.h"
#include "session_appinfo.pb.h"
#include "session_appstat.pb.h"
#include "session_config.pb.h"
#include "sf_appinfo.pb.h"
#include "sf_appstat.pb.h"
#include "sf_config.pb.h"

namespace {

namespace pb = google::protobuf;
using namespace nv_test;

// The varint stored among a message's unknown fields under `number`, if any.
std::optional<std::uint64_t> unknown_varint(const pb::Message& m, int number)
{
    // A proto2 parser keeps an enumeration number it doesn't recognise as a varint among the
    // unknown fields, and the checks below look for it here. The loop returns the first entry that
    // matches both number and type, so a length-delimited field with the same number is passed
    // over. It searches this message's own set, without descending: a number lost inside a nested
    // record must be looked up on that nested record.
    const pb::UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
    for (int i = 0; i < unknown.field_count(); ++i) {
        const pb::UnknownField& f = unknown.field(i);
        if (f.number() == number && f.type() == pb::UnknownField::TYPE_VARINT)
            return f.varint();
    }
    return std::nullopt;
}

// One LoadAverage of 1.0, 0.5 and 0.25, as the doubles go on the wire.
const std::string load_avg_hex = "09 00 00 00 00 00 00 F0 3F 11 00 00 00 00 00 00 E0 3F 19 00 00 00 00 00 00 D0 3F";

// LoadAverage has three required doubles, so setting fewer would leave the whole enclosing record
// incomplete. The values are powers of two, exact in binary, which makes the bytes predictable:
// 1.0 is 3FF0000000000000, written low byte first as 00 00 00 00 00 00 F0 3F. Three fields of one
// tag byte and eight data bytes give 27 bytes, the 1B in front of `la` in the root rows. Keep
// these values in step with load_avg_hex.
void set_load_avg(nv::LoadAverage* a)
{
    a->set_av_1min(1.0);
    a->set_av_5min(0.5);
    a->set_av_15min(0.25);
}

// Fills the required fields of a scan entry, except `deleted` when the flag is false. The zeros
// are set on purpose: a required field counts as missing until it is set, even if its value would
// be 0. With `deleted` the entry takes 29 bytes (1D), without it 27 (1B), the difference being the
// tag and value 50 00.
void fill_scan_stat(nv::PrbScanStat* s, bool with_deleted)
{
    s->set_origin(nv::APP_LINUX_GLINT);
    s->set_pid(5);
    s->set_scanned_files(3);
    s->set_scanned_bytes(4);
    s->set_cache_hit_files(0);
    auto* e = s->add_error();
    // On the wire the error code is 1 and the virus type below is 8, which gives the nested
    // records 08 01 10 02 and 08 08 10 01 in the expected bytes. Both nested types require their
    // count as well.
    e->set_code(nv::SF_PATH_NOT_ABSOLUTE);
    e->set_count(2);
    auto* v = s->add_virus();
    v->set_type(nv::SF_HACKTOOL);
    v->set_count(1);
    s->set_cured(0);
    s->set_quarantined(0);
    if (with_deleted)
        s->set_deleted(0);
}

// The three counters are required, so a row with no clients coming or going still has to pass its
// zeros, as in 08 01 10 00 18 00 for base 1.
void set_clients(nv::PrbClientStat* c, std::uint64_t base, std::uint64_t in, std::uint64_t out)
{
    c->set_base(base);
    c->set_in(in);
    c->set_out(out);
}

// Builds the table that the first test hands to RunWireCases. A row's bytes are written by hand
// rather than produced by the library, so they hold the numbers and types of the schema to a fixed
// form. When a field is renumbered, the bytes and the layout table further down have to change
// together.
std::vector<WireCase> wire_cases()
{
    const std::string la = load_avg_hex;
    // A row holds a title, the message type, its bytes, a builder if there is one, whether the
    // required fields are present, a check, and the rewritten bytes where unknown fields change
    // place. A tag is the field number times 8 plus the wire type, itself a varint: field 1000 as
    // a length-delimited value is 8002, written C2 3E. Extension 206 gives 1650, or F2 0C, and the
    // containers' app (1000) and pid (1001) give C0 3E and C8 3E.
    return {
        // --- session daemon ---
        {"session config: log level 6 goes to the unknown fields",
         &nv::SessionConfig::default_instance(),
         "08 06",
         {},
         true,
         Check<nv::SessionConfig>([](const nv::SessionConfig& m) {
             // LogLevel has no value 6, so the parser leaves the field unset instead of storing a
             // number outside the enumeration. The getter then falls back to the first enumerator,
             // which is why reading the level without asking has_log_level() can't tell a foreign
             // level from DEBUG. The field is optional, so the message still counts as complete.
             EXPECT_FALSE(m.has_log_level());
             EXPECT_EQ(m.log_level(), nv::LOG_LEVEL_DEBUG);
             EXPECT_EQ(unknown_varint(m, 1), 6u);
         }),
         ""},
        {"session config: run-time fields",
         &nv::SessionConfig::default_instance(),
         "08 02 C2 3E 04 08 01 10 0D CA 3E 02 2F 70 D2 3E 02 2F 73",
         Make<nv::SessionConfig>([](nv::SessionConfig& m) {
             // Fields from 1000 up follow the low-numbered ones in the output, whatever the order
             // of the setters, because the serializer writes by field number. The inner log is 08
             // 01 10 0D: SYSLOG is 1 and LOCAL3 is 13.
             m.set_log_level(nv::LOG_LEVEL_INFO);
             m.mutable_actual_log()->set_type(nv::Log::SYSLOG);
             m.mutable_actual_log()->set_facility(nv::Log::LOCAL3);
             m.set_public_socket_path("/p");
             m.set_state_path("/s");
         }),
         true,
         {},
         ""},
        {"session config: actual_log without type",
         &nv::SessionConfig::default_instance(),
         "C2 3E 00",
         Make<nv::SessionConfig>([](nv::SessionConfig& m) { m.mutable_actual_log(); }),
         false,
         {},
         ""},
        {"app config: session config whose actual_log lacks type", &nv::AppConfig::default_instance(),
         "F2 0C 03 C2 3E 00 C0 3E CE 01", Make<nv::AppConfig>([](nv::AppConfig& m) {
             // The message is filled in no particular order, yet extension 206 comes out before
             // app 1000, since extensions take their place by number among the ordinary fields.
             m.set_app(nv::APP_LINUX_SESSION);
             // Calling mutable_actual_log() is enough to make the submessage present, with nothing
             // in it: C2 3E 00, the three bytes counted by the 03. Its missing required type makes
             // the extension incomplete, and through it the container, although both have their
             // own required fields.
             m.MutableExtension(nv::session_config)->mutable_actual_log();
         }),
         false, Check<nv::AppConfig>([](const nv::AppConfig& m) {
             // Missing required fields don't stop the parser from recognising the extension. The
             // bytes were decoded as a SessionConfig and not set aside, which the zero unknown
             // fields confirm.
             EXPECT_TRUE(m.HasExtension(nv::session_config));
             EXPECT_EQ(UnknownFieldCount(m), 0);
         }),
         ""},
        {"session info: fork without pid",
         &nv::SessionAppInfo::default_instance(),
         "0A 03 1A 01 78",
         Make<nv::SessionAppInfo>([](nv::SessionAppInfo& m) { m.add_fork()->set_security_context("x"); }),
         false,
         {},
         ""},
        {"session info: fork with pid",
         &nv::SessionAppInfo::default_instance(),
         "0A 05 08 07 1A 01 78",
         Make<nv::SessionAppInfo>([](nv::SessionAppInfo& m) {
             // Compared with the row before, the entry grows from 3 to 5 bytes by 08 07. That pid
             // is the one required field of a fork, so it alone turns the record from incomplete
             // to complete.
             auto* f = m.add_fork();
             f->set_pid(7);
             f->set_security_context("x");
         }),
         true,
         {},
         ""},
        {"session fork: appinfo entry without pid",
         &nv::SessionFork::default_instance(),
         "08 07 12 04 C0 3E CE 01",
         Make<nv::SessionFork>([](nv::SessionFork& m) {
             // The fork has its own pid, but the nested AppInfo has just its app, C0 3E CE 01, and
             // lacks the required pid at 1001. The two pids are separate fields: completeness is
             // checked down through nested records, and the fork's value doesn't stand in for the
             // entry's.
             m.set_pid(7);
             m.add_appinfo()->set_app(nv::APP_LINUX_SESSION);
         }),
         false,
         {},
         ""},
        {"session info in app info", &nv::AppInfo::default_instance(), "F2 0C 04 0A 02 08 07 C0 3E CE 01 C8 3E 01",
         Make<nv::AppInfo>([](nv::AppInfo& m) {
             // Sets the container's pid, 1, and the fork's, 7, to different values so that a
             // mix-up between the two levels would show. The fork's pid sits inside extension 206
             // as 08 07, the container's behind it as C8 3E 01.
             m.set_app(nv::APP_LINUX_SESSION);
             m.set_pid(1);
             m.MutableExtension(nv::session_info)->add_fork()->set_pid(7);
         }),
         true, Check<nv::AppInfo>([](const nv::AppInfo& m) {
             // This has to be an ASSERT: fork(0) below indexes a repeated field, and without the
             // extension GetExtension would yield a default record with no entries to index.
             ASSERT_TRUE(m.HasExtension(nv::session_info));
             EXPECT_EQ(m.GetExtension(nv::session_info).fork(0).pid(), 7u);
             EXPECT_FALSE(m.GetExtension(nv::session_info).fork(0).has_security_context());
         }),
         ""},
        {"session stat: complete",
         &nv::SessionAppStat::default_instance(),
         "0A 06 08 00 10 01 18 00",
         Make<nv::SessionAppStat>([](nv::SessionAppStat& m) {
             // The zeros must be set explicitly. Proto2 tracks presence apart from value, so base
             // and out are written as 08 00 and 18 00; left unset, they would vanish from the
             // bytes and the record would fail its required-field check, as the three rows below
             // show.
             auto* s = m.mutable_sessions();
             s->set_base(0);
             s->set_in(1);
             s->set_out(0);
         }),
         true,
         {},
         ""},
        {"session stat: without base", &nv::SessionAppStat::default_instance(), "0A 04 10 01 18 00", {}, false, {}, ""},
        {"session stat: without in", &nv::SessionAppStat::default_instance(), "0A 04 08 00 18 00", {}, false, {}, ""},
        {"session stat: without out", &nv::SessionAppStat::default_instance(), "0A 04 08 00 10 01", {}, false, {}, ""},
        {"session stat in app stat",
         &nv::AppStat::default_instance(),
         "F2 0C 08 0A 06 08 01 10 00 18 00 C0 3E CE 01 C8 3E 01",
         Make<nv::AppStat>([](nv::AppStat& m) {
             // The statistics ride at the same number, 206, as the session's configuration and
             // info. This is no clash, because extension numbers are counted separately for
             // AppConfig, AppInfo and AppStat.
             m.set_app(nv::APP_LINUX_SESSION);
             m.set_pid(1);
             auto* s = m.MutableExtension(nv::session_stat)->mutable_sessions();
             s->set_base(1);
             s->set_in(0);
             s->set_out(0);
         }),
         true,
         {},
         ""},

        // --- Prober ---
        {"prober config: log level 6 goes to the unknown fields",
         &nv::PrbConfig::default_instance(),
         "08 06",
         {},
         true,
         Check<nv::PrbConfig>([](const nv::PrbConfig& m) {
             EXPECT_FALSE(m.has_log_level());
             EXPECT_EQ(m.log_level(), nv::LOG_LEVEL_DEBUG);
             // The number has to survive under field 1 of the unknown set, so that a process which
             // doesn't know the level can still pass the configuration on unchanged.
             EXPECT_EQ(unknown_varint(m, 1), 6u);
         }),
         ""},
        {"prober config: as handed to the process",
         &nv::PrbConfig::default_instance(),
         "08 03 12 02 08 04 C2 3E 05 08 03 A0 01 00 CA 3E 02 2F 72 DA 3E 02 2F 6C E0 3E 00",
         Make<nv::PrbConfig>([](nv::PrbConfig& m) {
             // The configured log (field 2) and actual_log (field 1000) are two instances of the
             // same type with different contents: AUTO, 4, in the first and STDERR, 3, in the
             // second. A swap of the two fields would therefore show in the bytes.
             m.set_log_level(nv::LOG_LEVEL_NOTICE);
             m.mutable_log()->set_type(nv::Log::AUTO);
             m.mutable_actual_log()->set_type(nv::Log::STDERR);
             // An explicit false is still written, here as A0 01 00 for field 20 of the log, and
             // so is use_cloud below as E0 3E 00. A reader can thus tell "switched off" from "not
             // given", which a plain getter hides.
             m.mutable_actual_log()->set_show_timestamp(false);
             m.set_run_dir("/r");
             m.set_var_lib_dir("/l");
             m.set_use_cloud(false);
         }),
         true,
         {},
         ""},
        {"app config: prober config whose log lacks type",
         &nv::AppConfig::default_instance(),
         "1A 02 12 00 C0 3E 03",
         Make<nv::AppConfig>([](nv::AppConfig& m) {
             m.set_app(nv::APP_PROBER);
             // The empty log goes out as 12 00 inside the 2-byte extension. Presence of the
             // optional log is what brings its required type into play: a PrbConfig without a log
             // would be complete.
             m.MutableExtension(nv::prober_config)->mutable_log();
         }),
         false,
         {},
         ""},
        {"prober stat: complete",
         &nv::PrbAppStat::default_instance(),
         "0A 1D 08 C9 01 10 05 18 03 20 04 28 00 32 04 08 01 10 02 3A 04 08 08 10 01 40 00 48 00 50 00"
         " 12 06 08 01 10 00 18 00",
         Make<nv::PrbAppStat>([](nv::PrbAppStat& m) {
             // The scan entry is counted from 08 C9 01 to 50 00: 11 bytes of counters, 6 for the
             // error, 6 for the virus and 6 for the last three counters make 29, the 1D in the
             // bytes. `clients` is required too, which is why a statistic without scans still
             // needs it.
             fill_scan_stat(m.add_scan(), true);
             set_clients(m.mutable_clients(), 1, 0, 0);
         }),
         true,
         {},
         ""},
        {"prober stat: scan entry without deleted",
         &nv::PrbAppStat::default_instance(),
         "0A 1B 08 C9 01 10 05 18 03 20 04 28 00 32 04 08 01 10 02 3A 04 08 08 10 01 40 00 48 00"
         " 12 06 08 01 10 00 18 00",
         Make<nv::PrbAppStat>([](nv::PrbAppStat& m) {
             // Everything is as in the row before except the entry's missing `deleted`. One
             // incomplete element of the repeated `scan` makes the whole statistic incomplete,
             // even though the client counters are there.
             fill_scan_stat(m.add_scan(), false);
             set_clients(m.mutable_clients(), 1, 0, 0);
         }),
         false,
         {},
         ""},
        {"prober stat: without clients", &nv::PrbAppStat::default_instance(), "", {}, false, {}, ""},
        {"prober virus: type 9 is set aside",
         &nv::PrbVirus::default_instance(),
         "08 09 10 01",
         {},
         false,
         Check<nv::PrbVirus>([](const nv::PrbVirus& m) {
             // Type 9 is not in VirusType, so the required field ends up unset and the record is
             // incomplete although its bytes carried a field 1. On rewriting, known fields go
             // first and unknown ones after them, which turns 08 09 10 01 into 10 01 08 09.
             EXPECT_FALSE(m.has_type());
             EXPECT_EQ(unknown_varint(m, 1), 9u);
         }),
         "10 01 08 09"},
        {"prober app info: foreign fields are kept",
         &nv::PrbAppInfo::default_instance(),
         "08 01 12 03 61 62 63",
         {},
         true,
         Check<nv::PrbAppInfo>([](const nv::PrbAppInfo& m) { EXPECT_EQ(UnknownFieldCount(m), 2); }),
         ""},
        {"prober app info in app info keeps its foreign fields",
         &nv::AppInfo::default_instance(),
         "1A 07 08 01 12 03 61 62 63 C0 3E 03 C8 3E 2A",
         {},
         true,
         Check<nv::AppInfo>([](const nv::AppInfo& m) {
             // PrbAppInfo declares no fields, so both fields of the payload, a varint and a
             // string, land in its unknown set. They belong to the nested record and not to the
             // container, hence the 2 on the extension and the 0 on AppInfo. Without the
             // assertion, GetExtension would read an empty default record.
             ASSERT_TRUE(m.HasExtension(nv::prb_info));
             EXPECT_EQ(UnknownFieldCount(m.GetExtension(nv::prb_info)), 2);
             EXPECT_EQ(UnknownFieldCount(m), 0);
             EXPECT_EQ(m.pid(), 42);
         }),
         ""},

        // --- Sifter ---
        {"sifter config: as handed to the child",
         &nv::SFConfig::default_instance(),
         "08 01 12 02 08 04 C2 3E 0E 08 01 10 01 1A 08 6E 69 76 72 61 2D 73 66"
         " DA 3E 02 2F 74 E2 3E 02 2F 73 E8 3E 00",
         Make<nv::SFConfig>([](nv::SFConfig& m) {
             // DEBUG is also what an unset level reads, yet once set it is written as 08 01.
             // Setting a field to its default value is not the same as leaving it out.
             m.set_log_level(nv::LOG_LEVEL_DEBUG);
             m.mutable_log()->set_type(nv::Log::AUTO);
             m.mutable_actual_log()->set_type(nv::Log::SYSLOG);
             m.mutable_actual_log()->set_facility(nv::Log::DAEMON);
             // The ident is 8 bytes long; with its tag and length and the 4 bytes of type and
             // facility, the log reaches 14 bytes, the 0E behind C2 3E.
             m.mutable_actual_log()->set_ident("nivra-sf");
             m.set_temp_dir("/t");
             m.set_actual_socket("/s");
             // `start` goes out as E8 3E 00. Were this line dropped, the getter would still read
             // false, but the bytes would be three shorter.
             m.set_start(false);
         }),
         true,
         {},
         ""},
        {"app config: sifter config",
         &nv::AppConfig::default_instance(),
         "12 05 1A 03 2F 73 66 C0 3E 02",
         Make<nv::AppConfig>([](nv::AppConfig& m) {
             // The app is 2 and the extension number is also 2, so the tag of the payload is a
             // single byte: 2 times 8 plus 2 is 18, or 12 in hexadecimal. The higher application
             // numbers in this table need two bytes for it.
             m.set_app(nv::APP_SIFTER);
             m.MutableExtension(nv::sf_config)->set_exe_path("/sf");
         }),
         true,
         {},
         ""},
        {"sifter info: complete virus base",
         &nv::SFAppInfo::default_instance(),
         "12 0E 0A 02 2F 62 10 01 18 02 20 03 2A 00 30 00",
         Make<nv::SFAppInfo>([](nv::SFAppInfo& m) {
             // A virus base has six required fields, and this builder sets them in the order of
             // their numbers. The optional order, type and sha1 stay out, which keeps the entry at
             // 14 bytes (0E).
             auto* b = m.add_virus_base();
             b->set_path("/b");
             b->set_virus_records(1);
             b->set_version(2);
             b->set_timestamp(3);
             b->set_md5("");
             // EC_OK is 0 and is written as 30 00. The result has to be stated even on success,
             // because a base without it is incomplete.
             b->set_load_result(nv::EC_OK);
         }),
         true,
         {},
         ""},
        {"sifter info: load_result outside ErrorCode",
         &nv::SFAppInfo::default_instance(),
         "12 0F 0A 02 2F 62 10 01 18 02 20 03 2A 00 30 E8 07",
         {},
         false,
         Check<nv::SFAppInfo>([](const nv::SFAppInfo& m) {
             // E8 07 decodes to 1000: 104 from the low seven bits plus 7 times 128. ErrorCode has
             // no such value, so load_result counts as missing and the base as incomplete, though
             // it was sent. The size is asserted first because the next lines index entry 0.
             ASSERT_EQ(m.virus_base_size(), 1);
             EXPECT_FALSE(m.virus_base(0).has_load_result());
             // The number is looked up on the base itself, since unknown fields stay with the
             // record in which they were read. Here the rewritten bytes keep their order:
             // load_result has the highest number present and already stood last.
             EXPECT_EQ(unknown_varint(m.virus_base(0), 6), 1000u);
         }),
         ""},
        {"sifter info: virus base without md5",
         &nv::SFAppInfo::default_instance(),
         "12 0C 0A 02 2F 62 10 01 18 02 20 03 30 00",
         {},
         false,
         {},
         ""},
        {"sifter queue: LOW",
         &nv::SFQueueStat::default_instance(),
         "10 03 18 01 20 02 28 03",
         Make<nv::SFQueueStat>([](nv::SFQueueStat& m) {
             // LOW is 3, the highest number in Queue. The record's own fields start at 2, so the
             // first tag is 10 and not 08.
             m.set_queue(nv::SFQueueStat::LOW);
             m.set_base(1);
             m.set_in(2);
             m.set_out(3);
         }),
         true,
         {},
         ""},
        {"sifter queue: 0 is set aside",
         &nv::SFQueueStat::default_instance(),
         "10 00 18 00 20 00 28 00",
         {},
         false,
         Check<nv::SFQueueStat>([](const nv::SFQueueStat& m) {
             // Queue runs from 1 to 3, so 0 is as foreign as 4, and a sender that means "none"
             // with 0 loses a required field. The value is kept as an unknown varint and moves
             // behind the counters: 10 00 goes from the front to the end of the rewritten bytes.
             EXPECT_FALSE(m.has_queue());
             EXPECT_EQ(unknown_varint(m, 2), 0u);
         }),
         "18 00 20 00 28 00 10 00"},
        {"sifter queue: 4 is set aside",
         &nv::SFQueueStat::default_instance(),
         "10 04 18 00 20 00 28 00",
         {},
         false,
         {},
         "18 00 20 00 28 00 10 04"},
        {"sifter error: code 0 is set aside",
         &nv::SFError::default_instance(),
         "08 00 12 01 2F",
         {},
         false,
         Check<nv::SFError>([](const nv::SFError& m) { EXPECT_FALSE(m.has_code()); }),
         "12 01 2F 08 00"},
        {"sifter stat: complete",
         &nv::SFAppStat::default_instance(),
         "0A 08 10 01 18 00 20 00 28 00 12 07 08 01 12 03 61 62 63 1A 06 08 00 10 00 18 00",
         {},
         true,
         Check<nv::SFAppStat>([](const nv::SFAppStat& m) {
             // Reading the enumerator by name ties the byte 10 01 to HIGH. The path below is a
             // bytes field in the schema, which has the same wire form as a string, so the three
             // letters 61 62 63 come back as they are.
             EXPECT_EQ(m.qstat(0).queue(), nv::SFQueueStat::HIGH);
             EXPECT_EQ(m.error(0).path(), "abc");
             // `nclients` is the one required field at the top level of SFAppStat; the queue and
             // error lists may be empty. The next row drops it and becomes incomplete.
             EXPECT_TRUE(m.has_nclients());
         }),
         ""},
        {"sifter stat: without nclients",
         &nv::SFAppStat::default_instance(),
         "0A 08 10 01 18 00 20 00 28 00",
         {},
         false,
         {},
         ""},

        // --- LinuxGlint ---
        {"glint config: mode 3 goes to the unknown fields",
         &nv::LinuxGlintConfig::default_instance(),
         "58 03",
         {},
         true,
         Check<nv::LinuxGlintConfig>([](const nv::LinuxGlintConfig& m) {
             // Field 11 as a varint has the tag 88, or 58. Mode 3 lies just past the last value,
             // LKM at 2, so the field stays unset and reads as LGM_AUTO. Code that acts on the
             // mode would treat such a configuration as "Auto".
             EXPECT_FALSE(m.has_mode());
             EXPECT_EQ(m.mode(), nv::LGM_AUTO);
             EXPECT_EQ(unknown_varint(m, 11), 3u);
         }),
         ""},
        {"glint config: block_before_scan ALL",
         &nv::LinuxGlintConfig::default_instance(),
         "68 02",
         Make<nv::LinuxGlintConfig>([](nv::LinuxGlintConfig& m) { m.set_block_before_scan(nv::LGBM_ALL); }),
         true,
         {},
         ""},
        {"glint config: space item without tag",
         &nv::LinuxGlintConfig::default_instance(),
         "82 19 04 0A 02 10 01",
         Make<nv::LinuxGlintConfig>([](nv::LinuxGlintConfig& m) { m.mutable_space()->add_item()->set_enable(true); }),
         false,
         {},
         ""},
        {"glint config: space item with tag",
         &nv::LinuxGlintConfig::default_instance(),
         "82 19 08 0A 06 10 01 C2 3E 01 61",
         Make<nv::LinuxGlintConfig>([](nv::LinuxGlintConfig& m) {
             // The `space` wrapper sits at field 400, whose tag 3202 is written 82 19, and holds
             // the items as its field 1. The tag of an item is required and sits at 1000: C2 3E 01
             // 61 adds 4 bytes, taking the item from 2 to 6 and the wrapper from 4 to 8.
             auto* item = m.mutable_space()->add_item();
             item->set_enable(true);
             item->set_tag("a");
         }),
         true,
         {},
         ""},
        {"app config: glint config with a tagless space item",
         &nv::AppConfig::default_instance(),
         "CA 0C 07 82 19 04 0A 02 10 01 C0 3E C9 01",
         {},
         false,
         {},
         ""},
        {"glint info: state 7 goes to the unknown fields",
         &nv::LinuxGlintAppInfo::default_instance(),
         "08 07",
         {},
         true,
         Check<nv::LinuxGlintAppInfo>([](const nv::LinuxGlintAppInfo& m) {
             // States run from 0 to 2, so 7 is set aside and the info reads as LGS_LOADING. Anyone
             // showing the state should ask has_state() first to keep a foreign state apart from a
             // component that is still loading.
             EXPECT_FALSE(m.has_state());
             EXPECT_EQ(m.state(), nv::LGS_LOADING);
             EXPECT_EQ(unknown_varint(m, 1), 7u);
         }),
         ""},
        {"glint info in app info",
         &nv::AppInfo::default_instance(),
         "CA 0C 02 08 02 C0 3E C9 01 C8 3E 09",
         Make<nv::AppInfo>([](nv::AppInfo& m) {
             // The state LKM is 2, written as 08 02 in a 2-byte extension. App 201 appears twice
             // in different guises: as the value C9 01 behind C0 3E, and in the extension's tag CA
             // 0C, which is 201 times 8 plus 2.
             m.set_app(nv::APP_LINUX_GLINT);
             m.set_pid(9);
             m.MutableExtension(nv::linux_glint_info)->set_state(nv::LGS_LKM);
         }),
         true,
         {},
         ""},

        // --- root and generic records ---
        {"root info: run list is written unpacked",
         &nv::RootAppInfo::default_instance(),
         "10 02 10 03 50 00",
         Make<nv::RootAppInfo>([](nv::RootAppInfo& m) {
             // Without a packed option, a proto2 repeated enumeration is written with a tag in
             // front of each element: 10 02 10 03. The elements keep the order in which they were
             // added. Adding packing to the schema would change these bytes for readers outside.
             m.add_runlist(nv::APP_SIFTER);
             m.add_runlist(nv::APP_PROBER);
             // The mode is the only required field of RootAppInfo itself and has the value 0 here,
             // so it must be set for 50 00 to appear.
             m.set_config_mode(nv::CONFIG_MODE_SPECIFIED);
         }),
         true,
         {},
         ""},
        {"root info: packed run list is read as well",
         &nv::RootAppInfo::default_instance(),
         "12 02 02 03 50 00",
         {},
         true,
         Check<nv::RootAppInfo>([](const nv::RootAppInfo& m) {
             // In the packed form 12 02 02 03 one length-delimited field carries both values. The
             // parser takes either form for a repeated scalar, whatever the schema says, but the
             // writer follows the schema: the same list goes out as 10 02 10 03.
             ASSERT_EQ(m.runlist_size(), 2);
             EXPECT_EQ(m.runlist(0), nv::APP_SIFTER);
             EXPECT_EQ(m.runlist(1), nv::APP_PROBER);
         }),
         "10 02 10 03 50 00"},
        {"root info: config mode alone",
         &nv::RootAppInfo::default_instance(),
         "50 00",
         Make<nv::RootAppInfo>([](nv::RootAppInfo& m) { m.set_config_mode(nv::CONFIG_MODE_SPECIFIED); }),
         true,
         {},
         ""},
        {"root info: without config mode", &nv::RootAppInfo::default_instance(), "10 02 10 03", {}, false, {}, ""},
        {"root info: run list value outside Application",
         &nv::RootAppInfo::default_instance(),
         "10 02 10 E1 3C 50 00",
         {},
         true,
         Check<nv::RootAppInfo>([](const nv::RootAppInfo& m) {
             // Bytes E1 3C are 97 plus 60 times 128, or 7777, which is not an Application. The
             // element is dropped from the list, so a reader sees one entry where two were sent,
             // and indices no longer match the sender's. As the list is not a required field, the
             // record stays complete.
             ASSERT_EQ(m.runlist_size(), 1);
             EXPECT_EQ(m.runlist(0), nv::APP_SIFTER);
             // The rewritten record puts the foreign element behind config_mode, 10 02 50 00 10 E1
             // 3C. A later reader that does know 7777 gets it back at the end of the list.
             EXPECT_EQ(unknown_varint(m, 2), 7777u);
         }),
         "10 02 50 00 10 E1 3C"},
        {"root info: installed app 7777",
         &nv::RootAppInfo::default_instance(),
         "0A 0B 08 E1 3C 12 01 61 18 05 22 01 73 50 00",
         {},
         false,
         Check<nv::RootAppInfo>([](const nv::RootAppInfo& m) {
             // Unlike the run list, the entry itself remains, because only its app is foreign.
             // That app is required, so this one entry makes the whole RootAppInfo incomplete. On
             // rewriting, 08 E1 3C moves to the end of the entry and not to the end of the outer
             // record; the length stays 0B.
             ASSERT_EQ(m.installed_app_size(), 1);
             EXPECT_FALSE(m.installed_app(0).has_app());
             EXPECT_EQ(unknown_varint(m.installed_app(0), 1), 7777u);
         }),
         "0A 0B 12 01 61 18 05 22 01 73 08 E1 3C 50 00"},
        {"root info: uuid without timestamp",
         &nv::RootAppInfo::default_instance(),
         "1A 03 0A 01 75 50 00",
         {},
         false,
         {},
         ""},
        {"root info in app info",
         &nv::AppInfo::default_instance(),
         "0A 19 0A 15 08 03 12 02 2F 70 18 01 22 06 50 72 6F 62 65 72 2A 03 31 2E 30 50 01"
         " C0 3E 01 C8 3E 01",
         Make<nv::AppInfo>([](nv::AppInfo& m) {
             m.set_app(nv::APP_HUBD);
             m.set_pid(1);
             // MutableExtension creates the record inside the container on first use and returns a
             // pointer that the container owns. It must not be deleted, and it is valid only as
             // long as `m` is.
             auto* root = m.MutableExtension(nv::root_info);
             auto* a = root->add_installed_app();
             // The app here is 3, the installed component, while the container's app is 1, the
             // process that reports. The entry counts 21 bytes (15), and with its own tag and
             // length and the mode 50 01 the extension reaches 25 (19).
             a->set_app(nv::APP_PROBER);
             a->set_exe_path("/p");
             a->set_install_time(1);
             a->set_ini_section("Prober");
             a->set_version("1.0");
             root->set_config_mode(nv::CONFIG_MODE_FALLBACK);
         }),
         true,
         {},
         ""},
        {"generic info in app info: without uid",
         &nv::AppInfo::default_instance(),
         "9A 06 04 0A 02 2F 78 C0 3E AC 02 C8 3E 01",
         {},
         false,
         {},
         ""},
        {"generic info in app info: complete", &nv::AppInfo::default_instance(),
         "9A 06 06 0A 02 2F 78 10 05 C0 3E AC 02 C8 3E 01", Make<nv::AppInfo>([](nv::AppInfo& m) {
             // The generic record rides at extension 99, tag 794 or 9A 06, while the app is 300,
             // written AC 02. For this record the container's app doesn't tell the extension
             // number, so a lookup by app alone wouldn't find it.
             m.set_app(nv::APP_CONSOLE_TOOL);
             m.set_pid(1);
             m.MutableExtension(nv::generic_info)->set_exe_path("/x");
             // The second MutableExtension call returns the record created by the first, so both
             // fields end up in one extension. The uid is required like the path: leaving it out
             // gives the incomplete row above.
             m.MutableExtension(nv::generic_info)->set_uid(5);
         }),
         true, Check<nv::AppInfo>([](const nv::AppInfo& m) { EXPECT_EQ(UnknownFieldCount(m), 0); }), ""},
        {"root stat: load average and total",
         &nv::RootAppStat::default_instance(),
         "0A 76 08 06 12 1B " + la + " 1A 1B " + la + " 22 1B " + la + " 2A 1B " + la +
             " 12 13 08 CA 01 10 01 1A 04 08 01 10 02 20 00 28 00 30 00 38 00",
         Make<nv::RootAppStat>([](nv::RootAppStat& m) {
             // The origin takes 2 bytes and each of the four averages 29: a tag, a length and the
             // 27 bytes of `la`. That makes 118, or 76 in hexadecimal. The following row leaves
             // out the last average and so has 89, or 59, and is incomplete.
             auto* a = m.add_scan_load_average();
             a->set_origin(nv::APP_NET_PROBER);
             set_load_avg(a->mutable_files_scanned());
             set_load_avg(a->mutable_bytes_scanned());
             set_load_avg(a->mutable_cache_hit_files());
             set_load_avg(a->mutable_errors());
             auto* t = m.add_scan_total();
             // The origin is 202, written CA 01, so its field takes 3 bytes. With files_scanned,
             // one virus of 6 bytes and four zero counters of 2 bytes each, the total is 19 bytes,
             // or 13.
             t->set_origin(nv::APP_LINUX_VXR);
             t->set_files_scanned(1);
             auto* v = t->add_viruses();
             // The type is 1 here. The last root row sends 9 in its place: the nested virus then
             // loses its required type, is rewritten as 10 02 08 09, and makes the statistic
             // incomplete two levels up.
             v->set_type(nv::SF_KNOWN_VIRUS);
             v->set_count(2);
             t->set_errors(0);
             t->set_cured(0);
             t->set_quarantined(0);
             t->set_deleted(0);
         }),
         true,
         {},
         ""},
        {"root stat: load average without errors",
         &nv::RootAppStat::default_instance(),
         "0A 59 08 06 12 1B " + la + " 1A 1B " + la + " 22 1B " + la,
         {},
         false,
         {},
         ""},
        {"root stat: total with virus type 9",
         &nv::RootAppStat::default_instance(),
         "12 13 08 CA 01 10 01 1A 04 08 09 10 02 20 00 28 00 30 00 38 00",
         {},
         false,
         {},
         "12 13 08 CA 01 10 01 1A 04 10 02 08 09 20 00 28 00 30 00 38 00"},

        // --- NetProber ---
        {"netprober client stat",
         &nv::NPrbClientStat::default_instance(),
         "08 C9 01 10 05 1A 08 08 01 10 02 18 03 20 04",
         Make<nv::NPrbClientStat>([](nv::NPrbClientStat& m) {
             // In this record the reporting process is named by origin and origin_pid, outside the
             // scan counters. Peers, in the rows below, are named by an endpoint string and carry
             // the same kind of scan record.
             m.set_origin(nv::APP_LINUX_GLINT);
             m.set_origin_pid(5);
             auto* s = m.mutable_scan();
             s->set_scanned_files(1);
             s->set_scanned_bytes(2);
             s->set_bytes_received(3);
             // All four counters are required. The next row stops after 18 03, without bytes_sent,
             // and the gap carries from the scan through the client up to the whole NPrbAppStat.
             s->set_bytes_sent(4);
         }),
         true,
         {},
         ""},
        {"netprober stat: client scan without bytes_sent",
         &nv::NPrbAppStat::default_instance(),
         "1A 0D 08 C9 01 10 05 1A 06 08 01 10 02 18 03",
         {},
         false,
         {},
         ""},
        {"netprober stat: peers in both directions",
         &nv::NPrbAppStat::default_instance(),
         "0A 19 0A 01 65 12 14 08 01 10 02 18 03 20 04 2A 04 08 02 10 01 32 04 08 03 10 01"
         " 12 19 0A 01 65 12 14 08 01 10 02 18 03 20 04 2A 04 08 02 10 01 32 04 08 03 10 01",
         {},
         true,
         Check<nv::NPrbAppStat>([](const nv::NPrbAppStat& m) {
             // The same 25-byte peer is sent twice, first under field 1 and then under field 2, so
             // the tag alone decides the direction. Both sizes are asserted before entry 0 is read
             // from either list.
             ASSERT_EQ(m.peer_out_size(), 1);
             ASSERT_EQ(m.peer_in_size(), 1);
             EXPECT_EQ(m.peer_out(0).endpoint(), "e");
             // The cast compares the plain wire number, 2, taken from 2A 04 08 02 10 01. The virus
             // type below is compared by its enumerator, which stands for 3 on the wire.
             EXPECT_EQ(static_cast<int>(m.peer_in(0).scan().error(0).code()), 2);
             EXPECT_EQ(m.peer_in(0).scan().virus(0).type(), nv::SF_UNKNOWN_VIRUS);
         }),
         ""},
        {"netprober stat: scan error code 0",
         &nv::NPrbScanStat::default_instance(),
         "08 01 10 02 18 03 20 04 2A 04 08 00 10 01",
         {},
         false,
         {},
         "08 01 10 02 18 03 20 04 2A 04 10 01 08 00"},
        {"netprober stat in app stat", &nv::AppStat::default_instance(), "32 00 C0 3E 06 C8 3E 01",
         Make<nv::AppStat>([](nv::AppStat& m) {
             m.set_app(nv::APP_NET_PROBER);
             m.set_pid(1);
             // Merely asking for the mutable extension makes it present, as 32 00, a record of no
             // bytes. It is complete because its three fields are repeated, so an idle NetProber
             // can send it with nothing to report.
             m.MutableExtension(nv::nprb_appstat);
         }),
         true, Check<nv::AppStat>([](const nv::AppStat& m) {
             // An empty record and a missing one read alike through GetExtension, so presence has
             // to be asked for separately.
             EXPECT_TRUE(m.HasExtension(nv::nprb_appstat));
             EXPECT_EQ(UnknownFieldCount(m), 0);
         }),
         ""},
    };
}

// The rows are built when the test runs, and so after load_avg_hex and the generated default
// instances are ready for use.
TEST(ComponentSchemaWire, ByteExamplesEncodeParseAndRewrite) { RunWireCases(wire_cases()); }

// Walks field 20, on_known_virus, over the valid numbers 1 to 5 and one step beyond at either end.
// The shared FileAction type starts at 1, so a sent 0 is not "no action" but a foreign value.
TEST(ComponentSchemaWire, GlintFileActionAcceptsOnlyOneToFive)
{
    for (int value = 0; value <= 6; ++value) {
        SCOPED_TRACE(value);
        // The tag of field 20 is 160, written A0 01. Values up to 127 fit in one varint byte, so
        // appending the number as a single character gives a complete field.
        std::string bytes = Bytes("A0 01");
        bytes.push_back(static_cast<char>(value));
        nv::LinuxGlintConfig config;
        // Parsing succeeds for 0 and 6 as well: a foreign enumeration value is not a malformed
        // message. A caller therefore can't rely on the parse result to reject a bad action.
        ASSERT_TRUE(config.ParseFromString(bytes));
        const bool valid = value >= 1 && value <= 5;
        EXPECT_EQ(config.has_on_known_virus(), valid);
        // Exactly one of the two places holds the number: the field if it is valid, the unknown
        // set if not.
        EXPECT_EQ(unknown_varint(config, 20).has_value(), !valid);
        // With a single field there is nothing to reorder, so valid and foreign values alike must
        // come back byte for byte.
        EXPECT_EQ(config.SerializeAsString(), bytes);
    }
}

// Pins what a reader gets from a field nobody set. Proto2 without declared defaults yields 0,
// false, an empty string, or the first enumerator listed in the schema. Reordering an enumeration
// would thus change the meaning of messages already in use, with no change to the bytes.
TEST(ComponentSchemaDefaults, UnsetFieldsReadTheProtobufDefaults)
{
    const nv::SessionConfig session;
    EXPECT_EQ(session.log_level(), nv::LOG_LEVEL_DEBUG);
    EXPECT_FALSE(session.has_actual_log());
    // Reading through the unset log yields the shared default instance and doesn't make the log
    // present. The type then reads as SYSLOG, so code that wants to know where the log goes must
    // first ask has_actual_log().
    EXPECT_EQ(session.actual_log().type(), nv::Log::SYSLOG);
    EXPECT_EQ(session.state_path(), "");
    // The fields of SessionConfig are optional, so an empty one is complete. It stops being so
    // once a log without a type is attached.
    EXPECT_TRUE(session.IsInitialized());

    const nv::PrbConfig prober;
    EXPECT_EQ(prober.log_level(), nv::LOG_LEVEL_DEBUG);
    EXPECT_EQ(prober.idle_time_limit(), 0u);
    EXPECT_FALSE(prober.debug_client_ipc() || prober.debug_scan() || prober.debug_flow_scan() ||
                 prober.debug_proxy_scan() || prober.debug_cache());
    EXPECT_FALSE(prober.use_cloud());
    // The getter would return 0 here, which could also be a size someone had set. The presence
    // test is what keeps "not configured" apart from a configured 0.
    EXPECT_FALSE(prober.has_sf_queue_size());

    const nv::SFConfig sifter;
    EXPECT_EQ(sifter.log_level(), nv::LOG_LEVEL_DEBUG);
    EXPECT_EQ(sifter.idle_time_limit(), 0u);
    EXPECT_FALSE(sifter.start());
    EXPECT_FALSE(sifter.has_fixed_socket_path());

    const nv::LinuxGlintConfig glint;
    EXPECT_FALSE(glint.start());
    EXPECT_EQ(glint.log_level(), nv::LOG_LEVEL_DEBUG);
    EXPECT_EQ(glint.mode(), nv::LGM_AUTO);
    EXPECT_EQ(glint.block_before_scan(), nv::LGBM_OFF);
    // The action fields share one enumeration whose first value is CURE, so a threat kind without
    // a setting reads as "cure" and not as "do nothing". Code that layers one configuration over
    // another must use the has_ methods, or an unset action would override a set one.
    for (nv::FileAction a : {glint.on_known_virus(), glint.on_incurable(), glint.on_suspicious(), glint.on_adware(),
                             glint.on_dialers(), glint.on_jokes(), glint.on_riskware(), glint.on_hacktools()}) {
        EXPECT_EQ(a, nv::FILE_ACTION_CURE);
    }
    // A space carries its own set of actions, and an unset one also reads CURE. It isn't filled in
    // from the surrounding LinuxGlintConfig.
    EXPECT_EQ(nv::LinuxGlintSpaceConfig().on_known_virus(), nv::FILE_ACTION_CURE);
    EXPECT_EQ(nv::LinuxGlintAppInfo().state(), nv::LGS_LOADING);

    EXPECT_EQ(nv::SFVirusBase().load_result(), nv::EC_OK);
    // This enumeration has no 0, so an unset queue reads as HIGH, 1. The codes and types compared
    // with 1 below work in the same way: the default is a real error or virus kind, not an empty
    // one.
    EXPECT_EQ(nv::SFQueueStat().queue(), nv::SFQueueStat::HIGH);
    EXPECT_EQ(nv::SFError().code(), 1);
    EXPECT_EQ(nv::PrbScanError().code(), 1);
    EXPECT_EQ(nv::PrbVirus().type(), 1);
    // Likewise an unset origin reads as APP_HUBD, a real component. Since origin is required in
    // these records, the value shows up only when an incomplete record is read.
    EXPECT_EQ(nv::PrbScanStat().origin(), nv::APP_HUBD);
    EXPECT_EQ(nv::RootAppInfo().config_mode(), nv::CONFIG_MODE_SPECIFIED);
    EXPECT_EQ(nv::ScanLoadAverage().origin(), nv::APP_HUBD);
    EXPECT_EQ(nv::VirusTotal().type(), 1);
    EXPECT_EQ(nv::NPrbClientStat().origin(), nv::APP_HUBD);
    EXPECT_EQ(nv::NPrbScanError().code(), 1);
}

// The component schema files, looked up by the names under which they register.
const std::vector<std::string>& component_files()
{
    // The names carry no directory, because the generated pool knows a file by the exact path
    // given to protoc. The list is built once and lives to the end of the program, so the returned
    // reference stays valid. A new component schema has to be added here, or the sweeps below pass
    // over it.
    static const std::vector<std::string> files = {
        "session_config.proto", "session_appinfo.proto",    "session_appstat.proto",     "prb_config.proto",
        "prb_appinfo.proto",    "prb_appstat.proto",        "sf_config.proto",           "sf_appinfo.proto",
        "sf_appstat.proto",     "linux_glint_config.proto", "linux_glint_appinfo.proto", "generic_appinfo.proto",
        "root_appinfo.proto",   "root_appstat.proto",       "nprb_appstat.proto"};
    return files;
}

void collect_messages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out)
{
    // The parent goes in before its nested types, at whatever depth they are. Nested messages thus
    // need a layout entry of their own, just like top-level ones.
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        collect_messages(d->nested_type(i), out);
}

// Gathers the descriptors of the component messages for the tests on defaults, layout, options and
// hints. The pool owns the descriptors and keeps them for the life of the process, so plain
// pointers are enough.
std::vector<const pb::Descriptor*> component_messages()
{
    std::vector<const pb::Descriptor*> out;
    for (const std::string& name : component_files()) {
        const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
        // An EXPECT followed by `continue` is used because a fatal assertion needs a function that
        // returns void. A missing file is reported, the rest are still collected, and the null
        // pointer is not followed.
        EXPECT_NE(file, nullptr) << name;
        if (file == nullptr)
            continue;
        // These two file-level checks are repeated in each test that gathers the messages, so a
        // wrong package or prefix shows up as a failure in several tests at once.
        EXPECT_EQ(file->package(), "nv") << name;
        EXPECT_EQ(file->options().objc_class_prefix(), "NVR") << name;
        for (int i = 0; i < file->message_type_count(); ++i)
            collect_messages(file->message_type(i), out);
    }
    return out;
}

TEST(ComponentSchemaDefaults, NoFieldDeclaresADefaultOrPacking)
{
    // A declared default would be invisible on the wire yet change what a getter returns, and
    // packing would change the bytes of the run list. Neither may slip into these schemas.
    for (const pb::Descriptor* d : component_messages()) {
        for (int i = 0; i < d->field_count(); ++i) {
            const pb::FieldDescriptor* f = d->field(i);
            SCOPED_TRACE(f->full_name());
            EXPECT_FALSE(f->has_default_value());
            EXPECT_FALSE(f->is_packed());
            // This is stricter than is_packed(): a field marked packed=false is not packed and
            // would pass the check above, but it does carry the option and fails here.
            EXPECT_FALSE(f->options().has_packed());
        }
    }
}

// One field as "<label><type> <name>=<number>", the label as ? (optional),
// ! (required) or * (repeated); message and enumeration types by full name.
std::string field_signature(const pb::FieldDescriptor* f)
{
    // The label comes first, so that a list is marked * before the required test is made. For
    // messages and enumerations type_name() would give just "message" or "enum", hence the full
    // names below. The pid of a fork becomes "!uint32 pid=1" and the run list "*nv.Application
    // runlist=2".
    std::string out = f->is_repeated() ? "*" : f->is_required() ? "!" : "?";
    if (f->message_type() != nullptr)
        out += f->message_type()->full_name();
    else if (f->enum_type() != nullptr)
        out += f->enum_type()->full_name();
    else
        out += f->type_name();
    return out + " " + f->name() + "=" + std::to_string(f->number());
}

// The published layout of every record: peers outside this program write and
// read these numbers, so a slip in any one of them breaks a link silently.
TEST(ComponentSchemaLayout, FieldsInDeclarationOrder)
{
    // Messages are looked up by full name, so their order here is free, while the order of the
    // fields within one entry must match the schema's. An intended change to a record means
    // editing its entry, and usually its byte rows above too.
    const std::map<std::string, std::vector<std::string>> layouts = {
        {"nv.SessionConfig",
         {"?nv.LogLevel log_level=1", "?nv.Log log=2", "?string exe_path=3", "?uint32 idle_time_limit=4",
          "?nv.Log actual_log=1000", "?string public_socket_path=1001", "?string state_path=1002"}},
        {"nv.SessionFork", {"!uint32 pid=1", "*nv.AppInfo appinfo=2", "?string security_context=3"}},
        {"nv.SessionAppInfo", {"*nv.SessionFork fork=1"}},
        {"nv.SessionStat", {"!uint64 base=1", "!uint64 in=2", "!uint64 out=3"}},
        {"nv.SessionAppStat", {"!nv.SessionStat sessions=1"}},
        {"nv.PrbConfig",
         {"?nv.LogLevel log_level=1", "?nv.Log log=2", "?string exe_path=3", "?uint32 idle_time_limit=4",
          "?bool debug_client_ipc=10", "?bool debug_scan=11", "?bool debug_flow_scan=12", "?bool debug_proxy_scan=13",
          "?bool debug_cache=14", "?uint32 max_cache_size=20", "?uint32 rescan_interval=21", "?nv.Log actual_log=1000",
          "?string run_dir=1001", "?uint32 sf_queue_size=1002", "?string var_lib_dir=1003", "?bool use_cloud=1004"}},
        {"nv.PrbAppInfo", {}},
        {"nv.PrbScanError", {"!nv.ScanError code=1", "!uint64 count=2"}},
        {"nv.PrbVirus", {"!nv.VirusType type=1", "!uint64 count=2"}},
        {"nv.PrbScanStat",
         {"!nv.Application origin=1", "!uint32 pid=2", "!uint64 scanned_files=3", "!uint64 scanned_bytes=4",
          "!uint64 cache_hit_files=5", "*nv.PrbScanError error=6", "*nv.PrbVirus virus=7", "!uint64 cured=8",
          "!uint64 quarantined=9", "!uint64 deleted=10"}},
        {"nv.PrbClientStat", {"!uint64 base=1", "!uint64 in=2", "!uint64 out=3"}},
        {"nv.PrbAppStat", {"*nv.PrbScanStat scan=1", "!nv.PrbClientStat clients=2"}},
        {"nv.SFConfig",
         {"?nv.LogLevel log_level=1", "?nv.Log log=2", "?string exe_path=3", "?uint32 idle_time_limit=4",
          "?string fixed_socket_path=10", "?uint32 max_forks=20", "?uint32 watchdog_interval=100",
          "?bool buffered_io=101", "?bool abort_fork_on_timeout=102", "?nv.Log actual_log=1000",
          "?string core_engine_path=1001", "?string virus_base_dir=1002", "?string temp_dir=1003",
          "?string actual_socket=1004", "?bool start=1005"}},
        {"nv.SFVirusBase",
         {"!string path=1", "!uint32 virus_records=2", "!uint32 version=3", "!uint64 timestamp=4", "!bytes md5=5",
          "!nv.ErrorCode load_result=6", "?uint32 order=7", "?uint32 type=8", "?bytes sha1=9"}},
        {"nv.SFAppInfo",
         {"?string core_engine_version=1", "*nv.SFVirusBase virus_base=2", "?uint64 base_stamp=3",
          "?uint32 max_forks=4", "?bytes core_fingerprint=5", "?uint32 api_version=6", "?uint64 vdb_fingerprint=7"}},
        {"nv.SFQueueStat", {"!nv.SFQueueStat.Queue queue=2", "!uint64 base=3", "!uint64 in=4", "!uint64 out=5"}},
        {"nv.SFError", {"!nv.ScanError code=1", "!bytes path=2"}},
        {"nv.SFClientStat", {"!uint64 base=1", "!uint64 in=2", "!uint64 out=3"}},
        {"nv.SFAppStat", {"*nv.SFQueueStat qstat=1", "*nv.SFError error=2", "!nv.SFClientStat nclients=3"}},
        {"nv.LinuxGlintSpaceConfig",
         {"?string path=1", "?bool enable=2", "?nv.StringList excluded_path=10", "?nv.FileAction on_known_virus=20",
          "?nv.FileAction on_incurable=21", "?nv.FileAction on_suspicious=22", "?nv.FileAction on_adware=23",
          "?nv.FileAction on_dialers=24", "?nv.FileAction on_jokes=25", "?nv.FileAction on_riskware=26",
          "?nv.FileAction on_hacktools=27", "?uint32 scan_timeout=30", "?bool heuristic_analysis=31",
          "?uint32 packer_max_level=32", "?uint32 archive_max_level=33", "?uint32 mail_max_level=34",
          "?uint32 container_max_level=35", "?uint32 max_compression_ratio=36", "!string tag=1000"}},
        {"nv.LinuxGlintSpaceConfigs", {"*nv.LinuxGlintSpaceConfig item=1"}},
        {"nv.LinuxGlintConfig",
         {"?nv.LogLevel log_level=1",
          "?nv.Log log=2",
          "?string exe_path=3",
          "?bool start=4",
          "?nv.StringList excluded_path=10",
          "?nv.LinuxGlintMode mode=11",
          "?nv.PathList excluded_proc=12",
          "?nv.LGBlockMode block_before_scan=13",
          "?nv.StringList excluded_filesystem=14",
          "?nv.FileAction on_known_virus=20",
          "?nv.FileAction on_incurable=21",
          "?nv.FileAction on_suspicious=22",
          "?nv.FileAction on_adware=23",
          "?nv.FileAction on_dialers=24",
          "?nv.FileAction on_jokes=25",
          "?nv.FileAction on_riskware=26",
          "?nv.FileAction on_hacktools=27",
          "?uint32 scan_timeout=30",
          "?bool heuristic_analysis=31",
          "?uint32 packer_max_level=32",
          "?uint32 archive_max_level=33",
          "?uint32 mail_max_level=34",
          "?uint32 container_max_level=35",
          "?uint32 max_compression_ratio=36",
          "?bool debug_access=40",
          "?nv.LinuxGlintSpaceConfigs space=400",
          "?nv.Log actual_log=1000",
          "?nv.PathList excluded_proc_auto=1100",
          "?nv.PathList excluded_path_auto=1101"}},
        {"nv.LinuxGlintAppInfo", {"?nv.LinuxGlintState state=1"}},
        {"nv.GenericAppInfo", {"!string exe_path=1", "!uint32 uid=2"}},
        {"nv.InstalledApp",
         {"!nv.Application app=1", "!string exe_path=2", "!uint64 install_time=3", "!string ini_section=4",
          "?string version=5", "?uint64 exe_size=6", "?bytes exe_md5=7", "?bytes exe_owner=8",
          "?uint64 modification_time=9"}},
        {"nv.RootAppInfo",
         {"*nv.InstalledApp installed_app=1", "*nv.Application runlist=2", "?nv.UUID uuid=3",
          "!nv.ConfigMode config_mode=10"}},
        {"nv.LoadAverage", {"!double av_1min=1", "!double av_5min=2", "!double av_15min=3"}},
        {"nv.ScanLoadAverage",
         {"!nv.Application origin=1", "!nv.LoadAverage files_scanned=2", "!nv.LoadAverage bytes_scanned=3",
          "!nv.LoadAverage cache_hit_files=4", "!nv.LoadAverage errors=5"}},
        {"nv.VirusTotal", {"!nv.VirusType type=1", "!uint64 count=2"}},
        {"nv.ScanTotal",
         {"!nv.Application origin=1", "!uint64 files_scanned=2", "*nv.VirusTotal viruses=3", "!uint64 errors=4",
          "!uint64 cured=5", "!uint64 quarantined=6", "!uint64 deleted=7"}},
        {"nv.RootAppStat", {"*nv.ScanLoadAverage scan_load_average=1", "*nv.ScanTotal scan_total=2"}},
        {"nv.NPrbScanError", {"!nv.ScanError code=1", "!uint64 count=2"}},
        {"nv.NPrbVirus", {"!nv.VirusType type=1", "!uint64 count=2"}},
        {"nv.NPrbScanStat",
         {"!uint64 scanned_files=1", "!uint64 scanned_bytes=2", "!uint64 bytes_received=3", "!uint64 bytes_sent=4",
          "*nv.NPrbScanError error=5", "*nv.NPrbVirus virus=6"}},
        {"nv.NPrbPeerStat", {"!string endpoint=1", "!nv.NPrbScanStat scan=2"}},
        {"nv.NPrbClientStat", {"!nv.Application origin=1", "!uint32 origin_pid=2", "!nv.NPrbScanStat scan=3"}},
        {"nv.NPrbAppStat",
         {"*nv.NPrbPeerStat peer_out=1", "*nv.NPrbPeerStat peer_in=2", "*nv.NPrbClientStat client=3"}},
    };
    // Collects the names met in the schemas, for the comparison in the other direction at the end.
    std::set<std::string> seen;
    for (const pb::Descriptor* d : component_messages()) {
        SCOPED_TRACE(d->full_name());
        const auto it = layouts.find(d->full_name());
        // This is fatal because `it` is dereferenced below. A message without an entry ends the
        // test at once, so layouts that come later are not compared until it has been added.
        ASSERT_NE(it, layouts.end()) << "message without a layout";
        seen.insert(d->full_name());
        std::vector<std::string> actual;
        for (int i = 0; i < d->field_count(); ++i)
            actual.push_back(field_signature(d->field(i)));
        // Compares whole vectors, so an added, removed, renamed, renumbered or moved field fails,
        // as does a change of type or of label from optional to required.
        EXPECT_EQ(actual, it->second);
        // The component records are closed: extensions belong to the three containers. A range
        // opened here would allow fields that the layout table doesn't show.
        EXPECT_EQ(d->extension_range_count(), 0);
        EXPECT_EQ(d->oneof_decl_count(), 0);
    }
    // The names in `seen` were each found in the table, so equal sizes mean equal sets. A smaller
    // `seen` points to an entry whose message was removed or renamed, or to a schema file that
    // wasn't found.
    EXPECT_EQ(seen.size(), layouts.size());
}

TEST(ComponentSchemaOptions, ConfigurationMessagesCarryAppAndSection)
{
    struct row {
        const pb::Descriptor* message;
        int app;
        const char* section;
    };
    // The numbers are written out, not taken from the Application enumerators, so a change to an
    // enumerator can't move the expected value along with it.
    const std::map<std::string, row> configs = {
        {"nv.SessionConfig", {nv::SessionConfig::descriptor(), 206, "Session"}},
        {"nv.PrbConfig", {nv::PrbConfig::descriptor(), 3, "Prober"}},
        {"nv.SFConfig", {nv::SFConfig::descriptor(), 2, "Sifter"}},
        {"nv.LinuxGlintConfig", {nv::LinuxGlintConfig::descriptor(), 201, "LinuxGlint"}},
    };
    for (const auto& [name, r] : configs) {
        SCOPED_TRACE(name);
        const pb::MessageOptions& o = r.message->options();
        // Presence is asserted first because GetExtension on a missing option gives the default
        // value, which would make the failure below misleading.
        ASSERT_TRUE(o.HasExtension(nv::app));
        EXPECT_EQ(o.GetExtension(nv::app), r.app);
        // The option is returned as a std::string, so this compares the text with r.section and
        // not two pointers.
        EXPECT_EQ(o.GetExtension(nv::ini_section), r.section);
    }
    // The options mark only the top-level configuration messages.
    for (const pb::Descriptor* d : component_messages()) {
        if (configs.count(d->full_name()) != 0)
            continue;
        SCOPED_TRACE(d->full_name());
        // A LinuxGlintSpaceConfig, for example, is configuration too, but it is part of a larger
        // section and has neither number nor section of its own. A stray option on it would claim
        // that it can stand alone in a container.
        EXPECT_FALSE(d->options().HasExtension(nv::app));
        EXPECT_FALSE(d->options().HasExtension(nv::ini_section));
    }
}

// Checks the hints in both directions: the listed fields must carry exactly the given one, and the
// other fields of the component messages none. A new field with a hint therefore needs an entry
// here.
TEST(ComponentSchemaOptions, HintsSitExactlyOnTheHintedFields)
{
    // Keys are full field names, since the same short name may be hinted in one message and not in
    // another. The two ends of the space map belong together: `space` has HINT_MAPS and the item's
    // `tag` has HINT_MAP_TAG.
    const std::map<std::string, nv::LexHint> hinted = {
        {"nv.SessionConfig.exe_path", nv::HINT_ABSPATH},
        {"nv.SessionConfig.idle_time_limit", nv::HINT_OPTTIME},
        {"nv.PrbConfig.exe_path", nv::HINT_ABSPATH},
        {"nv.PrbConfig.idle_time_limit", nv::HINT_OPTTIME},
        {"nv.PrbConfig.max_cache_size", nv::HINT_SIZE},
        {"nv.PrbConfig.rescan_interval", nv::HINT_TIME},
        {"nv.SFConfig.exe_path", nv::HINT_ABSPATH},
        {"nv.SFConfig.idle_time_limit", nv::HINT_OPTTIME},
        {"nv.SFConfig.fixed_socket_path", nv::HINT_ABSPATH},
        {"nv.SFConfig.watchdog_interval", nv::HINT_TIME},
        {"nv.SFConfig.buffered_io", nv::HINT_ONOFF},
        {"nv.SFConfig.abort_fork_on_timeout", nv::HINT_ONOFF},
        {"nv.LinuxGlintConfig.exe_path", nv::HINT_ABSPATH},
        {"nv.LinuxGlintConfig.scan_timeout", nv::HINT_TIME},
        {"nv.LinuxGlintConfig.heuristic_analysis", nv::HINT_ONOFF},
        {"nv.LinuxGlintConfig.space", nv::HINT_MAPS},
        {"nv.LinuxGlintSpaceConfig.path", nv::HINT_ABSPATH},
        {"nv.LinuxGlintSpaceConfig.scan_timeout", nv::HINT_TIME},
        {"nv.LinuxGlintSpaceConfig.heuristic_analysis", nv::HINT_ONOFF},
        {"nv.LinuxGlintSpaceConfig.tag", nv::HINT_MAP_TAG},
    };
    std::set<std::string> seen;
    for (const pb::Descriptor* d : component_messages()) {
        for (int i = 0; i < d->field_count(); ++i) {
            const pb::FieldDescriptor* f = d->field(i);
            SCOPED_TRACE(f->full_name());
            const auto it = hinted.find(f->full_name());
            if (it == hinted.end()) {
                // A field such as nv.PrbConfig.use_cloud ends up here. Its type alone, bool,
                // doesn't imply HINT_ONOFF, so the absence is part of the expected schema.
                EXPECT_FALSE(f->options().HasExtension(nv::hint));
                continue;
            }
            seen.insert(f->full_name());
            // The assertion keeps a missing hint from being read as the default enumerator, which
            // might happen to equal the expected one.
            ASSERT_TRUE(f->options().HasExtension(nv::hint));
            EXPECT_EQ(f->options().GetExtension(nv::hint), it->second);
        }
    }
    // Catches an entry whose field was renamed or removed: the loop wouldn't meet it, and nothing
    // else would fail.
    EXPECT_EQ(seen.size(), hinted.size());
}

TEST(ComponentSchemaEnums, DisplayTextsAndNames)
{
    // Number, name and display text are checked together. The texts differ from the names and are
    // not derivable from them: LGBM_EXEC, for one, is shown as "Executables".
    ExpectEnum(nv::LinuxGlintMode_descriptor(),
               {{0, "LGM_AUTO", "Auto"}, {1, "LGM_FANOTIFY", "Fanotify"}, {2, "LGM_LKM", "LKM"}});
    ExpectEnum(nv::LGBlockMode_descriptor(),
               {{0, "LGBM_OFF", "Off"}, {1, "LGBM_EXEC", "Executables"}, {2, "LGBM_ALL", "All"}});
    // The state shares two texts with the mode but not its numbers' meaning: 0 is "Auto" in the
    // mode and "Loading" in the state, so the two must not be converted into each other by number.
    ExpectEnum(nv::LinuxGlintState_descriptor(),
               {{0, "LGS_LOADING", "Loading"}, {1, "LGS_FANOTIFY", "Fanotify"}, {2, "LGS_LKM", "LKM"}});
    // No display texts: logs show the names.
    ExpectEnum(nv::SFQueueStat_Queue_descriptor(), {{1, "HIGH"}, {2, "MEDIUM"}, {3, "LOW"}});
    // The enumeration is declared inside the message, which gives it the scoped full name
    // nv.SFQueueStat.Queue used in the layout table.
    EXPECT_EQ(nv::SFQueueStat_Queue_descriptor()->containing_type(), nv::SFQueueStat::descriptor());
}

TEST(ComponentSchemaEnums, ValidSets)
{
    ExpectValidSet("LinuxGlintMode", nv::LinuxGlintMode_IsValid, Range(0, 2));
    ExpectValidSet("LGBlockMode", nv::LGBlockMode_IsValid, Range(0, 2));
    ExpectValidSet("LinuxGlintState", nv::LinuxGlintState_IsValid, Range(0, 2));
    // The queue starts at 1 where the three above start at 0, which is why a queue of 0 is set
    // aside in the byte rows while a mode of 0 is valid.
    ExpectValidSet("SFQueueStat.Queue", nv::SFQueueStat_Queue_IsValid, Range(1, 3));
}

TEST(ComponentSchemaExtensions, EveryRecordIsRegisteredAtItsApplicationNumber)
{
    struct row {
        const pb::Descriptor* container;
        int number;
        const char* extension;
        const pb::Descriptor* record;
    };
    // The same number may appear once per container: 206 stands in all three. NetProber has a
    // statistic at 6 but no configuration or info among these rows, and the generic record is at
    // 99, apart from the application number it is used with.
    const row rows[] = {
        {nv::AppConfig::descriptor(), 2, "nv.sf_config", nv::SFConfig::descriptor()},
        {nv::AppConfig::descriptor(), 3, "nv.prober_config", nv::PrbConfig::descriptor()},
        {nv::AppConfig::descriptor(), 201, "nv.linux_glint_config", nv::LinuxGlintConfig::descriptor()},
        {nv::AppConfig::descriptor(), 206, "nv.session_config", nv::SessionConfig::descriptor()},
        {nv::AppInfo::descriptor(), 1, "nv.root_info", nv::RootAppInfo::descriptor()},
        {nv::AppInfo::descriptor(), 2, "nv.sf_info", nv::SFAppInfo::descriptor()},
        {nv::AppInfo::descriptor(), 3, "nv.prb_info", nv::PrbAppInfo::descriptor()},
        {nv::AppInfo::descriptor(), 99, "nv.generic_info", nv::GenericAppInfo::descriptor()},
        {nv::AppInfo::descriptor(), 201, "nv.linux_glint_info", nv::LinuxGlintAppInfo::descriptor()},
        {nv::AppInfo::descriptor(), 206, "nv.session_info", nv::SessionAppInfo::descriptor()},
        {nv::AppStat::descriptor(), 1, "nv.root_stat", nv::RootAppStat::descriptor()},
        {nv::AppStat::descriptor(), 2, "nv.sf_stat", nv::SFAppStat::descriptor()},
        {nv::AppStat::descriptor(), 3, "nv.prb_stat", nv::PrbAppStat::descriptor()},
        {nv::AppStat::descriptor(), 6, "nv.nprb_appstat", nv::NPrbAppStat::descriptor()},
        {nv::AppStat::descriptor(), 206, "nv.session_stat", nv::SessionAppStat::descriptor()},
    };
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    for (const row& r : rows) {
        SCOPED_TRACE(r.extension);
        // The lookup needs the schema to be linked into the program, since the generated pool
        // knows nothing else. A wrong number gives null, which the assertion stops before `ext` is
        // used.
        const pb::FieldDescriptor* ext = pool->FindExtensionByNumber(r.container, r.number);
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->full_name(), r.extension);
        EXPECT_EQ(ext->extension_scope(), nullptr); // declared at file level
        // An optional extension holds one record per container, so a component can't report two of
        // its records in the same message.
        EXPECT_EQ(ext->label(), pb::FieldDescriptor::LABEL_OPTIONAL);
        // Comparing pointers is enough: the generated pool holds one descriptor per message type.
        EXPECT_EQ(ext->message_type(), r.record);
        // The configuration's `app` option names the number it rides at.
        if (r.record->options().HasExtension(nv::app)) {
            // Of the records listed, the four configurations carry the option; for infos and
            // statistics this step is skipped. The agreement matters to find_config_by_number,
            // which takes the container's app directly as the extension number.
            EXPECT_EQ(r.record->options().GetExtension(nv::app), r.number);
        }
    }
}

// What the session's cache does: find a component's configuration by the
// container's `app` number alone and read a field of it by name, without any
// knowledge of the configuration's message type.
struct found_config {
    // Tells "no configuration" from a configuration with nothing set. The strings can't do so,
    // because they stay empty in the first case and may be empty in the second.
    bool present = false;
    std::string full_name;
    std::string exe_path;
    std::string log_level;
};

found_config find_config_by_number(const nv::AppConfig& container)
{
    found_config out;
    // The app number doubles as the extension number, with no table in between: an app of 206
    // leads to nv.session_config. A component whose record were registered at another number would
    // not be found this way.
    const pb::FieldDescriptor* ext =
        pb::DescriptorPool::generated_pool()->FindExtensionByNumber(nv::AppConfig::descriptor(), container.app());
    // A null result means that nothing is registered at this number. The type is tested too,
    // because GetMessage below is a fatal error on an extension that isn't a message.
    if (ext == nullptr || ext->type() != pb::FieldDescriptor::TYPE_MESSAGE)
        return out;
    // Reflection treats an extension like an ordinary field once its descriptor is known. HasField
    // has to come before GetMessage, which would return a default record for an absent extension
    // and make it look like an empty configuration.
    const pb::Reflection* reflection = container.GetReflection();
    if (!reflection->HasField(container, ext))
        return out;
    // The reference points into the container. The result holds copies of the texts, so it may
    // outlive the container.
    const pb::Message& config = reflection->GetMessage(container, ext);
    out.present = true;
    out.full_name = config.GetDescriptor()->full_name();
    // A reflection object serves one message type, so the fields of the configuration need its own
    // and not the container's.
    const pb::Reflection* inner = config.GetReflection();
    // The name is resolved anew in whatever message was found. If that type has no such field, the
    // result stays empty and the lookup still counts as a success.
    const pb::FieldDescriptor* exe = config.GetDescriptor()->FindFieldByName("exe_path");
    if (exe != nullptr)
        out.exe_path = inner->GetString(config, exe);
    // What is stored is the enumerator's name, such as LOG_LEVEL_INFO, not its display text. For
    // an unset level GetEnum gives the default, so this field doesn't show whether a level was
    // configured.
    const pb::FieldDescriptor* level = config.GetDescriptor()->FindFieldByName("log_level");
    if (level != nullptr)
        out.log_level = inner->GetEnum(config, level)->name();
    return out;
}

TEST(ComponentConfigReflection, ConfigurationFoundByApplicationNumber)
{
    struct row {
        nv::Application app;
        const char* full_name;
        std::function<void(nv::AppConfig&)> fill; // uses the generated accessors
        std::string wire;                         // the same container, by hand
    };
    // The inner bytes 08 02 1A 02 2F 78 are the same in all four rows, because the four
    // configurations share log_level at 1 and exe_path at 3. Only the extension's tag and the app
    // behind it differ, which is what makes a reader without the type possible.
    const row rows[] = {
        {nv::APP_SIFTER, "nv.SFConfig",
         [](nv::AppConfig& c) {
             c.MutableExtension(nv::sf_config)->set_log_level(nv::LOG_LEVEL_INFO);
             c.MutableExtension(nv::sf_config)->set_exe_path("/x");
         },
         "12 06 08 02 1A 02 2F 78 C0 3E 02"},
        {nv::APP_PROBER, "nv.PrbConfig",
         [](nv::AppConfig& c) {
             c.MutableExtension(nv::prober_config)->set_log_level(nv::LOG_LEVEL_INFO);
             c.MutableExtension(nv::prober_config)->set_exe_path("/x");
         },
         "1A 06 08 02 1A 02 2F 78 C0 3E 03"},
        {nv::APP_LINUX_GLINT, "nv.LinuxGlintConfig",
         [](nv::AppConfig& c) {
             c.MutableExtension(nv::linux_glint_config)->set_log_level(nv::LOG_LEVEL_INFO);
             c.MutableExtension(nv::linux_glint_config)->set_exe_path("/x");
         },
         "CA 0C 06 08 02 1A 02 2F 78 C0 3E C9 01"},
        {nv::APP_LINUX_SESSION, "nv.SessionConfig",
         [](nv::AppConfig& c) {
             c.MutableExtension(nv::session_config)->set_log_level(nv::LOG_LEVEL_INFO);
             c.MutableExtension(nv::session_config)->set_exe_path("/x");
         },
         "F2 0C 06 08 02 1A 02 2F 78 C0 3E CE 01"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.full_name);
        nv::AppConfig built;
        built.set_app(r.app);
        r.fill(built);
        // Both sides pass through Hex so that a failure prints readable bytes, with the same
        // spacing whatever the row's own.
        EXPECT_EQ(Hex(built.SerializeAsString()), Hex(Bytes(r.wire)));

        nv::AppConfig parsed;
        ASSERT_TRUE(parsed.ParseFromString(Bytes(r.wire)));
        // Shows that the payload was decoded as an extension. Left among the unknown fields, it
        // would still rewrite correctly, but reflection wouldn't find it.
        EXPECT_EQ(UnknownFieldCount(parsed), 0);

        // The lookup has to give the same result for a container filled by the accessors and for
        // one read from bytes.
        for (const nv::AppConfig* container : {&built, &parsed}) {
            const found_config found = find_config_by_number(*container);
            EXPECT_TRUE(found.present);
            EXPECT_EQ(found.full_name, r.full_name);
            EXPECT_EQ(found.exe_path, "/x");
            EXPECT_EQ(found.log_level, "LOG_LEVEL_INFO");
        }

        // The same app without its extension is no configuration of that component.
        nv::AppConfig bare;
        // The number is registered, so the extension's descriptor is found, and it is the presence
        // test that says no.
        bare.set_app(r.app);
        EXPECT_FALSE(find_config_by_number(bare).present);
    }
}

TEST(ComponentConfigReflection, ConfigurationOfAnotherNumberDoesNotCount)
{
    // The Sifter's configuration in a container that claims to be the Prober's.
    nv::AppConfig mismatched;
    // The payload is at number 2 while the app says 3. The parser doesn't compare the two, so the
    // container is accepted and the Sifter's extension is present. The lookup goes by the app,
    // finds the descriptor of nv.prober_config and no such field in the container.
    ASSERT_TRUE(mismatched.ParseFromString(Bytes("12 04 1A 02 2F 78 C0 3E 03")));
    EXPECT_TRUE(mismatched.HasExtension(nv::sf_config));
    EXPECT_FALSE(find_config_by_number(mismatched).present);

    // A number that no linked schema registers stays among the unknown fields.
    nv::AppConfig unregistered;
    // The tag A2 1F is 4002, field 500 as a length-delimited value. With no schema at that number,
    // its two bytes are kept undecoded as one unknown field, and parsing still succeeds.
    ASSERT_TRUE(unregistered.ParseFromString(Bytes("A2 1F 02 08 02 C0 3E 01")));
    EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindExtensionByNumber(nv::AppConfig::descriptor(), 500), nullptr);
    EXPECT_EQ(UnknownFieldCount(unregistered), 1);
    // The unknown field is kept when the container is rewritten, but it moves behind app, although
    // 500 is less than 1000. Code that compares or hashes such a container must not expect the
    // bytes it received.
    EXPECT_EQ(Hex(unregistered.SerializeAsString()), "C0 3E 01 A2 1F 02 08 02");
}

} // namespace
