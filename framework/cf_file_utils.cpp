/*
 * Reads and writes files through raw descriptors, and builds digests and the description of an
 * executable on top. Read-only opens go through one helper, and the transfer loops carry on after
 * short transfers and interrupted calls. The exact-size functions come in pairs: one form reports
 * through an error code, the other calls it and throws.
 */
#include "cf_file_utils.h"

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include "cf_error.h"
#include "cf_scoped_fd.h"

namespace {

// Returns a negative value with errno set on failure, so callers check the descriptor and use
// errno straight away. O_CLOEXEC keeps the descriptor from leaking into programs the process
// executes.
int open_read_only(const char* path)
{
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Feeds a file to a digest. Failures of the system calls are system errors
// "open" and "read".
std::string file_digest(const EVP_MD* md, const char* path)
{
    cf_scoped_fd fd(open_read_only(path));
    if (!fd)
        cf_throw_errno("open", errno);
    // Owned by a smart pointer so that the throw on a failed read still frees the context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw std::bad_alloc();
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            cf_throw_errno("read", errno);
        }
        EVP_DigestUpdate(ctx.get(), chunk, static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    // The digest is raw bytes and may contain zeros, so the string needs the explicit length.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Gives every failure of file_digest the same type and layout: digest name, cause, quoted path.
// The result code is worked out from the caught exception, so the cause survives the change of
// type.
std::string named_digest(const EVP_MD* md, const char* name, const std::string& path)
{
    try {
        return file_digest(md, path.c_str());
    } catch (const std::exception& e) {
        throw cf_proto_exception_t(cf_error_code(e),
                                   std::string(name) + ": " + cf_exception_text(e) + ": " + cf_quote_path(path));
    }
}

std::string owner_name(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no fixed limit to suggest.
    if (size == -1)
        size = 16384;
    std::string buffer(static_cast<size_t>(size), '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A uid without an entry yields 0 with `found` null, so both are tested. The name points into
    // `buffer` and is copied into the returned string before that goes away. Without a name the
    // result is the uid in decimal.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

} // namespace

std::string cf_quote_path(const std::string& path)
{
    std::string quoted = "\"";
    for (const char c : path) {
        // Escapes with '&', not a backslash: a"b&c becomes "a&"b&&c".
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string sn_load_file(const boost::filesystem::path& path)
{
    cf_scoped_fd fd(open_read_only(path.c_str()));
    if (!fd)
        cf_throw_path_errno("open", path.native(), errno);
    std::string contents;
    char chunk[2048];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // Only a read of zero bytes ends the loop. A short read just goes round again: 5000 bytes
        // may arrive as 2048, 2048 and 904.
        if (n == 0)
            return contents;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            cf_throw_path_errno("read", path.native(), errno);
        }
        contents.append(chunk, static_cast<size_t>(n));
    }
}

std::string cf_read_file(const std::string& path)
{
    cf_scoped_fd fd(open_read_only(path.c_str()));
    if (!fd)
        cf_throw_path_errno("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        cf_throw_errno("fstat", errno);
    // The size is fixed here: bytes appended later are not read, and a file that shrinks before it
    // is read ends in "unexpected eof". A reported size of 0 gives an empty string without any
    // read.
    std::string contents(static_cast<size_t>(st.st_size), '\0');
    if (!contents.empty())
        cf_read_exact(fd.get(), contents.data(), contents.size());
    return contents;
}

// Pass in a clear `ec`, since success does not reset it. On failure the front of `buf` may already
// be overwritten, and the count read is not reported.
void cf_read_exact(int fd, void* buf, size_t size, boost::system::error_code& ec)
{
    auto* bytes = static_cast<char*>(buf);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            ec = nv::EC_UNEXPECTED_EOF;
            return;
        } else if (errno != EINTR) {
            ec.assign(errno, boost::system::system_category());
            return;
        }
    }
}

void cf_read_exact(int fd, void* buf, size_t size)
{
    boost::system::error_code ec;
    cf_read_exact(fd, buf, size, ec);
    // Tested before the general case, which would otherwise throw the end of file as a system
    // error with the prefix "read".
    if (ec == nv::EC_UNEXPECTED_EOF)
        throw std::runtime_error("unexpected eof");
    if (ec)
        cf_throw_system_error(ec, "read");
}

void cf_write_exact(int fd, const char* data, size_t size, boost::system::error_code& ec)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            // A write of zero bytes sets no errno, so it gets a code of its own; retrying could
            // loop forever.
            ec = nv::EC_UNEXPECTED_ERROR;
            return;
        } else if (errno != EINTR) {
            ec.assign(errno, boost::system::system_category());
            return;
        }
    }
}

void cf_write_exact(int fd, const void* data, size_t size)
{
    boost::system::error_code ec;
    cf_write_exact(fd, static_cast<const char*>(data), size, ec);
    if (ec)
        cf_throw_system_error(ec, "write");
}

std::string cf_file_sha256(const std::string& path) { return named_digest(EVP_sha256(), "SHA256", path); }

std::string cf_file_md5(const boost::filesystem::path& path) { return named_digest(EVP_md5(), "MD5", path.string()); }

nv::AppExeInfo cf_make_app_exe_info(const char* version, int argc, char** argv)
{
    if (argc <= 0)
        throw std::runtime_error("Unknown exe path");
    // argv[0] is used as a path as it stands, so a relative one is resolved against the current
    // directory at the time of the call.
    return cf_make_app_exe_info(version, boost::filesystem::path(argv[0]));
}

nv::AppExeInfo cf_make_app_exe_info(const char* version, const boost::filesystem::path& exe)
{
    // The error can be dropped because a failed canonical returns an empty path, on which the stat
    // below fails and throws.
    boost::system::error_code ignored;
    const auto canonical = boost::filesystem::canonical(exe, ignored);
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0)
        cf_throw_path_errno("stat", canonical.native(), errno);
    if (!S_ISREG(st.st_mode))
        cf_throw_system_error(nv::EC_NOT_A_REGULAR_FILE);

    nv::AppExeInfo info;
    const std::string md5 = cf_file_md5(exe);
    info.set_version(version);
    // This is the status change time: a copy that preserves the modification time still gets a
    // fresh one.
    info.set_install_time(static_cast<uint64_t>(st.st_ctim.tv_sec));
    info.set_modification_time(static_cast<uint64_t>(st.st_mtim.tv_sec));
    info.set_exe_size(static_cast<uint64_t>(st.st_size));
    info.set_exe_md5(md5);
    info.set_exe_owner(owner_name(st.st_uid));
    return info;
}

std::ostream& cf_print_message_json(std::ostream& out, const google::protobuf::Message& message)
{
    std::string json;
    try {
        (void)google::protobuf::util::MessageToJsonString(message, &json);
    } catch (const std::exception&) {
        // Replaces whatever was written before the throw, so the output stays a valid JSON object.
        json = "{}";
    }
    return out << json;
}
