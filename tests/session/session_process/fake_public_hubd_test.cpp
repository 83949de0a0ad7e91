// The fake public HubD with an event loop of its own, as end-to-end tests use
// it: a client in another process connects, is recorded and answered.

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_public_hubd.h"
#include "nv_test_files.h"

namespace {

// The child: connects, sends one SUBSCRIBE_TO_STAT frame, and exits 0 when
// a STAT_NOTIFICATION frame comes back.
[[noreturn]] void run_client(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(2);
    const char frame[] = {2, 0, 0, 0, 0x08, 0x64};
    if (::write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame))
        ::_exit(3);
    char answer[6];
    size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
        if (n <= 0)
            ::_exit(4);
        got += static_cast<size_t>(n);
    }
    ::_exit(std::memcmp(answer, frame, sizeof frame) == 0 ? 0 : 5);
}

TEST(FakePublicHubd, RecordsAndAnswersAClientInAnotherProcess)
{
    nv_test::scratch_dir_t dir;
    test_hubd::fake_public_hubd_t hubd(dir.file("public"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        run_client(hubd.path());

    auto& client = hubd.accept();
    ASSERT_TRUE(client.wait_frames(1));
    EXPECT_EQ(client.frames()[0], std::string("\x08\x64", 2));
    client.send(test_hubd::stat_notification({}));
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(hubd.client_count(), 1u);

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
