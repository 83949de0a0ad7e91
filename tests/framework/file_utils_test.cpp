// Whole-file and exact-size transfers, interrupted system calls, file
// identities, digests, the description of an executable and JSON printing.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <openssl/evp.h>

#include "cf_error.h"
#include "cf_file_identity.h"
#include "cf_file_utils.h"
#include "cf_log.h"
#include "log.pb.h"
#include "test_support.h"

namespace {

// Checks file helpers by running each against files in a scratch directory, pipes and device or
// /proc entries, then comparing results with values worked out independently. Most tests are
// tables: a row holds a callable and its expected outcome, and a loop runs the rows and labels
// failures with the row's name. Helpers that report through an error code and those that throw are
// both exercised, down to the exact message text. The interrupted-call test adds a second thread
// and a process-wide signal handler, which it puts back at the end. The last test needs no files
// and compares printed JSON as whole strings.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Returns the raw digest bytes, not hex, computed in a single call over the whole buffer. The
// tests use it as the reference for helpers that digest a file. Only the first `length` bytes of
// the buffer are kept: 16 for MD5, 32 for SHA-256.
std::string digest_of(const EVP_MD* md, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), length);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own `dir` and
// files from one test never reach another.
class FileUtils : public ::testing::Test {
protected:
    scratch_dir_t dir;
};

TEST_F(FileUtils, LoadsWholeFilesAndProcEntries)
{
    const std::string path = dir.file("data");
    std::string contents;
    // The bytes run from 0 to 250 and start again, so the contents include NUL and newline. A
    // period of 251 does not line up with power-of-two block sizes, so a dropped or repeated block
    // changes the contents.
    for (int i = 0; i < 5000; ++i)
        contents += static_cast<char>(i % 251);
    write_file(path, contents);
    EXPECT_EQ(sn_load_file(path), contents);
    EXPECT_EQ(cf_read_file(path), contents);
    // The same path is written again, so an empty result also depends on the former 5000 bytes
    // being gone.
    write_file(path, "");
    EXPECT_EQ(sn_load_file(path), "");
    EXPECT_EQ(cf_read_file(path), "");

    // A /proc entry shows a size of 0: only the reader to end of file sees it.
    EXPECT_NE(sn_load_file("/proc/self/status").find("Name:"), std::string::npos);
    EXPECT_EQ(cf_read_file("/proc/self/status"), "");
}

TEST_F(FileUtils, LoadFailuresNameTheCallAndPath)
{
    const struct {
        const char* name;
        std::function<void()> call;
        const char* what;
        std::string path;
        int err;
    } rows[] = {
        {"missing file, to end of file", [&] { sn_load_file(dir.file("missing")); }, "open", dir.file("missing"),
         ENOENT},
        {"directory, to end of file", [&] { sn_load_file(dir.path()); }, "read", dir.path(), EISDIR},
        {"missing file, by size", [&] { cf_read_file(dir.file("missing")); }, "open", dir.file("missing"), ENOENT},
    };
    for (const auto& row : rows) {
        try {
            row.call();
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << row.name << ": no exception";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), row.err) << row.name;
            EXPECT_EQ(e.path1().string(), row.path) << row.name;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test, for example for "open: ". The rest of the message is left open.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(row.what) + ": ", 0), 0u) << e.what();
        }
    }
}

TEST_F(FileUtils, ExactTransfers)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    boost::system::error_code ec;
    // Writer and reader are the same thread here. That works because these few bytes fit in the
    // pipe's buffer, so the writes do not wait for a reader.
    cf_write_exact(fds[1], "abcdef", 6, ec);
    EXPECT_FALSE(ec);
    cf_write_exact(fds[1], static_cast<const void*>("gh"), 2);
    char buffer[16] = {};
    // Reads of 3 and 5 bytes cut across the writes of 6 and 2: a pipe is a byte stream, and the
    // second read has to join "def" and "gh".
    cf_read_exact(fds[0], buffer, 3, ec);
    EXPECT_FALSE(ec);
    cf_read_exact(fds[0], buffer + 3, 5);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");

    // Success leaves the caller's code untouched; size 0 always succeeds.
    ec = nv::EC_NOT_READY;
    cf_write_exact(fds[1], "x", 1, ec);
    cf_read_exact(fds[0], buffer, 1, ec);
    // Descriptor -1 would give EBADF if a read were attempted and reported, so the unchanged code
    // shows that size 0 is settled without one.
    cf_read_exact(-1, buffer, 0, ec);
    EXPECT_EQ(ec, nv::EC_NOT_READY);

    // End of file after part of the bytes.
    cf_write_exact(fds[1], "xy", 2);
    ::close(fds[1]);
    // The code still holds EC_NOT_READY from the step above; clearing it makes the next value the
    // work of this call alone.
    ec.clear();
    // Two of the five bytes arrive, then end of file. The write end had to be closed first, or the
    // read would wait for the other three.
    cf_read_exact(fds[0], buffer, 5, ec);
    EXPECT_EQ(ec, nv::EC_UNEXPECTED_EOF);
    try {
        // The pipe is now drained, so this covers end of file before the first byte, through the
        // throwing form.
        cf_read_exact(fds[0], buffer, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unexpected eof");
    }
    ::close(fds[0]);

    // The rows use the number of a descriptor that has just been closed. Nothing may open a file
    // between that close and the loop, because the kernel hands out the lowest free number and the
    // calls could then succeed.
    const struct {
        const char* name;
        std::function<void(boost::system::error_code&)> reporting;
        std::function<void()> throwing;
        int err;
        const char* what;
    } failures[] = {
        {"read of a closed descriptor", [&](auto& code) { cf_read_exact(fds[0], buffer, 1, code); },
         [&] { cf_read_exact(fds[0], buffer, 1); }, EBADF, "read: Bad file descriptor [system:9]"},
        {"write of a closed descriptor", [&](auto& code) { cf_write_exact(fds[0], "x", 1, code); },
         [&] { cf_write_exact(fds[0], "x", 1); }, EBADF, "write: Bad file descriptor [system:9]"},
    };
    for (const auto& row : failures) {
        boost::system::error_code code;
        row.reporting(code);
        EXPECT_EQ(code, boost::system::error_code(row.err, boost::system::system_category())) << row.name;
        try {
            row.throwing();
            ADD_FAILURE() << row.name << ": no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), row.err) << row.name;
            EXPECT_STREQ(e.what(), row.what) << row.name;
        }
    }

    // On Linux each write to /dev/full fails with ENOSPC, which gives a write error on a valid
    // descriptor. Where the device cannot be opened the check is skipped.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
        boost::system::error_code code;
        cf_write_exact(full, "x", 1, code);
        EXPECT_EQ(code, boost::system::error_code(ENOSPC, boost::system::system_category()));
        ::close(full);
    }
}

// Raised in the handler and read by the test, hence atomic. It is never reset, so each row
// compares it with a value taken beforehand.
std::atomic<int> signals_seen{0};
void count_signal(int) { ++signals_seen; }

// `writes` tells which end of the pipe `transfer` gets, and whether `data` is the source or the
// buffer to fill. The throwing forms ignore `ec`, which then stays clear.
struct interrupt_row_t {
    const char* name;
    bool writes;
    std::function<void(int fd, std::string& data, boost::system::error_code& ec)> transfer;
};

// A call blocked on a full or empty pipe is interrupted by a signal
// installed without SA_RESTART; it must go on with no byte lost or doubled.
TEST_F(FileUtils, InterruptedCallsAreRepeated)
{
    // Zero initialization leaves sa_flags at 0, and that is what keeps SA_RESTART out.
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const interrupt_row_t rows[] = {
        {"cf_write_all", true,
         [](int fd, std::string& data, boost::system::error_code&) { cf_write_all(fd, data.data(), data.size()); }},
        {"cf_write_exact reporting", true,
         [](int fd, std::string& data, boost::system::error_code& ec) {
             cf_write_exact(fd, data.data(), data.size(), ec);
         }},
        {"cf_write_exact throwing", true,
         [](int fd, std::string& data, boost::system::error_code&) {
             cf_write_exact(fd, static_cast<const void*>(data.data()), data.size());
         }},
        {"cf_read_exact reporting", false,
         [](int fd, std::string& data, boost::system::error_code& ec) {
             cf_read_exact(fd, data.data(), data.size(), ec);
         }},
        {"cf_read_exact throwing", false,
         [](int fd, std::string& data, boost::system::error_code&) { cf_read_exact(fd, data.data(), data.size()); }},
    };
    std::string payload;
    // 300000 bytes are well above the usual 64 KiB pipe capacity, so a transfer cannot finish in
    // one step. The cycling letters reveal lost or doubled bytes and never match the '#' of the
    // filler.
    for (int i = 0; i < 300000; ++i)
        payload += static_cast<char>('a' + i % 26);

    for (const auto& row : rows) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const int reader = fds[0];
        const int writer = fds[1];
        // For a write: fill the pipe first, so the call blocks at once.
        std::string filler;
        if (row.writes) {
            ::fcntl(writer, F_SETFL, O_NONBLOCK);
            const std::string block(4096, '#');
            ssize_t n;
            // In non-blocking mode the write on a full pipe returns -1 instead of hanging, which
            // ends the loop. A write may be partial, so the filler grows by what was accepted.
            // Blocking mode is then restored, without which the tested call would fail rather than
            // wait.
            while ((n = ::write(writer, block.data(), block.size())) > 0)
                filler.append(block.data(), static_cast<size_t>(n));
            ::fcntl(writer, F_SETFL, 0);
        }
        const int seen_before = signals_seen;
        // Taken before the helper starts: inside the helper, pthread_self would name the helper,
        // and the signal would miss the blocked call.
        const pthread_t blocked = ::pthread_self();
        std::string other_side;
        std::thread helper([&] {
            // Gives the main thread time to enter the transfer and block, so that the signal finds
            // it waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::pthread_kill(blocked, SIGUSR1);
            // The pipe stays full or empty a little longer, so the signal alone ends the wait and
            // the call has to start waiting again.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (row.writes) {
                char chunk[65536];
                // Stops by count, since the write end stays open until after the join and end of
                // file would not come.
                while (other_side.size() < filler.size() + payload.size()) {
                    const ssize_t n = ::read(reader, chunk, sizeof chunk);
                    if (n <= 0)
                        break;
                    other_side.append(chunk, static_cast<size_t>(n));
                }
            } else {
                cf_write_all(writer, payload.data(), payload.size());
            }
        });
        // cf_read_exact is asked for data.size() bytes, so the destination has its full length
        // beforehand.
        std::string data = row.writes ? payload : std::string(payload.size(), '\0');
        boost::system::error_code ec;
        row.transfer(row.writes ? writer : reader, data, ec);
        // The helper fills `other_side`, so it may be compared only after the join.
        helper.join();
        EXPECT_FALSE(ec) << row.name << ": " << ec.message();
        EXPECT_GT(signals_seen, seen_before) << row.name;
        if (row.writes)
            EXPECT_TRUE(other_side == filler + payload) << row.name;
        else
            EXPECT_TRUE(data == payload) << row.name;
        ::close(reader);
        ::close(writer);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(FileUtils, FileIdentity)
{
    const std::string path = dir.file("watched");
    write_file(path, "one");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const cf_file_identity_t identity(st);
    EXPECT_TRUE(cf_file_identity_t() == cf_file_identity_t());
    EXPECT_TRUE(identity != cf_file_identity_t());
    EXPECT_FALSE(identity.changed(st));
    EXPECT_FALSE(identity.changed(path));

    // Only whole seconds of the change time count.
    struct stat finer = st;
    // The remainder keeps the field in its valid range: 999999999 becomes 0, and any other value
    // goes up by one.
    finer.st_ctim.tv_nsec = (st.st_ctim.tv_nsec + 1) % 1000000000;
    EXPECT_FALSE(identity.changed(finer));
    struct stat later = st;
    later.st_ctim.tv_sec += 1;
    EXPECT_TRUE(identity.changed(later));
    EXPECT_TRUE(identity != cf_file_identity_t(later));
    struct stat other_device = st;
    other_device.st_dev += 1;
    EXPECT_TRUE(identity.changed(other_device));
    // Size and modification time are not part of it.
    struct stat bigger = st;
    bigger.st_size += 100;
    bigger.st_mtim.tv_sec += 100;
    EXPECT_FALSE(identity.changed(bigger));

    // Replaced by a rename: a new inode.
    const std::string replacement = dir.file("replacement");
    write_file(replacement, "two");
    // Both files exist just before the rename, so their inodes must differ; deleting and
    // recreating the file could reuse the old number.
    ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
    EXPECT_TRUE(identity.changed(path));

    // A path that no longer exists counts as changed and does not throw.
    EXPECT_TRUE(identity.changed(dir.file("missing")));
    try {
        // `path` is a regular file, so looking below it fails with ENOTDIR. Unlike a missing file,
        // this error is thrown.
        identity.changed(path + "/below");
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);
        EXPECT_STREQ(e.what(), "stat: Not a directory [system:20]");
    }
}

TEST_F(FileUtils, Digests)
{
    std::string large;
    // The cast keeps the low byte: i = 37 gives 259, stored as 3. As 7 is odd, all 256 byte values
    // occur.
    for (int i = 0; i < 20000; ++i)
        large += static_cast<char>(i * 7);
    const struct {
        const char* name;
        std::string contents;
        std::string sha256;
        std::string md5;
    } rows[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"several chunks", large, hex(digest_of(EVP_sha256(), large)), hex(digest_of(EVP_md5(), large))},
    };
    for (const auto& row : rows) {
        const std::string path = dir.file("digest");
        write_file(path, row.contents);
        const std::string sha = cf_file_sha256(path);
        const std::string md5 = cf_file_md5(path);
        EXPECT_EQ(sha.size(), 32u) << row.name;
        EXPECT_EQ(md5.size(), 16u) << row.name;
        EXPECT_EQ(hex(sha), row.sha256) << row.name;
        EXPECT_EQ(hex(md5), row.md5) << row.name;
    }

    // This file is never created; only its name matters. In the message, '&' is the escape
    // character: each quote becomes &" and the ampersand becomes &&.
    const std::string odd = dir.file("odd \"name\" & more");
    const struct {
        const char* name;
        std::function<void()> call;
        // The exception carries a code of the nv set, while the system's errno shows only in the
        // text: ENOENT becomes EC_NO_SUCH_ENTRY, and EISDIR the general EC_UNEXPECTED_ERROR.
        int code;
        std::string text;
    } failures[] = {
        {"MD5 of a missing file", [&] { cf_file_md5(dir.file("missing")); }, nv::EC_NO_SUCH_ENTRY,
         "MD5: open: No such file or directory [system:2]: \"" + dir.file("missing") + "\""},
        {"SHA-256 of a directory", [&] { cf_file_sha256(dir.path()); }, nv::EC_UNEXPECTED_ERROR,
         "SHA256: read: Is a directory [system:21]: \"" + dir.path() + "\""},
        {"a path with quotes and ampersands", [&] { cf_file_md5(odd); }, nv::EC_NO_SUCH_ENTRY,
         "MD5: open: No such file or directory [system:2]: \"" + dir.path() + "/odd &\"name&\" && more\""},
    };
    for (const auto& row : failures) {
        try {
            row.call();
            ADD_FAILURE() << row.name << ": no exception";
        } catch (const cf_proto_exception_t& e) {
            EXPECT_EQ(e.code, row.code) << row.name;
            EXPECT_EQ(e.what(), row.text) << row.name;
        }
    }
}

TEST_F(FileUtils, DescribesAnExecutable)
{
    const std::string exe = dir.file("program");
    write_file(exe, "#!/bin/sh\nexit 0\n");
    const std::string link = dir.file("link-to-program");
    ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
    struct stat st {};
    // These are the expected values for all three forms, the link included, since its target is
    // what gets described. The file must stay untouched until the loop ends; the chown further
    // down would move the change time that install_time is compared with.
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);

    const struct {
        const char* name;
        std::function<nv::AppExeInfo()> make;
    } forms[] = {
        {"by path", [&] { return cf_make_app_exe_info("1.2.3", exe); }},
        {"through a symbolic link", [&] { return cf_make_app_exe_info("1.2.3", link); }},
        {"by arguments",
         [&] {
             char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
             return cf_make_app_exe_info("1.2.3", 1, argv);
         }},
    };
    for (const auto& form : forms) {
        const auto info = form.make();
        EXPECT_EQ(info.version(), "1.2.3") << form.name;
        EXPECT_EQ(info.install_time(), static_cast<uint64_t>(st.st_ctim.tv_sec)) << form.name;
        EXPECT_EQ(info.modification_time(), static_cast<uint64_t>(st.st_mtim.tv_sec)) << form.name;
        EXPECT_EQ(info.exe_size(), static_cast<uint64_t>(st.st_size)) << form.name;
        EXPECT_EQ(hex(info.exe_md5()), hex(digest_of(EVP_md5(), read_file(exe)))) << form.name;
        // The file belongs to the user running the test, so this expects root, as does the chown
        // below.
        EXPECT_EQ(info.exe_owner(), "root") << form.name;
    }

    // An owner the user database does not know shows as the number.
    ASSERT_EQ(::chown(exe.c_str(), 4321, 4321), 0);
    EXPECT_EQ(cf_make_app_exe_info("1", exe).exe_owner(), "4321");

    try {
        // A directory can be examined with stat, so the refusal rests on the file type and not on
        // a failed call.
        cf_make_app_exe_info("1", dir.path());
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), nv::EC_NOT_A_REGULAR_FILE);
        EXPECT_STREQ(e.what(), "Not a regular file [nv.Error:33]");
    }
    try {
        cf_make_app_exe_info("1", dir.file("missing"));
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()).rfind("stat: ", 0), 0u) << e.what();
    }
    try {
        // With no arguments there is no argv[0] to take a path from, and the null argv must not be
        // read.
        cf_make_app_exe_info("1", 0, nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown exe path");
    }
}

TEST(JsonPrinting, CompactWithSetFieldsOnly)
{
    const struct {
        const char* name;
        std::function<std::string()> print;
        std::string json;
    } rows[] = {
        {"empty",
         [] {
             std::ostringstream out;
             cf_print_message_json(out, nv::AppExeInfo());
             return out.str();
         },
         "{}"},
        {"executable description",
         [] {
             // The unset times do not appear in the output. In protobuf's JSON mapping 64-bit
             // integers are quoted and bytes fields are base64: 01 02 becomes "AQI=" and "root"
             // becomes "cm9vdA==".
             nv::AppExeInfo info;
             info.set_version("1.0");
             info.set_exe_size(5);
             info.set_exe_md5(std::string("\x01\x02", 2));
             info.set_exe_owner("root");
             std::ostringstream out;
             cf_print_message_json(out, info);
             return out.str();
         },
         R"({"version":"1.0","exeSize":"5","exeMd5":"AQI=","exeOwner":"cm9vdA=="})"},
        {"enumerations by name",
         [] {
             nv::Log log;
             log.set_type(nv::Log::STDERR);
             log.set_show_timestamp(true);
             std::ostringstream out;
             // Writing "|" to the returned stream shows that calls can be chained and that no
             // newline follows the JSON.
             cf_print_message_json(out, log) << "|";
             return out.str();
         },
         R"({"type":"STDERR","showTimestamp":true}|)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.print(), row.json) << row.name;
}

} // namespace
