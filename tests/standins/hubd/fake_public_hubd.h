#pragma once
// A stand-in for HubD's public socket in tests: it listens on a UNIX socket
// path, accepts the session's connection, records every frame the session
// sends, and pushes notifications, replies and raw bytes of the test's
// choosing.
//
// Everything runs on the test's thread. While it waits (accept, receive,
// settle) it runs the event loop it was given, so that code under test on
// that loop answers in between; for a daemon in another process it runs an
// idle loop of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hubd_public_ipc.pb.h"
#include "nv_test_peer.h"

namespace test_hubd {

using namespace std::chrono_literals;

// Bounds a hang only, so generous: a daemon may be starting under a
// sanitizer on a busy machine, which takes more than ten seconds.
constexpr std::chrono::milliseconds public_accept_wait = 60s;

// One accepted client of the fake public socket.
class public_client_t {
public:
    public_client_t(boost::asio::io_context& io, int fd) : peer(io, fd) {}

    // Every frame body received so far, in order of arrival.
    const std::vector<std::string>& frames() const { return frames_; }
    // Reads until `count` frames have arrived in all; false when they do not
    // come in time or the client closes first.
    bool wait_frames(size_t count, std::chrono::milliseconds wait = nv_test::peer_wait);
    // The oldest frame not yet taken, parsed; waits for one when all are
    // taken. Nothing when none comes in time or it does not parse.
    std::optional<nv::Public2HubdMessage> receive(std::chrono::milliseconds wait = nv_test::peer_wait);
    // As receive, and nothing when the message does not carry `tag`.
    std::optional<nv::Public2HubdMessage> expect(nv::Public2HubdMessage::MessageTag tag,
                                                 std::chrono::milliseconds wait = nv_test::peer_wait);

    void send(const nv::Hubd2PublicMessage& message) { peer.send_frame(message.SerializeAsString()); }
    void send_frame(const std::string& body) { peer.send_frame(body); }
    void send_raw(const std::string& bytes) { peer.send_raw(bytes); }

    // True once the client has closed its end; frames arriving meanwhile
    // are recorded.
    bool wait_closed(std::chrono::milliseconds wait = nv_test::peer_wait);
    // Runs the event loop for a while, then records what has arrived: for
    // checks that nothing (more) happens.
    void settle(std::chrono::milliseconds wait = 50ms);
    // Runs the event loop until `done` holds; false when it does not in time.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds wait = nv_test::peer_wait);
    // Closes the stand-in's end, as HubD going away would.
    void close() { peer.close(); }

private:
    // Reads one more frame into `frames_`.
    bool read_frame(std::chrono::milliseconds wait);

    nv_test::raw_peer_t peer;
    std::vector<std::string> frames_;
    size_t taken = 0;
};

class fake_public_hubd_t {
public:
    // Listens on `path` (an old socket file there is replaced) and runs `io`
    // while it waits.
    fake_public_hubd_t(std::string path, boost::asio::io_context& io);
    // The same with an event loop of its own, for a session in another
    // process.
    explicit fake_public_hubd_t(std::string path);
    // Closes every client and the listening socket and removes the path.
    ~fake_public_hubd_t();
    fake_public_hubd_t(const fake_public_hubd_t&) = delete;
    fake_public_hubd_t& operator=(const fake_public_hubd_t&) = delete;

    const std::string& path() const { return path_; }
    // The next client to connect. Throws std::runtime_error when none
    // connects in time.
    public_client_t& accept(std::chrono::milliseconds wait = public_accept_wait);
    // Clients accepted so far, oldest first.
    size_t client_count() const { return clients.size(); }
    public_client_t& client(size_t index) { return *clients.at(index); }

private:
    void listen();

    std::unique_ptr<boost::asio::io_context> own_io;
    boost::asio::io_context& io;
    std::string path_;
    int listener = -1;
    std::vector<std::unique_ptr<public_client_t>> clients;
};

// --- What HubD pushes ---
nv::Hubd2PublicMessage config_notification(uint32_t revision, const nv::AppConfig& config);
nv::Hubd2PublicMessage lexmap_notification(const nv::LexMap& active, const nv::LexMap& hardcoded,
                                           const nv::LexMap& master);
nv::Hubd2PublicMessage appinfo_notification(const std::vector<nv::AppInfo>& entries);
nv::Hubd2PublicMessage incidents_notification(const std::vector<nv::NetIncident>& incidents);
nv::Hubd2PublicMessage stat_notification(const std::vector<nv::AppStat>& entries);
nv::Hubd2PublicMessage update_notification(const nv::UpdateInfo& info);
// A reply carrying only its tag; the test adds the payload.
nv::Hubd2PublicMessage reply(nv::Hubd2PublicMessage::MessageTag tag);

} // namespace test_hubd
