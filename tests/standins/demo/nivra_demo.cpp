// The whole road of a login, shown end to end: the master runs under a
// stand-in HubD that also serves HubD's admin and public sockets; a login in
// a mount namespace of its own opens its session through libpam and the real
// PAM module, which publishes the session's sockets; a tool of that login
// asks ".public" for the Sifter and gets the socket of the Sifter (the
// stand-in component) that the session started for it; the login closes and
// everything it had is gone. Every message HubD exchanges is printed, then
// the daemon's log of each step.

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>

#include <sys/stat.h>

#include "admin_socket.h"
#include "fake_public_hubd.h"
#include "pam_login.h"
#include "sf_config.pb.h"
#include "standin_component_control.h"
#include "test_hubd.h"
#include "test_process.h"

namespace {

using namespace test_hubd;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Bytes of the daemon's stderr already printed. hubd.log() is taken as the whole text so far, so
// each call prints only what lies past this offset.
size_t shown_log = 0;
// Index of the first history entry not yet printed. It moves forward only, so a message appears
// once however often show_messages is called.
size_t shown_messages = 0;

void show_log(hubd_t& hubd)
{
    const std::string text = hubd.log(source_t::stderr_pipe);
    if (text.size() > shown_log) {
        std::cout << "  | ";
        for (size_t i = shown_log; i < text.size(); ++i) {
            std::cout << text[i];
            // The prefix goes after a newline only when more text follows, because the next call
            // starts with a prefix of its own. "a\nb\n" comes out as two prefixed lines with no
            // empty third one.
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

// What the master sent since the last look.
void show_messages(hubd_t& hubd)
{
    const auto& history = hubd.history();
    for (; shown_messages < history.size(); ++shown_messages)
        show(history[shown_messages]);
}

// An empty optional means that no report came in time and ends the demo by exception. Otherwise
// each line gets the name in front, and what follows the last newline is printed too: "a\nb" gives
// two lines.
void show_report(const std::string& who, const std::optional<std::string>& report)
{
    if (!report)
        throw std::runtime_error(who + " did not answer");
    size_t start = 0;
    for (size_t end; (end = report->find('\n', start)) != std::string::npos; start = end + 1)
        std::cout << who << ": " << report->substr(start, end - start) << "\n";
    std::cout << who << ": " << report->substr(start) << "\n";
}

// One exchange on HubD's admin socket, with the master's part in it.
void serve_admin(admin_socket_t& admin, hubd_t& hubd)
{
    // serve() returns only after the whole round trip, with the answer already sent to the module.
    // Nothing is printed until then, so the prints below follow the order of the exchange:
    // request, the master's messages, answer.
    const auto exchange = admin.serve(hubd, seconds(60));
    if (!exchange)
        throw std::runtime_error("the PAM module did not call");
    std::cout << "PAM module -> HubD admin socket: " << exchange->request.ShortDebugString() << "\n";
    show_messages(hubd);
    std::cout << "HubD admin socket -> PAM module: " << exchange->answer.ShortDebugString() << "\n";
}

std::string state(const std::string& path) { return file_exists(path) ? "exists" : "gone"; }

} // namespace

// The steps build on each other and share one thread. `dir` is declared first and therefore
// destroyed last, after the sockets and the daemon whose paths lie in it. An exception from a step
// ends in the handler at the bottom, with exit status 1.
int main()
{
    try {
        scratch_dir_t dir;
        standin_component::component_t sifter(dir.path(), standin_component::role_t::sifter);
        fake_public_hubd_t public_hubd(dir.file("hubd-public"));
        admin_socket_t admin(dir.file("hubd-admin"));

        std::cout << "== HubD starts the master with the monitor channel in NIVRA_MONITOR\n";
        options_t options;
        // The PAM module publishes paths in "/tmp".
        options.env["TMPDIR"] = "/tmp";
        hubd_t hubd(options);
        std::cout << "nivra-session pid " << hubd.pid() << "\n";
        nv::SessionConfig config = make_config(dir.file("state"), nv::LOG_LEVEL_INFO, stderr_log());
        // Must be set before the configuration is sent: this is the socket on which
        // public_hubd.accept() later waits for the session process.
        config.set_public_socket_path(public_hubd.path());
        show(hubd.expect(nv::Session2HubdMessage::GET_CONFIG_REQUEST));
        // The request was printed straight from expect(), so the history up to here is marked as
        // shown; otherwise show_messages would print it a second time.
        shown_messages = hubd.history().size();
        show(config_response(1, config));
        hubd.send(config_response(1, config));
        hubd.expect(nv::Session2HubdMessage::MY_INFO_NOTIFICATION);
        show_messages(hubd);
        show_log(hubd);

        std::cout << "\n== A login in a new mount namespace opens its session through the PAM module\n";
        pam_login_t login(dir.path(), NIVRA_PAM_MODULE, admin.path());
        std::cout << "login pid " << login.pid() << "; PAM service file:\n"
                  << read_file(dir.path() + "/pam.d/" + pam_login_t::service);
        // Only starts the opening. The PAM module then waits for HubD's answer, which this same
        // thread gives in serve_admin, so the login's report can be read only after that call.
        login.command("open");
        serve_admin(admin, hubd);
        show_report("login", login.report(&hubd, seconds(30)));
        // The master's child processes are the sessions. Printing their mount namespaces beside
        // those of the login and the master shows which of them share one.
        const auto sessions = children_of(hubd.pid());
        std::cout << "login " << mount_ns(login.pid()) << ", master " << mount_ns(hubd.pid());
        for (const pid_t session : sessions)
            std::cout << ", session process " << session << " " << mount_ns(session);
        std::cout << "\n";
        show_log(hubd);

        // The inode of the login's mount namespace names the work directory and the shell file:
        // inode 4026532001 gives "/tmp/nvr-4026532001". It has to be read while the login lives,
        // and is kept for the checks after the close.
        struct stat ns {};
        if (::stat(("/proc/" + std::to_string(login.pid()) + "/ns/mnt").c_str(), &ns) != 0)
            throw std::runtime_error("the login is gone");
        const std::string work_dir = "/tmp/nvr-" + std::to_string(ns.st_ino);

        std::cout << "\n== The session process links to HubD's public socket\n";
        auto& link = public_hubd.accept();
        // 33 configurations plus one subscription each for maps, information, incidents,
        // statistics and update make 38. The line printed next shows the number that really
        // arrived.
        link.wait_frames(38);
        std::cout << "session -> HubD public socket: " << link.frames().size()
                  << " subscriptions (33 configurations, maps, information, incidents, statistics, update)\n";
        nv::AppConfig sifter_config;
        sifter_config.set_app(nv::APP_SIFTER);
        sifter_config.MutableExtension(nv::sf_config)->set_exe_path(sifter.exe_path());
        const auto published = config_notification(1, sifter_config);
        std::cout << "HubD public socket -> session: " << published.ShortDebugString() << "\n";
        link.send(published);
        std::cout << "work directory " << work_dir << ":";
        // `entry + 1` drops the leading slash for the output, so "/run/.public" is shown as
        // "run/.public", while the full entry is appended to the work directory for the check.
        for (const char* entry : {"/tmp", "/run", "/lib", "/run/.public", "/run/.admin"})
            std::cout << " " << entry + 1 << (file_exists(work_dir + entry) ? "" : " (missing)");
        // std::oct stays in force on the stream until changed, so std::dec has to follow, or the
        // pids printed later would come out in octal.
        std::cout << "\n.public mode " << std::oct << file_mode(work_dir + "/run/.public") << ", .admin mode "
                  << file_mode(work_dir + "/run/.admin") << std::dec << "\n";

        std::cout << "\n== A tool of the login asks NVR_PUBLIC_SOCKET for the Sifter (GET_SF_REQUEST)\n";
        login.command("get_sf");
        show_report("tool", login.report(&hubd, seconds(30)));
        const auto started = sifter.wait_event("start");
        if (started)
            std::cout << "the Sifter (stand-in component) runs as pid " << started->pid << ": " << started->args
                      << "\n";
        // The session tells the master of its Sifter, and the master HubD.
        while (hubd.recv(milliseconds(300))) {
        }
        // The loop above ends at the first 300 ms without a message, so by now the history holds
        // the whole burst that followed the start.
        show_messages(hubd);
        show_log(hubd);

        std::cout << "\n== The login closes its session\n";
        login.command("close");
        serve_admin(admin, hubd);
        show_report("login", login.report(&hubd, seconds(30)));
        // The login's report can come before the master's last messages and log lines; these 200
        // ms let them be read before they are shown.
        hubd.pump(milliseconds(200));
        show_messages(hubd);
        show_log(hubd);
        // Taken before SIGTERM, so that it measures what closing the session removed and not what
        // the daemon's shutdown would. The directory, the component's processes and the shell file
        // must all be gone.
        const bool clean = !file_exists(work_dir) && sifter.alive().empty() &&
                           !file_exists("/tmp/.nivra.session.env." + std::to_string(ns.st_ino));
        std::cout << "work directory " << state(work_dir) << ", Sifter "
                  << (sifter.alive().empty() ? "ended" : "still running") << ", shell file "
                  << state("/tmp/.nivra.session.env." + std::to_string(ns.st_ino)) << "\n";

        std::cout << "\n== SIGTERM\n";
        hubd.signal(SIGTERM);
        const auto end = hubd.wait_exit();
        show_log(hubd);
        // Both a master that is still running after the wait and one that did not end by a normal
        // exit count as failure.
        if (!end || !end->exited) {
            std::cerr << "the master did not exit\n";
            return 1;
        }
        std::cout << "exit status " << end->status << "\n";
        // Success needs both the expected exit status and the clean close found earlier; a master
        // that exits with 107 but left the work directory behind still gives 1.
        return end->status == 107 && clean ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
}
