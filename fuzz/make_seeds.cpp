// Writes the seed corpus of every fuzz target: valid inputs as the tests
// send them, one file each. Run from the fuzz build when a target or a
// message changes:  make_seeds <source>/fuzz/corpus
//
// The corpus is committed; the fuzzer only ever works on a copy of it.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "hubd_admin_ipc.pb.h"
#include "hubd_session_ipc.pb.h"
#include "log.pb.h"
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

template <class Message> std::string framed(const Message& message) { return frame(message.SerializeAsString()); }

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

    const std::string target = "fork_connector_fuzz";
    seed(target, "threat", framed(threat));
    seed(target, "appinfo", framed(appinfo));
    seed(target, "empty_list", framed(empty_list));
    seed(target, "both", framed(appinfo) + framed(threat));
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
    // Limit byte (high bit: the links' own limit), piece byte, stream.
    seed(target, "frames", std::string("\x80\x03", 2) + frame("hello") + frame("world"));
    seed(target, "small_limit", std::string("\x07\x01", 2) + frame("12345678") + frame("1234567"));
    seed(target, "one_byte_pieces", std::string("\x80\x00", 2) + frame(std::string(300, 'x')));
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
    return 0;
}
