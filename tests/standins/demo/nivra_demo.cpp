// The system's main job, shown end to end: the master runs under a stand-in
// HubD, takes its configuration, serves a login in a mount namespace of its
// own with a session process, and ends on SIGTERM. Everything that passes
// on the monitor channel is printed, then the daemon's log.

#include <csignal>
#include <iostream>
#include <string>

#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace test_hubd;

size_t shown_log = 0;

void show_log(hubd_t& hubd)
{
    const std::string text = hubd.log(source_t::stderr_pipe);
    if (text.size() > shown_log) {
        std::cout << "  | ";
        for (size_t i = shown_log; i < text.size(); ++i) {
            std::cout << text[i];
            if (text[i] == '\n' && i + 1 < text.size())
                std::cout << "  | ";
        }
        shown_log = text.size();
    }
}

void show(const nv::Session2HubdMessage& message)
{
    std::cout << "master -> HubD: " << message.ShortDebugString() << "\n";
}

void show(const nv::Hubd2SessionMessage& message)
{
    std::cout << "HubD -> master: " << message.ShortDebugString() << "\n";
}

void send(hubd_t& hubd, const nv::Hubd2SessionMessage& message)
{
    show(message);
    hubd.send(message);
}

nv::Session2HubdMessage expect(hubd_t& hubd, nv::Session2HubdMessage::MessageTag tag)
{
    const auto message = hubd.expect(tag);
    show(message);
    return message;
}

} // namespace

int main()
{
    try {
        scratch_dir_t dir;
        std::cout << "== Start the master with the monitor channel in NIVRA_MONITOR\n";
        hubd_t hubd;
        std::cout << "nivra-session pid " << hubd.pid() << "\n";
        expect(hubd, nv::Session2HubdMessage::GET_CONFIG_REQUEST);
        send(hubd, config_response(1, make_config(dir.file("state"), nv::LOG_LEVEL_DEBUG, stderr_log())));
        expect(hubd, nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
        const auto stat = hubd.recv(default_timeout, true);
        if (stat)
            show(*stat);
        show_log(hubd);

        std::cout << "\n== A login in a new mount namespace\n";
        login_t login = login_t::new_namespace();
        std::cout << "login pid " << login.pid() << ", " << mount_ns(login.pid()) << "; master " << mount_ns(hubd.pid())
                  << "\n";
        send(hubd, open_request(login.pid()));
        const auto info = expect(hubd, nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
        expect(hubd, nv::Session2HubdMessage::OPEN_SESSION_RESPONSE);
        hubd.pump(std::chrono::milliseconds(300));
        if (info.info().fork_size() == 1) {
            const auto session = static_cast<pid_t>(info.info().fork(0).pid());
            std::cout << "session process pid " << session << ", " << mount_ns(session) << "\n";
        }
        std::cout << "state file " << dir.file("state")
                  << (file_exists(dir.file("state")) ? " holds the login" : " is absent") << "\n";
        show_log(hubd);

        std::cout << "\n== The login closes\n";
        send(hubd, close_request(login.pid()));
        expect(hubd, nv::Session2HubdMessage::CLOSE_SESSION_RESPONSE);
        expect(hubd, nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
        std::cout << "state file " << (file_exists(dir.file("state")) ? "still there" : "removed") << "\n";
        show_log(hubd);

        std::cout << "\n== SIGTERM\n";
        hubd.signal(SIGTERM);
        const auto end = hubd.wait_exit();
        show_log(hubd);
        if (!end || !end->exited) {
            std::cerr << "the master did not exit\n";
            return 1;
        }
        std::cout << "exit status " << end->status << "\n";
        return end->status == 107 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}
