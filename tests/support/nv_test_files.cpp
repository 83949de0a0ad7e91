/*
 * Makes and removes scratch directories, swaps TMPDIR for a scope, reads and writes whole files,
 * and connects and feeds UNIX stream sockets. The two scope types undo in their destructors what
 * their constructors did; the functions keep no state between calls. Both readers share one helper
 * and differ in what they make of a file that does not open.
 */
#include "nv_test_files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace nv_test {

namespace {

// False when the file cannot be opened: each caller says what that means.
bool read_whole(const std::string& path, std::string& contents)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    contents = text.str();
    return true;
}

} // namespace

scratch_dir_t::scratch_dir_t()
{
    // mkdtemp writes the chosen name over the X's, so the pattern must be writable and afterwards
    // holds the path.
    std::string pattern = "/tmp/nv-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

scratch_dir_t::~scratch_dir_t()
{
    // With an error_code, file system errors are not thrown, which in a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

tmpdir_scope_t::tmpdir_scope_t(const std::string& path)
{
    // Copied, because the setenv below may invalidate what getenv points to.
    if (const char* value = std::getenv("TMPDIR"))
        saved = value;
    ::setenv("TMPDIR", path.c_str(), 1);
}

tmpdir_scope_t::~tmpdir_scope_t()
{
    // A TMPDIR that was set but empty is set back to empty; one that was absent is removed again.
    if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

std::string read_file(const std::string& path)
{
    std::string contents;
    if (!read_whole(path, contents))
        throw std::runtime_error("cannot read " + path);
    return contents;
}

std::string read_file_or_empty(const std::string& path)
{
    std::string contents;
    // On failure the string is left untouched, hence empty, so the result is not needed.
    read_whole(path, contents);
    return contents;
}

void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Flushing here brings out write errors that the stream's destructor would swallow.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int connect_to(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, as it leaves no room for the final null.
    // That null comes from the zeroed address, since copy adds none.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool send_all(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        // send may take only part: if 4 of 10 bytes go, the next call starts at offset 4 with 6
        // left.
        const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

} // namespace nv_test
