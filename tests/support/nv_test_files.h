#pragma once
// Files for tests: a scratch directory of their own, whole-file reads and
// writes, and a client of a UNIX socket.

#include <optional>
#include <string>
#include <vector>

namespace nv_test {

// A fresh directory under /tmp, removed with everything in it.
class scratch_dir_t {
public:
    scratch_dir_t();
    ~scratch_dir_t();
    scratch_dir_t(const scratch_dir_t&) = delete;
    scratch_dir_t& operator=(const scratch_dir_t&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// TMPDIR names `path` while this lives, so that what the code under test
// makes in its temporary directory lands in the test's own; the former value,
// or none, comes back after.
class tmpdir_scope_t {
public:
    explicit tmpdir_scope_t(const std::string& path);
    ~tmpdir_scope_t();
    tmpdir_scope_t(const tmpdir_scope_t&) = delete;
    tmpdir_scope_t& operator=(const tmpdir_scope_t&) = delete;

private:
    std::optional<std::string> saved;
};

// The whole file; throws when it cannot be opened.
std::string read_file(const std::string& path);
// The whole file, or "" when there is none or it cannot be opened.
std::string read_file_or_empty(const std::string& path);
// Replaces the file's contents; throws when they are not all written.
void write_file(const std::string& path, const std::string& contents);

// A plain stream socket connected to the UNIX socket at `path`, close-on-exec;
// -1 when nothing accepts there or the path does not fit an address.
int connect_to(const std::string& path);
// Sends all of `bytes` on a socket, without SIGPIPE; false when the peer is
// gone or the send fails.
bool send_all(int fd, const std::string& bytes);

// The lines of a text, without their line ends; a last line needs none.
std::vector<std::string> split_lines(const std::string& text);

} // namespace nv_test
