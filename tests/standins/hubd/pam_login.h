#pragma once
// A login as a login program runs it: a child process in a mount namespace
// of its own that opens and closes its session through libpam and the real
// PAM module, with a service file of the caller's making, and that asks the
// session's ".public" for the Sifter as the user's tools would, at the path
// the module published.
//
// The child takes one command at a time and answers it with a report; the
// caller serves HubD's admin socket meanwhile (admin_socket_t), since the
// module waits for HubD's answer.

#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

namespace test_hubd {

class hubd_t;

class pam_login_t {
public:
    // Writes the service file "<dir>/pam.d/nivra-login", one "session" line
    // each for open and for close, naming `module` and `admin_socket`, and
    // starts the login. Throws when it cannot.
    pam_login_t(const std::string& dir, const std::string& module, const std::string& admin_socket);
    // Ends the login (killed when it does not end) and reaps it.
    ~pam_login_t();
    pam_login_t(const pam_login_t&) = delete;
    pam_login_t& operator=(const pam_login_t&) = delete;

    pid_t pid() const { return pid_; }

    // Commands:
    //   open    pam_open_session; reports "pam_open_session: <result>" and
    //           each of NVR_PUBLIC_SOCKET and NVR_ADMIN_SOCKET as
    //           "NAME=value" when set, and the environment file's lines
    //   get_sf  GET_SF_REQUEST on NVR_PUBLIC_SOCKET; reports the answer in
    //           protobuf short text, or what went wrong
    //   close   pam_close_session; reports "pam_close_session: <result>"
    void command(const std::string& name);
    // The report of the last command, lines joined with '\n'; nothing when
    // none comes within `timeout`. With `hubd`, the daemon's output is read
    // while it waits.
    std::optional<std::string> report(hubd_t* hubd, std::chrono::milliseconds timeout);

    static constexpr const char* service = "nivra-login";

private:
    pid_t pid_ = -1;
    int command_fd = -1;
    int report_fd = -1;
};

} // namespace test_hubd
