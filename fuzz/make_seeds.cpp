// Writes the seed corpus of every fuzz target: valid inputs as the tests
// send them, one file each. Run from the fuzz build when a target or a
// message changes:  make_seeds <source>/fuzz/corpus
//
// The corpus is committed; the fuzzer only ever works on a copy of it.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/unknown_field_set.h>

#include "hubd_admin_ipc.pb.h"
#include "hubd_linux_glint_ipc.pb.h"
#include "hubd_prb_ipc.pb.h"
#include "hubd_public_ipc.pb.h"
#include "hubd_session_ipc.pb.h"
#include "hubd_sf_ipc.pb.h"
#include "linux_glint_appinfo.pb.h"
#include "log.pb.h"
#include "prb_client_ipc.pb.h"
#include "nprb_appstat.pb.h"
#include "prb_appstat.pb.h"
#include "root_appinfo.pb.h"
#include "root_appstat.pb.h"
#include "scan_report.pb.h"
#include "session_appinfo.pb.h"
#include "sf_appinfo.pb.h"
#include "sf_appstat.pb.h"
#include "sf_config.pb.h"
#include "sn_fork_ipc.pb.h"
#include "sn_state.pb.h"

namespace {

boost::filesystem::path root;

void seed(const std::string& target, const std::string& name, const std::string& bytes)
{
    const auto dir = root / target;
    boost::filesystem::create_directories(dir);
    std::ofstream((dir / name).string(), std::ios::binary) << bytes;
}

std::string frame(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + body;
}

template <class Message> std::string framed(const Message& message)
{
    return frame(message.SerializePartialAsString());
}

nv::SessionConfig session_config()
{
    nv::SessionConfig config;
    config.set_log_level(nv::LOG_LEVEL_DEBUG);
    config.mutable_actual_log()->set_type(nv::Log::STDERR);
    config.set_public_socket_path("/var/run/.nivra.public");
    config.set_state_path("/var/lib/nivra/session.state");
    return config;
}

void hubd_connector()
{
    nv::Hubd2SessionMessage config;
    config.set_tag(nv::Hubd2SessionMessage::GET_CONFIG_RESPONSE);
    config.set_config_revision(7);
    *config.mutable_config() = session_config();
    nv::Hubd2SessionMessage open;
    open.set_tag(nv::Hubd2SessionMessage::OPEN_SESSION_REQUEST);
    open.set_pid(41);
    nv::Hubd2SessionMessage close = open;
    close.set_tag(nv::Hubd2SessionMessage::CLOSE_SESSION_REQUEST);
    nv::Hubd2SessionMessage cleanup;
    cleanup.set_tag(nv::Hubd2SessionMessage::CLEANUP_SESSIONS_REQUEST);

    const std::string target = "hubd_connector_fuzz";
    seed(target, "config", framed(config));
    seed(target, "open", framed(open));
    seed(target, "close", framed(close));
    seed(target, "cleanup", framed(cleanup));
    seed(target, "session", framed(config) + framed(open) + framed(cleanup) + framed(close));
}

void fork_connector()
{
    sn::ForkMessage threat;
    nv::FileThreat* found = threat.mutable_threat();
    found->set_detection_time(1700000000);
    found->set_uid(1000);
    found->set_owner("user");
    found->set_sha256(std::string(32, '\x5a'));
    sn::ForkMessage appinfo;
    nv::AppInfo* info = appinfo.mutable_appinfo()->add_appinfo();
    info->set_app(nv::APP_SIFTER);
    info->set_pid(4242);
    info->set_config_revision(3);
    sn::ForkMessage empty_list;
    empty_list.mutable_appinfo();
    // Front ends of strangers among the records, named by their places;
    // and places no session sends: past the list, repeated, descending.
    sn::ForkMessage strangers = appinfo;
    for (int32_t pid : {5001, 5002, 5003}) {
        nv::AppInfo* tool = strangers.mutable_appinfo()->add_appinfo();
        tool->set_app(nv::APP_CONSOLE_TOOL);
        tool->set_pid(pid);
        tool->set_config_revision(1);
    }
    strangers.mutable_appinfo()->add_stranger(1);
    strangers.mutable_appinfo()->add_stranger(3);
    sn::ForkMessage bad_places = strangers;
    bad_places.mutable_appinfo()->clear_stranger();
    for (uint32_t place : {3u, 1u, 1u, 4u, 0xffffffffu})
        bad_places.mutable_appinfo()->add_stranger(place);

    const std::string target = "fork_connector_fuzz";
    seed(target, "threat", framed(threat));
    seed(target, "appinfo", framed(appinfo));
    seed(target, "empty_list", framed(empty_list));
    seed(target, "both", framed(appinfo) + framed(threat));
    seed(target, "strangers", framed(strangers) + framed(threat) + framed(bad_places));
}

void master_connector()
{
    sn::MasterMessage config;
    *config.mutable_config() = session_config();
    sn::MasterMessage bare;
    bare.mutable_config();

    const std::string target = "master_connector_fuzz";
    seed(target, "config", framed(config));
    seed(target, "configs", framed(config) + framed(bare) + framed(config));
}

void link_framing()
{
    const std::string target = "link_framing_fuzz";
    // Limit byte (high bit: the links' own limit), chunk byte, stream.
    seed(target, "frames", std::string("\x80\x03", 2) + frame("hello") + frame("world"));
    seed(target, "small_limit", std::string("\x07\x01", 2) + frame("12345678") + frame("1234567"));
    seed(target, "one_byte_chunks", std::string("\x80\x00", 2) + frame(std::string(300, 'x')));
    // Many small frames in large chunks: more than one turn's worth at once,
    // from a peer that is trusted and from one that is not (top bit).
    std::string flood;
    for (int i = 0; i < 200; ++i)
        flood += frame("f" + std::to_string(i));
    seed(target, "flood", std::string("\x80\x7f", 2) + flood);
    seed(target, "flood_untrusted", std::string("\x80\xff", 2) + flood);
    // Frames that fill a turn's bytes before its count.
    std::string large;
    for (int i = 0; i < 4; ++i)
        large += frame(std::string(40000, static_cast<char>('a' + i)));
    seed(target, "large_frames", std::string("\x80\x7f", 2) + large);
    // Frames whose first byte has the link send: every kind, key and size,
    // under the links' own limit and under one that refuses the large.
    std::string sends;
    for (int i = 0; i < 256; ++i)
        sends += frame(std::string(1, static_cast<char>(i)) + "s");
    seed(target, "sends", std::string("\x80\x7f", 2) + sends);
    seed(target, "sends_small_limit", std::string("\x40\x7f", 2) + sends);
    // In one chunk, so that states wait behind the first write: states of
    // two keys, a newer one of each, an event that passes them, one that
    // supersedes a key, then an answer that the state left must precede.
    std::string waiting;
    for (const uint8_t how : {0x06, 0x0e, 0x07, 0x04, 0x0f, 0x0d, 0x02, 0x16, 0x44, 0x03, 0x17, 0x4d, 0x42})
        waiting += frame(std::string(1, static_cast<char>(how)) + "w");
    seed(target, "states_waiting", std::string("\x80\x7f", 2) + waiting);
    // A link that holds its reading while large answers wait unwritten, fed
    // requests for them in one chunk: the rest wait until the peer reads.
    std::string asking;
    for (int i = 0; i < 12; ++i)
        asking += frame(std::string(1, static_cast<char>(i % 2 ? 0x22 : 0x2c)) + "h");
    seed(target, "held_reading", std::string("\x81\x7f", 2) + asking);
}

void state_file()
{
    sn::State state;
    auto* one = state.add_process_id();
    one->set_pid(1234);
    one->set_starttime(987654);
    auto* two = state.add_process_id();
    two->set_pid(5678);
    two->set_starttime(123);

    const std::string target = "state_file_fuzz";
    seed(target, "two_entries", state.SerializeAsString());
    state.mutable_process_id()->RemoveLast();
    seed(target, "one_entry", state.SerializeAsString());
    seed(target, "empty", "");
}

void log_option()
{
    const std::string target = "log_option_fuzz";
    // First byte: 0 parses the newline-separated values, 1 prints a record.
    seed(target, "syslog", std::string(1, '\0') + "SYSLOG:local3");
    seed(target, "syslog_alone", std::string(1, '\0') + "syslog");
    seed(target, "stderr", std::string(1, '\0') + "Stderr:ShowTimestamp");
    seed(target, "auto", std::string(1, '\0') + "auto");
    seed(target, "file", std::string(1, '\0') + "/var/log/nivra-session.log");
    seed(target, "two_values", std::string(1, '\0') + "Stderr\n/tmp/log");
    nv::Log log;
    log.set_type(nv::Log::SYSLOG);
    log.set_facility(nv::Log::LOCAL0);
    log.set_ident("nivra");
    seed(target, "print_syslog", "\x01" + log.SerializeAsString());
    log.Clear();
    log.set_type(nv::Log::FILE);
    log.set_path("/var/log/session.log");
    seed(target, "print_file", "\x01" + log.SerializeAsString());
}

void command_line()
{
    const std::string target = "command_line_fuzz";
    // Arguments separated by NUL bytes.
    seed(target, "help", "--help");
    seed(target, "short_together", "-hv");
    seed(target, "abbreviated", "--ver");
    seed(target, "capitals", std::string("--HELP\0--Version", 16));
    seed(target, "dump", "--dump-app-info");
    seed(target, "unknown", "--bogus");
    seed(target, "positional", "run");
}

void pam_answer()
{
    nv::Hubd2AdminMessage answer;
    answer.set_tag(nv::Hubd2AdminMessage::OPEN_SESSION_RESPONSE);
    const std::string target = "pam_answer_fuzz";
    seed(target, "no_put_env", answer.SerializeAsString());
    answer.set_put_env(true);
    seed(target, "put_env", answer.SerializeAsString());
    answer.set_put_env(false);
    answer.mutable_error()->set_code(nv::EC_NO_SUCH_ENTRY);
    answer.mutable_error()->set_what("open: No such file or directory: \"/proc/1/ns/mnt\"");
    seed(target, "error", answer.SerializeAsString());
}

// --- Public link: notifications and replies as HubD sends them ---

using public_t = nv::Hubd2PublicMessage;

public_t hubd_says(public_t::MessageTag tag)
{
    public_t message;
    message.set_tag(tag);
    return message;
}

public_t config_notification(nv::Application app, uint32_t revision, bool with_extension)
{
    public_t message = hubd_says(public_t::CONFIG_NOTIFICATION);
    message.set_config_revision(revision);
    nv::AppConfig* config = message.mutable_config();
    config->set_app(app);
    if (with_extension && app == nv::APP_SIFTER)
        config->MutableExtension(nv::sf_config)->set_exe_path("/opt/nivra/bin/sifter");
    return message;
}

public_t lexmap_notification()
{
    public_t message = hubd_says(public_t::LEXMAP_NOTIFICATION);
    nv::LexOption* option = message.mutable_active_map()->add_option();
    option->set_key("ScanArchives");
    option->mutable_value()->add_item("yes");
    message.mutable_hardcoded_map();
    message.mutable_master_map();
    return message;
}

nv::AppInfo app_info(nv::Application app, int pid)
{
    nv::AppInfo info;
    info.set_app(app);
    info.set_pid(pid);
    return info;
}

public_t appinfo_notification()
{
    public_t message = hubd_says(public_t::APPINFO_NOTIFICATION);
    nv::AppInfo* hub = message.add_appinfo();
    *hub = app_info(nv::APP_HUBD, 1);
    hub->MutableExtension(nv::root_info)->set_config_mode(nv::CONFIG_MODE_SPECIFIED);
    *message.add_appinfo() = app_info(nv::APP_REFRESHER, 20);
    *message.add_appinfo() = app_info(nv::APP_LINUX_FACE, 30);
    *message.add_appinfo() = app_info(nv::APP_PROBER, 40);
    *message.add_appinfo() = app_info(nv::APP_REFRESHER, 21);
    return message;
}

public_t incidents_notification()
{
    public_t message = hubd_says(public_t::INCIDENTS_NOTIFICATION);
    nv::NetIncident* incident = message.add_incident();
    incident->set_origin(nv::APP_NET_PROBER);
    incident->set_origin_pid(60);
    return message;
}

void fill(nv::LoadAverage* load)
{
    load->set_av_1min(1.5);
    load->set_av_5min(1.0);
    load->set_av_15min(0.5);
}

public_t stat_notification()
{
    public_t message = hubd_says(public_t::STAT_NOTIFICATION);
    nv::AppStat* hub = message.add_stat();
    hub->set_app(nv::APP_HUBD);
    hub->set_pid(1);
    for (const auto origin : {nv::APP_SIFTER, nv::APP_NET_PROBER, nv::APP_PROBER, nv::APP_LINUX_VXR}) {
        nv::ScanLoadAverage* load = hub->MutableExtension(nv::root_stat)->add_scan_load_average();
        load->set_origin(origin);
        fill(load->mutable_files_scanned());
        fill(load->mutable_bytes_scanned());
        fill(load->mutable_cache_hit_files());
        fill(load->mutable_errors());
    }
    nv::AppStat* network = message.add_stat();
    network->set_app(nv::APP_NET_PROBER);
    network->set_pid(60);
    nv::NPrbClientStat* client = network->MutableExtension(nv::nprb_appstat)->add_client();
    client->set_origin(nv::APP_LINUX_FACE);
    client->set_origin_pid(30);
    nv::NPrbScanStat* scan = client->mutable_scan();
    scan->set_scanned_files(1);
    scan->set_scanned_bytes(2);
    scan->set_bytes_received(3);
    scan->set_bytes_sent(4);
    nv::AppStat* own = message.add_stat();
    own->set_app(nv::APP_SIFTER);
    own->set_pid(50);
    return message;
}

public_t update_notification()
{
    public_t message = hubd_says(public_t::UPDATE_NOTIFICATION);
    message.mutable_update_info()->set_use_global_system(true);
    message.mutable_update_info()->set_next_update_time(1700003600);
    return message;
}

nv::Error error_of(nv::ErrorCode code)
{
    nv::Error error;
    error.set_code(code);
    return error;
}

// One reply of every relayed kind, each with what its kind requires.
std::vector<public_t> replies()
{
    std::vector<public_t> all;
    public_t cxagent = hubd_says(public_t::GET_CXAGENT_RESPONSE);
    cxagent.set_socket_path("/var/run/nivra/.cxagent");
    all.push_back(cxagent);
    public_t certificate = hubd_says(public_t::GET_CERTIFICATE_RESPONSE);
    *certificate.mutable_error() = error_of(nv::EC_NOT_READY);
    all.push_back(certificate);
    public_t hash = hubd_says(public_t::GET_SYSTEM_HASH_RESPONSE);
    hash.set_system_hash("5f1e");
    all.push_back(hash);
    public_t set_config = hubd_says(public_t::SET_CONFIG_RESPONSE);
    set_config.set_app(nv::APP_SIFTER);
    all.push_back(set_config);
    for (const auto tag :
         {public_t::START_GLINT_RESPONSE, public_t::STOP_GLINT_RESPONSE, public_t::START_SLUICE_RESPONSE,
          public_t::STOP_SLUICE_RESPONSE, public_t::STOP_UPDATE_RESPONSE, public_t::REVOKE_TOKEN_RESPONSE,
          public_t::CONNECT_TO_CX_RESPONSE, public_t::DISCONNECT_FROM_CX_RESPONSE})
        all.push_back(hubd_says(tag));
    public_t lexmap = hubd_says(public_t::SET_LEXMAP_RESPONSE);
    nv::SetOptionResultItem* item = lexmap.mutable_setres()->add_item();
    item->set_option("ScanArchives");
    item->set_result(nv::EC_OK);
    all.push_back(lexmap);
    public_t update = hubd_says(public_t::START_UPDATE_RESPONSE);
    update.set_attempt_id(12);
    all.push_back(update);
    public_t token = hubd_says(public_t::CHECK_TOKEN_RESPONSE);
    token.set_token("t19");
    token.mutable_token_passport()->set_app(nv::APP_LINUX_FACE);
    token.mutable_token_passport()->set_pid(30);
    all.push_back(token);
    public_t auth = hubd_says(public_t::AUTH_RESPONSE);
    auth.set_token("fresh");
    all.push_back(auth);
    return all;
}

void public_connector()
{
    const std::string target_name = "public_connector_fuzz";
    // The first byte's low five bits pick a kind that gets as many callers
    // as may wait (the target's kind number), a connection request larger
    // than the ones in turn may hold (16), or neither (31); its top three
    // who fills it: root (0), a stranger (1), a component (2), the login's
    // user (3) or strangers of three uids (4).
    auto seed = [&target_name](const std::string& name, const std::string& stream, uint8_t crowd = 31) {
        ::seed(target_name, name, std::string(1, static_cast<char>(crowd)) + stream);
    };
    const public_t notifications[] = {config_notification(nv::APP_SIFTER, 3, true),
                                      lexmap_notification(),
                                      appinfo_notification(),
                                      incidents_notification(),
                                      stat_notification(),
                                      update_notification()};
    std::string all_notifications;
    for (const auto& message : notifications)
        all_notifications += framed(message);
    seed("notifications", all_notifications);
    seed("empty_appinfo", framed(hubd_says(public_t::APPINFO_NOTIFICATION)));
    std::string once;
    for (const auto& reply : replies())
        once += framed(reply);
    seed("replies", once);
    // Twice and once more: the callers that asked again, the ones in turn.
    seed("replies_thrice", once + once + once);
    seed("session", all_notifications + once + all_notifications + once);
    // A shared kind (0), a queued one (4) and one in turn (15) full, and a
    // connection request past the bytes in turn.
    seed("full_shared", once + once, 0);
    seed("full_queued", once + once, 4);
    seed("full_in_turn", once + once, 15);
    seed("large_in_turn", once, 16);
    seed("full_queued_stranger", once + once, 4 | 1 << 5);
    seed("full_shared_component", once + once, 0 | 2 << 5);
    seed("full_in_turn_user", once + once, 15 | 3 << 5);
    // Replies enough for every caller, so that the strangers' requests that
    // wait in the session leave in turn: behind the trusted in every kind,
    // and with a queued (11) and an in-turn kind (15) full of strangers.
    // Those of callers that have gone meanwhile are dropped, or go with
    // their answers dropped, as their kinds have it.
    std::string many;
    for (int i = 0; i < 10; ++i)
        many += once;
    seed("strangers_waiting", many);
    seed("strangers_queued", many, 11 | 4 << 5);
    seed("strangers_in_turn", many, 15 | 4 << 5);
}

void store()
{
    const std::string target = "store_fuzz";
    seed(target, "configs",
         framed(config_notification(nv::APP_SIFTER, 3, true)) + framed(config_notification(nv::APP_PROBER, 4, false)) +
             framed(config_notification(nv::APP_CXAGENT, 5, false)) +
             framed(config_notification(nv::APP_SIFTER, 6, true)));
    seed(target, "lexmaps", framed(lexmap_notification()));
    seed(target, "appinfo", framed(appinfo_notification()));
    seed(target, "stat", framed(stat_notification()));
    seed(target, "incidents", framed(incidents_notification()));
    seed(target, "update", framed(update_notification()) + framed(update_notification()));
}

// --- Component ties: the component's side, after the byte that says when
// the owner goes (0: never) ---

template <class Message> Message component_says(typename Message::MessageTag tag)
{
    Message message;
    message.set_tag(tag);
    return message;
}

void sf_tie()
{
    using sf_t = nv::SF2HubdMessage;
    const auto config = component_says<sf_t>(sf_t::GET_CONFIG_REQUEST);
    auto info = component_says<sf_t>(sf_t::MY_INFO_NOTIFICATION);
    info.set_config_revision(3);
    info.mutable_info()->set_core_engine_version("7.1");
    auto stat = component_says<sf_t>(sf_t::MY_STAT_NOTIFICATION);
    nv::SFClientStat* clients = stat.mutable_stat()->mutable_nclients();
    clients->set_base(1);
    clients->set_in(2);
    clients->set_out(3);

    const std::string target = "sf_tie_fuzz";
    const std::string stays(1, '\0');
    seed(target, "config", stays + framed(config));
    seed(target, "info", stays + framed(info));
    seed(target, "stat", stays + framed(stat));
    seed(target, "run", stays + framed(config) + framed(info) + framed(stat) + framed(stat));
    seed(target, "owner_goes", "\x02" + framed(config) + framed(info) + framed(stat));
}

void prb_tie()
{
    using prb_t = nv::Prb2HubdMessage;
    const auto config = component_says<prb_t>(prb_t::GET_CONFIG_REQUEST);
    auto info = component_says<prb_t>(prb_t::MY_INFO_NOTIFICATION);
    info.set_config_revision(4);
    info.mutable_info();
    auto stat = component_says<prb_t>(prb_t::MY_STAT_NOTIFICATION);
    nv::PrbClientStat* clients = stat.mutable_stat()->mutable_clients();
    clients->set_base(1);
    clients->set_in(2);
    clients->set_out(3);
    auto socket = component_says<prb_t>(prb_t::CREATE_SOCKET_RESPONSE);
    socket.set_uid(1000);
    socket.set_client_socket("/tmp/nvr-1/run/prb-1000");
    auto refused = component_says<prb_t>(prb_t::CREATE_SOCKET_RESPONSE);
    refused.set_uid(1001);
    *refused.mutable_error() = error_of(nv::EC_PERMISSION_DENIED);
    const auto sf = component_says<prb_t>(prb_t::GET_SF_REQUEST);
    auto other = component_says<prb_t>(prb_t::GET_SF_REQUEST);
    other.set_app(nv::APP_NET_PROBER);
    auto token = component_says<prb_t>(prb_t::CHECK_TOKEN_REQUEST);
    token.set_token("t19");

    const std::string target = "prb_tie_fuzz";
    const std::string stays(1, '\0');
    seed(target, "config", stays + framed(config));
    seed(target, "sockets", stays + framed(socket) + framed(refused));
    seed(target, "requests", stays + framed(sf) + framed(other) + framed(token));
    seed(target, "run",
         stays + framed(config) + framed(info) + framed(socket) + framed(stat) + framed(sf) + framed(token) +
             framed(refused));
    seed(target, "owner_goes", "\x03" + framed(config) + framed(info) + framed(sf) + framed(token));
    // Sifter requests that wait, past the Prober's bound, then a token check.
    std::string flood = stays;
    for (int i = 0; i < 130; ++i)
        flood += framed(sf);
    seed(target, "flood", flood + framed(token));
}

void glint_tie()
{
    using glint_t = nv::LinuxGlint2HubdMessage;
    const auto config = component_says<glint_t>(glint_t::GET_CONFIG_REQUEST);
    auto info = component_says<glint_t>(glint_t::MY_INFO_NOTIFICATION);
    info.set_config_revision(5);
    info.mutable_info()->set_state(nv::LGS_FANOTIFY);
    auto prb = component_says<glint_t>(glint_t::GET_PRB_REQUEST);
    prb.set_uid(1000);
    auto odd = prb;
    odd.set_uid(1001);

    const std::string target = "glint_tie_fuzz";
    const std::string stays(1, '\0');
    seed(target, "config", stays + framed(config));
    seed(target, "prb", stays + framed(prb) + framed(odd));
    seed(target, "run", stays + framed(config) + framed(info) + framed(prb) + framed(odd) + framed(info));
    seed(target, "owner_goes", "\x02" + framed(config) + framed(prb) + framed(info));
    // Requests that wait, past LinuxGlint's bound, then one answered at once.
    auto waits = prb;
    waits.set_uid(1002);
    std::string flood = stays;
    for (int i = 0; i < 130; ++i)
        flood += framed(waits);
    seed(target, "flood", flood + framed(prb));
}

// --- Prober client link: a byte for each delegate (2: there and stays;
// 3 + 4n: goes after n calls; 1: gone before it is set; 0: never set),
// then what the Prober sends ---

using prober_says_t = prc::ServerMessage;

prober_says_t prober_says(prober_says_t::ServerMessageTag tag)
{
    prober_says_t message;
    message.set_tag(tag);
    return message;
}

nv::QEntry qentry(const std::string& id)
{
    nv::QEntry entry;
    entry.set_entry_id(id);
    entry.set_restore_path("home/alice/eicar.com");
    entry.set_creation_time(1700000100);
    entry.mutable_report()->set_object("/home/alice/eicar.com");
    nv::FileStat* stat = entry.mutable_stat();
    stat->set_dev(2049);
    stat->set_ino(131);
    stat->set_size(68);
    stat->set_uid(1000);
    stat->set_gid(1000);
    stat->set_mode(0100644);
    stat->set_mtime(1700000000);
    stat->set_ctime(1700000000);
    entry.set_detection_time(1700000050);
    entry.set_origin(nv::APP_PROBER);
    return entry;
}

void prb_connector()
{
    auto subscribed = prober_says(prober_says_t::THREATS_SUBSCRIBED);
    subscribed.set_dbpath("/var/lib/nivra/prober/threats.db");
    subscribed.set_history_id(41);
    auto notification = prober_says(prober_says_t::THREATS_NOTIFICATION);
    notification.set_history_id(42);
    const auto alarm = prober_says(prober_says_t::THREATS_ALARM);
    auto alarm_with_error = alarm;
    *alarm_with_error.mutable_error() = error_of(nv::EC_NOT_READY);
    const auto registered = prober_says(prober_says_t::REGISTER_HANDLERS_RESPONSE);
    auto quarantine = prober_says(prober_says_t::HANDLE_QUARANTINE_REQUEST);
    quarantine.set_serial(2);
    *quarantine.mutable_qentry() = qentry("e2");
    auto refused = quarantine;
    refused.set_serial(3);
    auto discovery = prober_says(prober_says_t::HANDLE_DISCOVERY_REQUEST);
    discovery.set_serial(4);
    discovery.add_site("/home/alice");
    discovery.add_site("/media/usb");
    discovery.add_qpath("/home/alice/.nivra.quarantine");
    auto update = prober_says(prober_says_t::HANDLE_UPDATE_QENTRY_REQUEST);
    update.set_serial(6);
    *update.mutable_qentry() = qentry("e2");
    update.mutable_qentry()->set_quarantine_dir("/home/alice/.nivra.quarantine");

    const std::string target = "prb_connector_fuzz";
    const std::string both("\x02\x02", 2);
    seed(target, "threats",
         both + framed(subscribed) + framed(notification) + framed(alarm) + framed(alarm_with_error) +
             framed(notification));
    seed(target, "handlers",
         both + framed(registered) + framed(quarantine) + framed(refused) + framed(discovery) + framed(update));
    const std::string run = framed(subscribed) + framed(registered) + framed(notification) + framed(quarantine) +
                            framed(discovery) + framed(notification) + framed(update) + framed(alarm);
    seed(target, "run", both + run);
    seed(target, "none_set", std::string("\x00\x00", 2) + run);
    seed(target, "both_gone", std::string("\x01\x01", 2) + run);
    // The threats delegate goes after two calls, the handlers one after one.
    seed(target, "going", std::string("\x0b\x07", 2) + run);
}

// --- User sockets: scripts of steps (see public_connection_fuzz.cpp) ---

// A script of steps, written as the targets read it.
class script_t {
public:
    script_t() = default;
    explicit script_t(uint8_t flags) { byte(flags); }

    std::string bytes;

    script_t& byte(uint8_t value)
    {
        bytes.push_back(static_cast<char>(value));
        return *this;
    }
    script_t& raw(const std::string& value)
    {
        bytes += value;
        return *this;
    }
    // Op 0: a whole frame.
    template <class Message> script_t& client(const Message& message)
    {
        const std::string body = message.SerializePartialAsString();
        const auto length = static_cast<uint16_t>(body.size());
        byte(0).byte(static_cast<uint8_t>(length & 0xff)).byte(static_cast<uint8_t>(length >> 8));
        return raw(body);
    }
    // Op 1: raw bytes.
    script_t& client_bytes(const std::string& value)
    {
        return byte(1).byte(static_cast<uint8_t>(value.size())).raw(value);
    }
};

// An application's place in the enumeration, as the scripts name it.
uint8_t app_index(nv::Application app)
{
    return static_cast<uint8_t>(nv::Application_descriptor()->FindValueByNumber(app)->index());
}
uint8_t code_index(nv::ErrorCode code)
{
    return static_cast<uint8_t>(nv::ErrorCode_descriptor()->FindValueByNumber(code)->index());
}

// HubD's pushes, op 2 and a kind: a configuration (with its extension),
// the maps, application information, incidents, statistics, an update.
void push_config(script_t& s, nv::Application app, uint8_t revision)
{
    s.byte(2).byte(0).byte(app_index(app)).byte(1).byte(revision);
}
void push_lexmaps(script_t& s, uint8_t key) { s.byte(2).byte(1).byte(key).byte(key).byte(key); }
void push_appinfo(script_t& s)
{
    s.byte(2).byte(2).byte(3);
    s.byte(app_index(nv::APP_HUBD)).byte(1);
    s.byte(app_index(nv::APP_REFRESHER)).byte(20);
    s.byte(app_index(nv::APP_LINUX_FACE)).byte(30);
}
void push_incidents(script_t& s) { s.byte(2).byte(3).byte(1).byte(app_index(nv::APP_NET_PROBER)).byte(60); }
void push_stat(script_t& s)
{
    s.byte(2).byte(4).byte(2).byte(app_index(nv::APP_HUBD)).byte(1).byte(app_index(nv::APP_SIFTER)).byte(50);
}
void push_update(script_t& s, uint8_t time) { s.byte(2).byte(5).byte(time); }
// Op 3 and op 4: HubD or the monitor answers its oldest waiting request,
// well or with `code`.
void hubd_answers(script_t& s, std::optional<nv::ErrorCode> code = std::nullopt)
{
    s.byte(3).byte(0).byte(code ? static_cast<uint8_t>(1 | code_index(*code) << 1) : 0);
}
void monitor_answers(script_t& s, std::optional<nv::ErrorCode> code = std::nullopt)
{
    s.byte(4).byte(0).byte(code ? static_cast<uint8_t>(1 | code_index(*code) << 1) : 0);
}
void client_closes(script_t& s) { s.byte(5); }
// Op 6: the client registers itself; `pid` 0 as the session sees it, 1 as
// it knows itself; `unknown` where an unknown field goes (0: nowhere).
void registers(script_t& s, uint8_t pid, uint8_t unknown) { s.byte(6).byte(0).byte(pid).byte(1).byte(unknown); }
// Op 7: `count` copies of the target's request number `which` in one write
// (0: GET_CXAGENT, 2: GET_SYSTEM_HASH, 4: START_GLINT, 15: AUTH, 16:
// GET_SF, 18: a registration, each with a pid of its own), the client
// closing right after when `departing`, registrations with a long path when
// `large`.
void burst(script_t& s, uint8_t count, uint8_t which, bool departing = false, bool large = false)
{
    s.byte(7).byte(count).byte(which).byte(static_cast<uint8_t>((departing ? 1 : 0) | (large ? 2 : 0)));
}

using public_request_t = nv::Public2HubdMessage;

public_request_t asks(public_request_t::MessageTag tag)
{
    public_request_t message;
    message.set_tag(tag);
    return message;
}

public_request_t asks_for(public_request_t::MessageTag tag, nv::Application app)
{
    public_request_t message = asks(tag);
    message.set_app(app);
    return message;
}

public_request_t with_token(public_request_t message, const std::string& token)
{
    message.set_token(token);
    return message;
}

public_request_t lexmap_flags(public_request_t::MessageTag tag, bool active, bool hardcoded, bool master)
{
    public_request_t message = asks(tag);
    message.set_active(active);
    message.set_hardcoded(hardcoded);
    message.set_master(master);
    return message;
}

public_request_t my_appinfo(nv::Application app, int32_t pid, uint32_t revision)
{
    public_request_t message = asks(public_request_t::MY_APPINFO_NOTIFICATION);
    nv::AppInfo* info = message.mutable_appinfo();
    info->set_app(app);
    info->set_pid(pid);
    info->set_config_revision(revision);
    return message;
}

// One request of every kind the session relays to HubD.
std::vector<public_request_t> relayed_requests()
{
    std::vector<public_request_t> all;
    all.push_back(asks(public_request_t::GET_CXAGENT_REQUEST));
    all.push_back(asks(public_request_t::GET_CERTIFICATE_REQUEST));
    all.push_back(asks(public_request_t::GET_SYSTEM_HASH_REQUEST));
    public_request_t set_config = with_token(asks(public_request_t::SET_CONFIG_REQUEST), "t1");
    set_config.mutable_config()->set_app(nv::APP_SIFTER);
    all.push_back(set_config);
    all.push_back(asks(public_request_t::START_GLINT_REQUEST));
    all.push_back(with_token(asks(public_request_t::STOP_GLINT_REQUEST), "t2"));
    all.push_back(asks(public_request_t::START_SLUICE_REQUEST));
    all.push_back(asks(public_request_t::STOP_SLUICE_REQUEST));
    public_request_t set_lexmap = asks(public_request_t::SET_LEXMAP_REQUEST);
    nv::LexOption* option = set_lexmap.mutable_lexmap()->add_option();
    option->set_key("ScanArchives");
    option->mutable_value()->add_item("no");
    all.push_back(set_lexmap);
    public_request_t start_update = asks_for(public_request_t::START_UPDATE_REQUEST, nv::APP_CONSOLE_TOOL);
    start_update.set_from("mirror");
    all.push_back(start_update);
    all.push_back(asks(public_request_t::STOP_UPDATE_REQUEST));
    all.push_back(with_token(asks(public_request_t::CHECK_TOKEN_REQUEST), "t3"));
    all.push_back(with_token(asks(public_request_t::REVOKE_TOKEN_REQUEST), ""));
    public_request_t connect = with_token(asks(public_request_t::CONNECT_TO_CX_REQUEST), "t4");
    connect.mutable_cx_data()->set_server("cx.example");
    all.push_back(connect);
    all.push_back(asks(public_request_t::DISCONNECT_FROM_CX_REQUEST));
    public_request_t auth = asks(public_request_t::AUTH_REQUEST);
    nv::AuthOptions* options = auth.mutable_auth();
    options->set_origin(nv::APP_LINUX_FACE);
    options->set_pid(30);
    options->set_user("alice");
    options->set_password("secret");
    all.push_back(auth);
    return all;
}

// --- Hubs: steps of an op byte, application, pid and the op's values ---

void hubs()
{
    const std::string target = "hubs_fuzz";
    const uint8_t tool = app_index(nv::APP_CONSOLE_TOOL);
    const uint8_t face = app_index(nv::APP_LINUX_FACE);
    const uint8_t sifter = app_index(nv::APP_SIFTER);
    auto record = [](std::string& s, uint8_t app, uint8_t pid, uint8_t size, uint8_t revision = 1) {
        s += std::string{0, static_cast<char>(app), static_cast<char>(pid), static_cast<char>(size),
                         static_cast<char>(revision)};
    };
    // A component's record at and past its limit, a front end's too.
    std::string records;
    record(records, sifter, 1, 249);
    record(records, sifter, 2, 250);
    record(records, face, 3, 15);
    record(records, face, 4, 16);
    record(records, face, 3, 15, 2);
    seed(target, "record_limits", records);
    // Front ends until their room is full, then one replaced and one gone.
    std::string frontends;
    for (uint8_t pid = 1; pid <= 17; ++pid)
        record(frontends, pid % 2 ? tool : face, pid, 15);
    record(frontends, face, 2, 1);
    record(frontends, tool, 17, 15);
    frontends += std::string{4, static_cast<char>(tool), 1};
    record(frontends, tool, 17, 15);
    seed(target, "frontend_room", frontends);
    // The session's stamps over a component's and a front end's records.
    std::string stamps;
    record(stamps, sifter, 5, 2);
    stamps += std::string{1, static_cast<char>(sifter), 5, 2, static_cast<char>(sifter), 5};
    stamps += std::string{3, static_cast<char>(sifter), 5, 3, 2, static_cast<char>(sifter), 5};
    record(stamps, face, 6, 2);
    stamps += std::string{1, static_cast<char>(face), 6, 4, static_cast<char>(face), 6};
    seed(target, "stamps", stamps);
    // Statistics at and past their limit.
    seed(target, "stat_limit", std::string{5, static_cast<char>(sifter), 1, 124, 5, static_cast<char>(sifter), 1, 125});
}

void public_connection()
{
    const std::string target = "public_connection_fuzz";
    using r = public_request_t;

    script_t cached(0);
    push_config(cached, nv::APP_SIFTER, 3);
    push_lexmaps(cached, 1);
    push_appinfo(cached);
    push_update(cached, 7);
    cached.client(asks_for(r::GET_CONFIG_REQUEST, nv::APP_SIFTER))
        .client(asks_for(r::GET_CONFIG_REQUEST, nv::APP_CONSOLE_TOOL))
        .client(lexmap_flags(r::GET_LEXMAP_REQUEST, true, false, true))
        .client(asks_for(r::SUBSCRIBE_TO_CONFIG, nv::APP_SIFTER))
        .client(lexmap_flags(r::SUBSCRIBE_TO_LEXMAP, false, false, true))
        .client(asks(r::SUBSCRIBE_TO_APPINFO))
        .client(asks(r::SUBSCRIBE_TO_UPDATE))
        .client(asks(r::SUBSCRIBE_TO_INCIDENTS))
        .client(asks(r::SUBSCRIBE_TO_STAT));
    push_config(cached, nv::APP_SIFTER, 4);
    push_config(cached, nv::APP_PROBER, 5);
    push_lexmaps(cached, 2);
    push_appinfo(cached);
    push_incidents(cached);
    push_stat(cached);
    push_update(cached, 8);
    client_closes(cached);
    seed(target, "cached", cached.bytes);

    // Answers and states in one write: each answer goes behind the record
    // registered before it, each SUBSCRIBE_* has an answer of its own; then
    // a change of a configuration and an exit HubD reports.
    script_t order(0);
    push_config(order, nv::APP_SIFTER, 3);
    push_lexmaps(order, 1);
    push_update(order, 7);
    order.client(asks(r::SUBSCRIBE_TO_APPINFO));
    order.client_bytes(
        framed(my_appinfo(nv::APP_LINUX_FACE, 1234, 1)) + framed(asks_for(r::GET_CONFIG_REQUEST, nv::APP_SIFTER)) +
        framed(my_appinfo(nv::APP_LINUX_FACE, 1234, 2)) + framed(asks_for(r::SUBSCRIBE_TO_CONFIG, nv::APP_SIFTER)) +
        framed(asks_for(r::SUBSCRIBE_TO_CONFIG, nv::APP_SIFTER)) +
        framed(lexmap_flags(r::SUBSCRIBE_TO_LEXMAP, true, false, false)) +
        framed(lexmap_flags(r::SUBSCRIBE_TO_LEXMAP, false, true, true)) +
        framed(my_appinfo(nv::APP_CONSOLE_TOOL, 1235, 1)) + framed(asks(r::SUBSCRIBE_TO_UPDATE)));
    push_config(order, nv::APP_SIFTER, 4);
    order.byte(2).byte(2).byte(5).byte(app_index(nv::APP_HUBD)).byte(1);
    seed(target, "order", order.bytes);

    script_t relays(0);
    for (const auto& request : relayed_requests())
        relays.client(request).client(request);
    for (int i = 0; i < 24; ++i)
        hubd_answers(relays, i % 3 == 1 ? std::optional<nv::ErrorCode>(nv::EC_NOT_READY) : std::nullopt);
    seed(target, "relayed", relays.bytes);

    for (const uint8_t flags : {0, 1}) {
        script_t monitor(flags);
        monitor.client(asks(r::GET_SF_REQUEST))
            .client(asks_for(r::GET_SF_REQUEST, nv::APP_NET_PROBER))
            .client([] {
                r message = asks(r::GET_PRB_REQUEST);
                message.set_uid(0);
                return message;
            }())
            .client([] {
                r message = asks(r::GET_PRB_REQUEST);
                message.set_uid(1000);
                return message;
            }());
        monitor_answers(monitor);
        monitor_answers(monitor, nv::EC_PERMISSION_DENIED);
        monitor_answers(monitor);
        monitor_answers(monitor);
        seed(target, flags ? "monitor_user" : "monitor", monitor.bytes);
    }

    script_t refused(0);
    refused.client(asks(r::GET_NPRB_REQUEST))
        .client(asks(r::GET_POSTD_REQUEST))
        .client(asks(r::GET_SEEKD_REQUEST))
        .client(asks(r::GET_TALLYD_REQUEST))
        .client(my_appinfo(nv::APP_LINUX_FACE, 1234, 1))
        .client(asks(r::SUBSCRIBE_TO_APPINFO))
        .client(my_appinfo(nv::APP_CONSOLE_TOOL, 1235, 1))
        .client(my_appinfo(nv::APP_LINUX_FACE, 1234, 2))
        .client(my_appinfo(nv::APP_LINUX_FACE, 1234, 2))
        .client(asks(r::GET_DEFAULT_CONFIG_REQUEST));
    seed(target, "refused", refused.bytes);

    script_t not_ready(0);
    not_ready.client(asks(r::SUBSCRIBE_TO_APPINFO)).client(asks_for(r::GET_CONFIG_REQUEST, nv::APP_SIFTER));
    seed(target, "not_ready", not_ready.bytes);

    const std::string request = asks_for(r::GET_CONFIG_REQUEST, nv::APP_CONSOLE_TOOL).SerializeAsString();
    const std::string whole = frame(request);
    script_t chunks(0);
    chunks.client_bytes(whole.substr(0, 3)).client_bytes(whole.substr(3) + whole + whole.substr(0, 5));
    chunks.client_bytes(whole.substr(5)).client_bytes(std::string("\0\0\0\0", 4));
    seed(target, "chunks", chunks.bytes);

    script_t stopped(2);
    stopped.client(my_appinfo(nv::APP_LINUX_FACE, 1234, 1)).client(my_appinfo(nv::APP_CONSOLE_TOOL, 99, 1));
    stopped.client(asks(r::SUBSCRIBE_TO_APPINFO)).client(asks(r::GET_SYSTEM_HASH_REQUEST));
    push_appinfo(stopped);
    seed(target, "stopped", stopped.bytes);

    // States that follow each other faster than the client is written to:
    // maps asked twice and a record registered twice in one write, HubD's
    // record and a statistics record twice in one push.
    script_t states(0);
    push_config(states, nv::APP_SIFTER, 3);
    push_lexmaps(states, 1);
    push_update(states, 7);
    states.client(asks(r::SUBSCRIBE_TO_APPINFO))
        .client(asks(r::SUBSCRIBE_TO_STAT))
        .client(asks(r::SUBSCRIBE_TO_INCIDENTS))
        .client(asks_for(r::SUBSCRIBE_TO_CONFIG, nv::APP_SIFTER))
        .client(asks(r::SUBSCRIBE_TO_UPDATE));
    states.client_bytes(framed(lexmap_flags(r::SUBSCRIBE_TO_LEXMAP, true, false, false)) +
                        framed(lexmap_flags(r::SUBSCRIBE_TO_LEXMAP, false, true, true)) +
                        framed(my_appinfo(nv::APP_LINUX_FACE, 1234, 1)) +
                        framed(my_appinfo(nv::APP_LINUX_FACE, 1234, 2)) + framed(asks(r::GET_NPRB_REQUEST)));
    states.byte(2).byte(2).byte(3);
    states.byte(app_index(nv::APP_HUBD)).byte(1).byte(app_index(nv::APP_REFRESHER)).byte(2);
    states.byte(app_index(nv::APP_HUBD)).byte(3);
    states.byte(2).byte(4).byte(2).byte(app_index(nv::APP_HUBD)).byte(1).byte(app_index(nv::APP_HUBD)).byte(2);
    push_incidents(states);
    push_config(states, nv::APP_SIFTER, 4);
    push_update(states, 8);
    client_closes(states);
    seed(target, "states", states.bytes);

    // Registrations by a client in a pid namespace of its own, by either
    // pid (then another, refused but for root), as the user and as root.
    for (const uint8_t flags : {1 | 4, 4}) {
        script_t registered(flags);
        registered.client(asks(r::SUBSCRIBE_TO_APPINFO));
        for (const uint8_t unknown : {0, 4})
            for (const uint8_t pid : {1, 0})
                registers(registered, pid, unknown);
        registers(registered, 2, 0);
        seed(target, flags == 4 ? "nested_root" : "nested_user", registered.bytes);
    }
    // An unknown field in the record, in generic_info, in prb_info: refused.
    for (const uint8_t unknown : {1, 2, 3}) {
        script_t refused_unknown(0);
        registers(refused_unknown, 0, 4);
        registers(refused_unknown, 0, unknown);
        seed(target, "unknown_" + std::to_string(unknown), refused_unknown.bytes);
    }

    // Past the requests one client may have waiting: answered with the
    // limit, or closed where the reply has no error form.
    script_t waiting(1);
    burst(waiting, 100, 4);
    burst(waiting, 40, 16);
    burst(waiting, 10, 0);
    for (int i = 0; i < 5; ++i)
        hubd_answers(waiting);
    burst(waiting, 10, 15);
    burst(waiting, 10, 2);
    seed(target, "waiting", waiting.bytes);

    // Past the room for front ends in the session's list, by bytes. (By
    // count it takes 1025 registrations, which the session withdraws one by
    // one at the end: seconds a run, too slow for a seed.)
    script_t frontend_bytes(0);
    burst(frontend_bytes, 20, 18, false, true);
    seed(target, "frontend_bytes", frontend_bytes.bytes);

    // A burst, and the client gone before the session reads the second.
    script_t departed(0);
    burst(departed, 20, 0);
    burst(departed, 90, 4, true);
    hubd_answers(departed);
    seed(target, "departed", departed.bytes);

    script_t late(0);
    late.client(my_appinfo(nv::APP_LINUX_FACE, 1234, 1))
        .client(asks(r::GET_SF_REQUEST))
        .client(asks(r::GET_CXAGENT_REQUEST))
        .client(relayed_requests()[13]);
    client_closes(late);
    monitor_answers(late);
    hubd_answers(late);
    hubd_answers(late);
    seed(target, "late", late.bytes);

    // A client that is not root leaves with requests waiting in the session
    // for their turn: started components (4) and central server connections
    // (13) still go, token (11) and password checks (15) do not.
    script_t gone(1);
    burst(gone, 6, 4);
    burst(gone, 6, 11);
    burst(gone, 3, 13);
    burst(gone, 3, 15);
    client_closes(gone);
    for (int i = 0; i < 16; ++i)
        hubd_answers(gone);
    seed(target, "gone_waiting", gone.bytes);
}

void admin_connection()
{
    using a = nv::Admin2HubdMessage;
    auto asks_admin = [](a::MessageTag tag) {
        a message;
        message.set_tag(tag);
        return message;
    };
    auto lexmap_request = [&](bool active, bool hardcoded, bool master) {
        a message = asks_admin(a::GET_LEXMAP_REQUEST);
        if (active)
            message.set_active(true);
        message.set_hardcoded(hardcoded);
        if (master)
            message.set_master(true);
        return message;
    };
    a set_lexmap = asks_admin(a::SET_LEXMAP_REQUEST);
    nv::LexOption* option = set_lexmap.mutable_lexmap()->add_option();
    option->set_key("ScanArchives");
    option->mutable_value()->add_item("no");
    a connect = asks_admin(a::CONNECT_TO_CX_REQUEST);
    connect.mutable_cx_data()->set_server("cx.example");
    // Op 2: the store takes three maps.
    auto maps = [](script_t& s, uint8_t key) { s.byte(2).byte(key).byte(key).byte(key); };

    const std::string target = "admin_connection_fuzz";
    script_t served(0);
    maps(served, 1);
    served.client(lexmap_request(true, false, false))
        .client(lexmap_request(false, false, false))
        .client(lexmap_request(true, true, true))
        .client(set_lexmap)
        .client(connect)
        .client(asks_admin(a::DISCONNECT_FROM_CX_REQUEST))
        .client(asks_admin(a::ROLLBACK_UPDATE_REQUEST));
    maps(served, 2);
    served.client(lexmap_request(false, true, true));
    client_closes(served);
    seed(target, "served", served.bytes);

    script_t not_ready(0);
    not_ready.client(set_lexmap).client(lexmap_request(true, false, false));
    seed(target, "not_ready", not_ready.bytes);

    script_t violation(0);
    violation.client(asks_admin(a::SET_LEXMAP_REQUEST));
    seed(target, "violation", violation.bytes);

    script_t unexpected(0);
    maps(unexpected, 3);
    unexpected.client(asks_admin(a::OPEN_SESSION_REQUEST)).client(lexmap_request(true, false, false));
    seed(target, "unexpected", unexpected.bytes);

    const std::string whole = frame(lexmap_request(false, false, true).SerializeAsString());
    script_t chunks(2);
    maps(chunks, 4);
    chunks.client_bytes(whole.substr(0, 2)).client_bytes(whole.substr(2) + whole.substr(0, 6));
    chunks.client_bytes(whole.substr(6)).client(connect);
    seed(target, "stopped_in_chunks", chunks.bytes);
}

// The session with its clients (see session_clients_fuzz.cpp): a client is
// named by its place among those still connected.
class clients_script_t : public script_t {
public:
    clients_script_t& connect_public() { return as(byte(0)); }
    clients_script_t& connect_admin() { return as(byte(1)); }
    // Public: 0 config subscription (value: which application), 1 maps
    // subscription (value: flags), 2 application information, 3 incidents,
    // 4 statistics, 5 update, 6 own information (value: application and
    // pid, more: revision), 7 a configuration, 8 the maps (value: flags),
    // 9 the system hash, 10 start LinuxGlint, 11 a shape (value: 0
    // garbage, 1 unknown fields, 2 unknown groups, 3 empty incidents; more:
    // its size). Admin: 0 the maps, 1 set the maps, 2 a shape (value: 0
    // garbage, 1 empty options, 2 empty items; more: its size).
    clients_script_t& request(uint8_t client, uint8_t which, uint8_t value = 0, uint8_t more = 0)
    {
        return as(byte(2).byte(client).byte(which).byte(value).byte(more));
    }
    clients_script_t& close(uint8_t client) { return as(byte(3).byte(client)); }
    clients_script_t& deaf(uint8_t client) { return as(byte(4).byte(client)); }
    // HubD: 0 a configuration (revision, application), 1 the maps (keys),
    // 2 application information (count, bit 2 of it for exits, then
    // application and pid each),
    // 3 incidents (count, pids), 4 statistics (count, then application and
    // pid each), 5 update (time).
    clients_script_t& push(const std::string& values) { return as(byte(5).raw(values)); }
    clients_script_t& answer(uint8_t which = 0, uint8_t flags = 0) { return as(byte(6).byte(which).byte(flags)); }

private:
    clients_script_t& as(script_t&) { return *this; }
};

void session_clients()
{
    const std::string target = "session_clients_fuzz";

    clients_script_t subscribers;
    subscribers.connect_public().connect_public().connect_admin();
    subscribers.request(0, 2).request(0, 0, 0).request(0, 1, 7).request(0, 3).request(0, 4).request(0, 5);
    subscribers.request(1, 2).request(1, 6, 0, 1).request(1, 6, 3, 1);
    subscribers.push(std::string("\x00\x07\x00", 3))
        .push(std::string("\x01\x01\x02\x03", 4))
        .push(std::string("\x02\x03\x00\x01\x01\x14\x03\x1e", 8))
        .push(std::string("\x03\x01\x3c", 3))
        .push(std::string("\x04\x02\x00\x01\x02\x32", 6))
        .push(std::string("\x05\x09", 2));
    subscribers.request(2, 0, 7).request(2, 1, 1);
    subscribers.request(0, 9).request(1, 9).answer().request(0, 7, 0).request(1, 8, 5);
    subscribers.close(1).request(0, 10).request(0, 10).answer(0, 1).answer();
    seed(target, "subscribers", subscribers.bytes);

    clients_script_t vanish;
    vanish.connect_public().connect_public().request(0, 2).request(1, 6, 2, 0).deaf(0);
    vanish.push(std::string("\x02\x01\x00\x05", 4)).request(1, 6, 2, 1).close(0);
    vanish.connect_public().request(1, 2).request(1, 9).close(0).answer();
    seed(target, "vanish", vanish.bytes);

    clients_script_t refused;
    refused.connect_public().connect_public().connect_admin().connect_public();
    refused.request(0, 7, 0).request(0, 11).request(0, 0, 3).request(0, 0);
    // A registration with a field no schema names inside generic_info.
    refused.request(1, 2).request(1, 6, 0, 0x80);
    seed(target, "refused", refused.bytes);

    clients_script_t many;
    for (uint8_t i = 0; i < 12; ++i)
        many.connect_public().request(i, 2).request(i, 6, static_cast<uint8_t>(i & 7), i);
    for (uint8_t i = 0; i < 12; ++i)
        many.close(static_cast<uint8_t>(i * 5));
    seed(target, "many", many.bytes);

    // A client with four records goes: the exits the pace holds back while
    // a list waits for the link reach the master together, before the list
    // without them; the one left goes as the session stops. HubD reports an
    // exit of its own.
    clients_script_t exits;
    exits.connect_public().connect_public().connect_public();
    exits.request(0, 2).request(0, 4).request(1, 2);
    exits.request(1, 6, 0, 1).request(1, 6, 2, 1).request(1, 6, 4, 1).request(1, 6, 1, 1).request(2, 6, 6, 1);
    exits.push(std::string("\x02\x05\x00\x01", 4)).push(std::string("\x04\x02\x00\x01\x01\x02", 6));
    exits.close(1);
    seed(target, "exits", exits.bytes);

    // Frames that cost far more parsed than on the wire, kept or refused,
    // from clients of both sockets, beside a subscriber; the last large
    // enough to be walked before it is parsed.
    clients_script_t shapes;
    shapes.connect_public().connect_public().connect_admin().connect_admin();
    shapes.request(0, 4).request(0, 5);
    shapes.request(1, 11, 1, 15).request(1, 11, 2, 20).request(2, 2, 1, 30).request(3, 2, 2, 60);
    shapes.push(std::string("\x05\x09", 2));
    shapes.request(2, 0, 1).request(1, 11, 3, 40).request(0, 11, 1, 255);
    seed(target, "shapes", shapes.bytes);
}

// --- Frames that cost far more parsed than on the wire: each shape as
// parse_cost_fuzz takes it (a type byte, then the frame) and as each
// receiver's target takes it, small enough for a quick run ---

// The smallest field number `type` does not use, below its extensions: a
// field of it, with a small value, is two bytes on the wire.
int unknown_number(const google::protobuf::Descriptor* type)
{
    int number = 1;
    while (type->FindFieldByNumber(number) || type->IsExtensionNumber(number))
        ++number;
    return number;
}

// `count` small unknown fields.
template <class Message> Message with_unknown_fields(Message message, int count)
{
    const int number = unknown_number(Message::descriptor());
    auto* fields = message.mutable_unknown_fields();
    for (int i = 0; i < count; ++i)
        fields->AddVarint(number, 1);
    return message;
}

// `count` unknown groups, each nested `depth` deep: the parser takes 100
// levels below the top, no more.
template <class Message> Message with_unknown_groups(Message message, int depth, int count)
{
    const int number = unknown_number(Message::descriptor());
    for (int i = 0; i < count; ++i) {
        google::protobuf::UnknownFieldSet* group = message.mutable_unknown_fields()->AddGroup(number);
        for (int level = 1; level < depth; ++level)
            group = group->AddGroup(number);
        group->AddVarint(1, 1);
    }
    return message;
}

// Options with an empty key each; options with no key, which no parse
// takes whole; one option with `count` empty items.
nv::LexMap empty_options(int count)
{
    nv::LexMap map;
    for (int i = 0; i < count; ++i)
        map.add_option()->set_key("");
    return map;
}
nv::LexMap keyless_options(int count)
{
    nv::LexMap map;
    for (int i = 0; i < count; ++i)
        map.add_option();
    return map;
}
nv::LexMap empty_items(int count)
{
    nv::LexMap map;
    nv::LexOption* option = map.add_option();
    option->set_key("k");
    for (int i = 0; i < count; ++i)
        option->mutable_value()->add_item("");
    return map;
}

template <class Request> Request set_lexmap_request(const nv::LexMap& map)
{
    Request message;
    message.set_tag(Request::SET_LEXMAP_REQUEST);
    *message.mutable_lexmap() = map;
    return message;
}

// Empty entries of the repeated `incident`, each missing its required
// fields: a frame no parse takes whole.
public_request_t empty_incidents(int count)
{
    public_request_t message = asks(public_request_t::SUBSCRIBE_TO_INCIDENTS);
    for (int i = 0; i < count; ++i)
        message.add_incident();
    return message;
}

// A front end's record holding `width` records of its own in its session
// extension, `depth` levels down; each level is three messages deep.
nv::AppInfo nested_record(int depth, int width)
{
    nv::AppInfo info;
    info.set_app(nv::APP_CONSOLE_TOOL);
    info.set_pid(depth + 1);
    info.set_config_revision(1);
    if (depth > 0) {
        nv::SessionFork* fork = info.MutableExtension(nv::session_info)->add_fork();
        fork->set_pid(static_cast<uint32_t>(depth));
        for (int i = 0; i < width; ++i)
            *fork->add_appinfo() = nested_record(depth - 1, width);
    }
    return info;
}

public_request_t nested_registration(int depth, int width)
{
    public_request_t message = asks(public_request_t::MY_APPINFO_NOTIFICATION);
    *message.mutable_appinfo() = nested_record(depth, width);
    return message;
}

void parse_cost()
{
    const std::string target = "parse_cost_fuzz";
    // The type byte: the type in its low three bits, in the target's order;
    // the high five pick the bound of the second walk (the whole figure:
    // 0xf0; half the heap: 0x40; half the work: 0x48; the heap less one:
    // 0xe0).
    enum : uint8_t {
        public_type,
        admin_type,
        sf_type,
        prb_type,
        glint_type,
        prober_type,
        appinfo_type,
        appconfig_type
    };
    auto seed = [&target](const std::string& name, uint8_t type, const google::protobuf::MessageLite& message,
                          uint8_t bound = 0xf0) {
        ::seed(target, name, std::string(1, static_cast<char>(type | bound)) + message.SerializePartialAsString());
    };

    seed("incidents", public_type, empty_incidents(10000));
    seed("incidents_half_heap", public_type, empty_incidents(1000), 0x40);
    seed("empty_options", public_type, set_lexmap_request<public_request_t>(empty_options(1000)));
    seed("empty_options_heap_less_one", public_type, set_lexmap_request<public_request_t>(empty_options(800)), 0xe0);
    seed("keyless_options", public_type, set_lexmap_request<public_request_t>(keyless_options(1000)));
    seed("empty_items", public_type, set_lexmap_request<public_request_t>(empty_items(12000)));
    seed("empty_items_half_work", public_type, set_lexmap_request<public_request_t>(empty_items(1500)), 0x48);
    seed("unknown_fields", public_type,
         with_unknown_fields(asks_for(public_request_t::GET_CONFIG_REQUEST, nv::APP_SIFTER), 10000));
    seed("unknown_groups", public_type, with_unknown_groups(asks(public_request_t::SUBSCRIBE_TO_STAT), 100, 15));
    seed("unknown_groups_too_deep", public_type,
         with_unknown_groups(asks(public_request_t::SUBSCRIBE_TO_STAT), 101, 1));
    seed("nested_records", public_type, nested_registration(4, 3));
    seed("nested_records_deepest", public_type, nested_registration(33, 1));
    seed("nested_records_too_deep", public_type, nested_registration(34, 1));
    std::string requests;
    for (const auto& request : relayed_requests()) {
        seed("request_" + std::to_string(request.tag()), public_type, request);
        requests += request.SerializePartialAsString();
    }
    // Every request's fields in one frame: singular messages given again
    // merge, strings given again replace.
    ::seed(target, "requests_merged", std::string(1, static_cast<char>(public_type | 0xf0)) + requests);

    seed("admin_empty_options", admin_type, set_lexmap_request<nv::Admin2HubdMessage>(empty_options(1000)));
    seed("admin_empty_items", admin_type, set_lexmap_request<nv::Admin2HubdMessage>(empty_items(1500)), 0x48);
    nv::Admin2HubdMessage admin_config;
    admin_config.set_tag(nv::Admin2HubdMessage::SET_CONFIG_REQUEST);
    admin_config.mutable_config()->set_app(nv::APP_SIFTER);
    admin_config.mutable_config()->MutableExtension(nv::sf_config)->set_exe_path("/opt/nivra/bin/sifter");
    seed("admin_config", admin_type, with_unknown_groups(admin_config, 3, 200));

    using sf_t = nv::SF2HubdMessage;
    auto sf_info = component_says<sf_t>(sf_t::MY_INFO_NOTIFICATION);
    sf_info.set_config_revision(3);
    for (int i = 0; i < 400; ++i) {
        nv::SFVirusBase* base = sf_info.mutable_info()->add_virus_base();
        if (i % 2) {
            base->set_path("");
            base->set_virus_records(1);
            base->set_version(1);
            base->set_timestamp(1);
            base->set_md5("");
            base->set_load_result(nv::EC_OK);
        }
    }
    seed("sf_info", sf_type, sf_info);
    seed("sf_config_unknown", sf_type, with_unknown_fields(component_says<sf_t>(sf_t::GET_CONFIG_REQUEST), 1500));
    auto sf_stat = component_says<sf_t>(sf_t::MY_STAT_NOTIFICATION);
    sf_stat.mutable_stat()->mutable_nclients()->set_base(1);
    sf_stat.mutable_stat()->mutable_nclients()->set_in(2);
    sf_stat.mutable_stat()->mutable_nclients()->set_out(3);
    for (int i = 0; i < 600; ++i) {
        nv::SFError* error = sf_stat.mutable_stat()->add_error();
        error->set_code(i % 2 ? nv::SF_FILE_NOT_FOUND : nv::SF_READ_ERROR);
        error->set_path("");
    }
    seed("sf_stat_errors", sf_type, sf_stat);

    using prb_t = nv::Prb2HubdMessage;
    auto prb_info = component_says<prb_t>(prb_t::MY_INFO_NOTIFICATION);
    prb_info.set_config_revision(4);
    *prb_info.mutable_info() = with_unknown_fields(nv::PrbAppInfo(), 1500);
    seed("prb_info_unknown", prb_type, prb_info);
    auto prb_stat = component_says<prb_t>(prb_t::MY_STAT_NOTIFICATION);
    prb_stat.mutable_stat()->mutable_clients();
    for (int i = 0; i < 800; ++i)
        prb_stat.mutable_stat()->add_scan()->add_error();
    seed("prb_stat_empty_scans", prb_type, prb_stat, 0x41);

    using glint_t = nv::LinuxGlint2HubdMessage;
    auto glint_info = component_says<glint_t>(glint_t::MY_INFO_NOTIFICATION);
    glint_info.set_config_revision(5);
    *glint_info.mutable_info() = with_unknown_groups(nv::LinuxGlintAppInfo(), 2, 600);
    seed("glint_info_groups", glint_type, glint_info);

    auto discovery = prober_says(prober_says_t::HANDLE_DISCOVERY_REQUEST);
    discovery.set_serial(4);
    for (int i = 0; i < 1500; ++i)
        discovery.add_site("");
    seed("prober_discovery", prober_type, discovery);
    auto quarantine = prober_says(prober_says_t::HANDLE_QUARANTINE_REQUEST);
    quarantine.set_serial(2);
    *quarantine.mutable_qentry() = qentry("e2");
    nv::ScanReport* report = quarantine.mutable_qentry()->mutable_report();
    for (int i = 0; i < 300; ++i) {
        report->add_packer("");
        report->add_log("");
        report->add_item()->add_item()->set_object("");
    }
    seed("prober_quarantine", prober_type, quarantine);

    seed("appinfo_nested", appinfo_type, nested_record(3, 4));
    nv::AppInfo root_record = app_info(nv::APP_HUBD, 1);
    root_record.MutableExtension(nv::root_info)->set_config_mode(nv::CONFIG_MODE_SPECIFIED);
    seed("appinfo_root", appinfo_type, with_unknown_fields(root_record, 2000));
    nv::AppConfig config;
    config.set_app(nv::APP_SIFTER);
    config.MutableExtension(nv::sf_config)->set_exe_path("/opt/nivra/bin/sifter");
    seed("appconfig", appconfig_type, with_unknown_groups(config, 100, 2));
}

// The shapes as the receivers' targets take them, a seed for each with
// frames of a few KB: enough entries for the costs to show, while the
// fuzzer's inputs stay short enough for its pace (the targets of the
// session's own process parse their frames again in the model).
constexpr int shape_bytes = 4000;

void public_connection_shapes()
{
    const std::string target = "public_connection_fuzz";
    using r = public_request_t;
    // As root or as a user the session does not know, who may relay only
    // so much: maps relayed and answered, subscriptions and a record kept,
    // and frames no parse takes whole, which end the client.
    script_t options(1);
    options.client(set_lexmap_request<r>(empty_options(shape_bytes / 4)));
    hubd_answers(options);
    options.client(set_lexmap_request<r>(keyless_options(shape_bytes / 2)));
    seed(target, "shapes_options", options.bytes);

    script_t items(0);
    items.client(set_lexmap_request<r>(empty_items(shape_bytes / 2)));
    hubd_answers(items);
    seed(target, "shapes_items", items.bytes);

    script_t unknown(1);
    push_update(unknown, 7);
    unknown.client(with_unknown_fields(asks(r::SUBSCRIBE_TO_STAT), shape_bytes / 2));
    unknown.client(with_unknown_groups(asks(r::SUBSCRIBE_TO_UPDATE), 100, shape_bytes / 600));
    push_stat(unknown);
    seed(target, "shapes_unknown", unknown.bytes);

    script_t records(0);
    records.client(asks(r::SUBSCRIBE_TO_APPINFO));
    records.client(nested_registration(4, 4)).client(nested_registration(33, 1)).client(nested_registration(34, 1));
    seed(target, "shapes_records", records.bytes);

    script_t incidents(1);
    incidents.client(asks(r::SUBSCRIBE_TO_INCIDENTS)).client(empty_incidents(shape_bytes / 3));
    seed(target, "shapes_incidents", incidents.bytes);
}

void admin_connection_shapes()
{
    const std::string target = "admin_connection_fuzz";
    using a = nv::Admin2HubdMessage;
    script_t maps(0);
    maps.byte(2).byte(1).byte(1).byte(1);
    maps.client(set_lexmap_request<a>(empty_options(shape_bytes / 4)));
    maps.client(set_lexmap_request<a>(empty_items(shape_bytes / 2)));
    maps.client(set_lexmap_request<a>(keyless_options(shape_bytes / 2)));
    seed(target, "shapes_maps", maps.bytes);

    a lexmap;
    lexmap.set_tag(a::GET_LEXMAP_REQUEST);
    lexmap.set_active(true);
    script_t unknown(0);
    unknown.byte(2).byte(1).byte(1).byte(1);
    unknown.client(with_unknown_fields(lexmap, shape_bytes / 2));
    unknown.client(with_unknown_groups(lexmap, 100, shape_bytes / 600));
    unknown.client(with_unknown_groups(lexmap, 101, 1));
    seed(target, "shapes_unknown", unknown.bytes);
}

// Component ties: the byte that says when the owner goes, then frames of
// the shapes. Records and statistics are kept only within a multiple of
// their bytes: some of each are kept, some refused.
void tie_shapes()
{
    const std::string stays(1, '\0');
    {
        using sf_t = nv::SF2HubdMessage;
        auto stat = component_says<sf_t>(sf_t::MY_STAT_NOTIFICATION);
        nv::SFAppStat* counts = stat.mutable_stat();
        counts->mutable_nclients()->set_base(1);
        counts->mutable_nclients()->set_in(2);
        counts->mutable_nclients()->set_out(3);
        auto errors = stat;
        auto empty_errors = stat;
        for (int i = 0; i < shape_bytes / 50; ++i) {
            nv::SFError* error = errors.mutable_stat()->add_error();
            error->set_code(nv::SF_READ_ERROR);
            error->set_path("/home/alice/Downloads/archive-" + std::to_string(i) + ".zip");
        }
        for (int i = 0; i < shape_bytes / 6; ++i) {
            nv::SFError* error = empty_errors.mutable_stat()->add_error();
            error->set_code(nv::SF_FILE_NOT_FOUND);
            error->set_path("");
        }
        auto bases = component_says<sf_t>(sf_t::MY_INFO_NOTIFICATION);
        bases.set_config_revision(3);
        for (int i = 0; i < shape_bytes / 60; ++i) {
            nv::SFVirusBase* base = bases.mutable_info()->add_virus_base();
            base->set_path("/var/lib/nivra/bases/base" + std::to_string(i) + ".vdb");
            base->set_virus_records(1000);
            base->set_version(7);
            base->set_timestamp(1700000000);
            base->set_md5(std::string(16, '\x5a'));
            base->set_load_result(nv::EC_OK);
        }
        auto unknown = bases;
        *unknown.mutable_info() = with_unknown_fields(nv::SFAppInfo(), shape_bytes / 2);
        auto empty_bases = bases;
        empty_bases.mutable_info()->Clear();
        for (int i = 0; i < shape_bytes / 2; ++i)
            empty_bases.mutable_info()->add_virus_base();
        const auto config = component_says<sf_t>(sf_t::GET_CONFIG_REQUEST);
        const std::string target = "sf_tie_fuzz";
        seed(target, "shapes_config",
             stays + framed(with_unknown_fields(config, shape_bytes / 2)) +
                 framed(with_unknown_groups(config, 100, shape_bytes / 600)) +
                 framed(with_unknown_groups(config, 101, 1)));
        seed(target, "shapes_kept", stays + framed(errors) + framed(bases) + framed(unknown) + framed(empty_bases));
        seed(target, "shapes_refused", stays + framed(empty_errors) + framed(stat));
    }
    {
        using prb_t = nv::Prb2HubdMessage;
        auto info = component_says<prb_t>(prb_t::MY_INFO_NOTIFICATION);
        info.set_config_revision(4);
        *info.mutable_info() = with_unknown_groups(nv::PrbAppInfo(), 1, shape_bytes / 4);
        auto stat = component_says<prb_t>(prb_t::MY_STAT_NOTIFICATION);
        stat.mutable_stat()->mutable_clients()->set_base(1);
        stat.mutable_stat()->mutable_clients()->set_in(2);
        stat.mutable_stat()->mutable_clients()->set_out(3);
        auto empty_scans = stat;
        for (int i = 0; i < shape_bytes / 2; ++i)
            empty_scans.mutable_stat()->add_scan();
        const std::string target = "prb_tie_fuzz";
        seed(target, "shapes",
             stays + framed(with_unknown_fields(component_says<prb_t>(prb_t::GET_SF_REQUEST), shape_bytes / 2)) +
                 framed(with_unknown_fields(stat, shape_bytes / 20)) + framed(info) + framed(empty_scans));
        seed(target, "shapes_stat", stays + framed(with_unknown_fields(stat, shape_bytes / 2)));
        seed(target, "shapes_info", stays + framed(info) + framed(stat));
    }
    {
        using glint_t = nv::LinuxGlint2HubdMessage;
        auto info = component_says<glint_t>(glint_t::MY_INFO_NOTIFICATION);
        info.set_config_revision(5);
        *info.mutable_info() = with_unknown_fields(nv::LinuxGlintAppInfo(), shape_bytes / 2);
        auto prb = component_says<glint_t>(glint_t::GET_PRB_REQUEST);
        prb.set_uid(1000);
        const std::string target = "glint_tie_fuzz";
        seed(target, "shapes",
             stays + framed(with_unknown_groups(prb, 100, shape_bytes / 600)) +
                 framed(with_unknown_fields(prb, shape_bytes / 2)) + framed(info));
    }
}

// The Prober's frames stay below the size whose worst case has the link
// ask for the heap to be trimmed, which waits on a timer: above it, each
// input would take a tenth of a second.
void prb_connector_shapes()
{
    auto discovery = prober_says(prober_says_t::HANDLE_DISCOVERY_REQUEST);
    discovery.set_serial(4);
    for (int i = 0; i < shape_bytes / 12; ++i) {
        discovery.add_site("");
        discovery.add_qpath("");
    }
    auto quarantine = prober_says(prober_says_t::HANDLE_QUARANTINE_REQUEST);
    quarantine.set_serial(2);
    *quarantine.mutable_qentry() = qentry("e2");
    nv::ScanReport* report = quarantine.mutable_qentry()->mutable_report();
    for (int i = 0; i < shape_bytes / 20; ++i) {
        report->add_packer("");
        report->add_item()->add_item()->set_object("");
    }
    auto notification = prober_says(prober_says_t::THREATS_NOTIFICATION);
    notification.set_history_id(42);
    // Disks with no fields: each missing its required ones.
    auto empty_disks = prober_says(prober_says_t::THREATS_NOTIFICATION);
    for (int i = 0; i < shape_bytes / 4; ++i)
        empty_disks.add_disks();
    const std::string target = "prb_connector_fuzz";
    const std::string both("\x02\x02", 2);
    seed(target, "shapes_requests", both + framed(discovery) + framed(quarantine));
    seed(target, "shapes_notifications",
         both + framed(with_unknown_fields(notification, shape_bytes / 4)) +
             framed(with_unknown_groups(notification, 100, shape_bytes / 600)) + framed(empty_disks));
}

// --- Line relay: chunk byte, owner byte, then the bytes (0xff, a 16-bit
// count and a byte: a run) ---

std::string run_of(char byte, uint16_t count)
{
    return std::string{'\xff', static_cast<char>(count & 0xff), static_cast<char>(count >> 8), byte};
}

void line_relay()
{
    const std::string target = "line_relay_fuzz";
    seed(target, "lines", std::string("\x05\x00", 2) + "Sf-42: ready\nSf-42: loaded 12 bases\n\nlast\n");
    seed(target, "no_newline", std::string("\x40\x00", 2) + "a line that never ends");
    // 64 KiB exactly, then one byte more, then twice the limit.
    seed(target, "long_lines",
         std::string("\x80\x00", 2) + run_of('a', 65535) + "\n" + run_of('b', 65535) + "b\n" + run_of('c', 65535) +
             run_of('c', 65535) + "\n");
    seed(target, "long_unfinished", std::string("\xc1\x00", 2) + run_of('d', 65535) + run_of('d', 65535) + "tail");
    seed(target, "owner_goes_on_line", std::string("\x03\x02", 2) + "one\ntwo\nthree\n");
    seed(target, "owner_goes_at_end", std::string("\x03\x80", 2) + "one\ntwo\n");
    // A session's lines, marked where strangers caused them, one of them
    // cut at the limit.
    seed(target, "marked_lines",
         std::string("\x07\x40", 2) + "\x1e" + "Debug: Public 0x1: GET_PRB_REQUEST: Protocol violation\n" +
             "Notice: Start\n" + "a\x1e" + "b\n" + "\x1e" + run_of('m', 65535) + "mm\n\x1e\n");
}

// --- Threat reader: schema byte, threat rows, history rows, then more ids;
// a cell is a type byte and its bytes ---

class threat_input_t {
public:
    std::string bytes;

    threat_input_t& byte(uint8_t value)
    {
        bytes.push_back(static_cast<char>(value));
        return *this;
    }
    threat_input_t& null() { return byte(0); }
    threat_input_t& small(int8_t value) { return byte(1).byte(static_cast<uint8_t>(value)); }
    threat_input_t& integer(int64_t value)
    {
        byte(2);
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    threat_input_t& real(double value)
    {
        byte(3);
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    threat_input_t& text(const std::string& value)
    {
        return byte(4).byte(static_cast<uint8_t>(value.size())).raw(value);
    }
    threat_input_t& blob(const std::string& value)
    {
        return byte(5).byte(static_cast<uint8_t>(value.size())).raw(value);
    }

private:
    threat_input_t& raw(const std::string& value)
    {
        bytes += value;
        return *this;
    }
};

std::string report_of(const std::string& object)
{
    nv::ScanReport report;
    report.set_object(object);
    nv::Virus* virus = report.add_virus();
    virus->set_type(nv::SF_KNOWN_VIRUS);
    virus->set_name("EICAR-Test-File");
    return report.SerializeAsString();
}

void threat_reader()
{
    const std::string target = "threat_reader_fuzz";
    for (const uint8_t schema : {0, 1, 2}) {
        threat_input_t in;
        in.byte(schema);
        // Two threats: every column, then NULLs.
        in.byte(2);
        in.byte(1)
            .integer(1700000000)
            .small(100)
            .text("alice")
            .blob(std::string(20, '\x11'))
            .blob(std::string(32, '\x22'));
        in.byte(2).null().null().null().null().null();
        // History: DETECT with a report, CURE with an error, an unknown
        // event, a QUARANTINE of the second threat only.
        in.byte(4);
        in.byte(10)
            .byte(1)
            .small(1)
            .integer(1700000001)
            .small(3)
            .integer(4242)
            .null()
            .null()
            .blob(report_of("/home/alice/x"))
            .small(0);
        in.byte(11)
            .byte(1)
            .small(2)
            .integer(1700000002)
            .small(3)
            .integer(4242)
            .integer(999)
            .text("cannot cure")
            .null()
            .small(1);
        in.byte(12).byte(1).small(7).real(1.5).small(3).null().null().null().null().null();
        in.byte(13).byte(2).small(3).integer(1700000003).small(2).text("17").small(23).null().null().null();
        // Ids that match nothing.
        in.byte(99);
        seed(target, "schema_" + std::to_string(schema), in.bytes);
    }
    // Small limits: two records, 64 bytes, met by the rows above.
    threat_input_t small;
    small.byte(1 + 3 * 16);
    small.byte(1).byte(1).integer(1700000000).small(100).text("alice").null().null();
    small.byte(5);
    for (uint8_t id = 10; id < 14; ++id)
        small.byte(id).byte(1).small(1).integer(1700000001).small(3).small(0).null().null().null().null();
    small.byte(20)
        .byte(1)
        .small(1)
        .small(0)
        .small(3)
        .small(0)
        .null()
        .null()
        .blob(report_of(std::string(80, 'r')))
        .null();
    seed(target, "small_limits", small.bytes);

    // Detections beyond small limits (128 bytes, five records): a report
    // whose listing is cut to the room a later record leaves, a report
    // beyond the byte limit, and an error text beyond it before the DETECT.
    nv::ScanReport listing;
    listing.set_object(std::string(10, 'a'));
    for (int i = 0; i < 4; ++i)
        listing.add_item()->set_object(std::string(20, 'i'));
    threat_input_t beyond;
    beyond.byte(1 + 3 * 39);
    beyond.byte(3);
    for (uint8_t id = 1; id <= 3; ++id)
        beyond.byte(id).integer(1700000000).null().null().null().null();
    beyond.byte(6);
    beyond.byte(10).byte(1).small(1).small(0).small(3).small(0).null().null().blob(listing.SerializeAsString()).null();
    beyond.byte(11).byte(1).small(3).small(0).small(3).small(0).null().null().null().small(1);
    beyond.byte(20)
        .byte(2)
        .small(1)
        .small(0)
        .small(3)
        .small(0)
        .null()
        .null()
        .blob(report_of(std::string(200, 'r')))
        .null();
    beyond.byte(21).byte(2).small(3).small(0).small(3).small(0).null().null().null().small(1);
    beyond.byte(30).byte(3).small(2).small(0).small(3).small(0).small(5).text(std::string(200, 'w')).null().null();
    beyond.byte(31).byte(3).small(1).small(0).small(3).small(0).small(5).text("denied").blob(report_of("/x")).null();
    seed(target, "detect_beyond", beyond.bytes);

    threat_input_t bad;
    bad.byte(1).byte(1);
    bad.byte(3).integer(5).null().null().null().null();
    bad.byte(2);
    bad.byte(1).byte(3).small(1).small(0).small(3).small(0).null().null().blob("\x10\x05").null();
    bad.byte(2).byte(3).small(1).small(0).small(3).small(0).null().null().blob("not a report").null();
    seed(target, "bad_report", bad.bytes);
}

// --- History ranges: the count byte, then steps: an operation byte and an
// id's two bytes (near zero, the least id or the greatest), a run's length
// after an odd operation ---

void history_ranges()
{
    const std::string target = "history_ranges_fuzz";
    std::string in_order{'\x08'};
    for (uint8_t id = 1; id <= 20; ++id)
        in_order += {'\x00', '\x00', static_cast<char>(id)};
    in_order += {'\x06', '\x06'};
    seed(target, "in_order", in_order);

    std::string scattered{'\x03'};
    for (uint8_t id = 0; id < 40; id += 3)
        scattered += {'\x01', '\x00', static_cast<char>(id), '\x02'};
    scattered += {'\x06', '\x07'};
    seed(target, "scattered", scattered);

    // Runs at both ends of the id range, and one over zero.
    const std::string ends{'\x02', '\x01', '\x01', '\x00', '\x0f', '\x01', '\x02', '\x00',
                           '\x0f', '\x03', '\x00', '\xfe', '\x05', '\x06', '\x06', '\x06'};
    seed(target, "ends", ends);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_seeds <corpus directory>\n";
        return 2;
    }
    root = argv[1];
    hubd_connector();
    fork_connector();
    master_connector();
    link_framing();
    state_file();
    log_option();
    command_line();
    pam_answer();
    public_connector();
    hubs();
    store();
    sf_tie();
    prb_tie();
    glint_tie();
    prb_connector();
    public_connection();
    admin_connection();
    session_clients();
    parse_cost();
    public_connection_shapes();
    admin_connection_shapes();
    tie_shapes();
    prb_connector_shapes();
    line_relay();
    threat_reader();
    history_ranges();
    return 0;
}
