// The stand-alone command line of the real executable: what a person who
// starts it by hand sees, byte for byte, and its exit status.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <openssl/evp.h>

#include "test_support.h"

namespace {

// Both macros come from outside this source: the path of the program under test and the version it
// is expected to report.
const std::string exe = NIVRA_SESSION_EXE;
const std::string version = NIVRA_VERSION;

const std::string help = "Command line options:\n"
                         "  -h [ --help ]         print help message and exit\n"
                         "  -v [ --version ]      print version and exit\n"
                         "\n";
// Built from version at start-up. That works because objects in one source file are initialised in
// the order of their definition, so version has to stay above it.
const std::string version_line = "nivra-session " + version + "\n";
// Expected on stdout with status 1, unlike parse errors, which go to stderr with status 125.
const std::string refusal = "Cannot run standalone. See nivra-session(1) for details.\n";

// args leaves out the program name, which the test puts in front. out and err are compared in
// full.
struct command_row_t {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// Puts each argument in quotes, so that {"-v", "-h"} reads nivra-session '-v' '-h' and cannot be
// mistaken for a single argument.
std::string describe(const std::vector<std::string>& args)
{
    std::string text = "nivra-session";
    for (const auto& arg : args)
        text += " '" + arg + "'";
    return text;
}

TEST(CommandLine, AnswersOrRefusesByteForByte)
{
    // Long names match in either case and by a prefix such as --ver. When several switches are
    // given, their order does not matter: help wins over version, and version wins over the
    // application info. With no switch at all the program refuses to run.
    const command_row_t rows[] = {
        {{}, refusal, "", 1},
        {{"--help"}, help, "", 0},
        {{"-h"}, help, "", 0},
        {{"--HELP"}, help, "", 0},
        {{"--h"}, help, "", 0},
        {{"--version"}, version_line, "", 0},
        {{"-v"}, version_line, "", 0},
        {{"--Version"}, version_line, "", 0},
        {{"--ver"}, version_line, "", 0},
        {{"-hv"}, help, "", 0},
        {{"-vh"}, help, "", 0},
        {{"-v", "-h"}, help, "", 0},
        {{"--dump-app-info", "--version"}, version_line, "", 0},
        {{"--version", "--dump"}, version_line, "", 0},
        {{"--"}, refusal, "", 1},
        // Short names keep their case.
        {{"-H"}, "", "Error: unrecognised option '-H'\n", 125},
        {{"-V"}, "", "Error: unrecognised option '-V'\n", 125},
        {{"-x"}, "", "Error: unrecognised option '-x'\n", 125},
        {{"--foo"}, "", "Error: unrecognised option '--foo'\n", 125},
        {{"--help=yes"}, "", "Error: option '--help' does not take any arguments\n", 125},
        {{"run"}, "", "Error: too many positional options have been specified on the command line\n", 125},
        // The whole line is parsed before any switch acts.
        {{"--version", "extra"},
         "",
         "Error: too many positional options have been specified on the command line\n",
         125},
        {{"--help", "--foo"}, "", "Error: unrecognised option '--foo'\n", 125},
    };
    for (const auto& row : rows) {
        // The program's path is also its argv[0]; the last test in this file passes a different
        // name there.
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const auto result = run_program(exe, argv, {});
        EXPECT_EQ(result.out, row.out) << describe(row.args);
        EXPECT_EQ(result.err, row.err) << describe(row.args);
        EXPECT_EQ(result.status, row.status) << describe(row.args);
    }
}

std::string base64(const std::string& bytes)
{
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends. The 16 bytes of an MD5 digest need 4 * 6 + 1 = 25.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length does not count the NUL, so this cuts it off: 25 becomes 24 for a digest,
    // and empty input gives an empty string.
    text.resize(static_cast<size_t>(n));
    return text;
}

// Returns the raw digest bytes, not hex digits; expected_info() encodes them as base64.
std::string md5_of_file(const std::string& path)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    std::ifstream in(path, std::ios::binary);
    char chunk[1 << 16];
    // The last, shorter read sets the stream's fail state but still delivers bytes, which gcount()
    // reports. A file of 70000 bytes is hashed as 65536 and then 4464, and the next read yields 0
    // and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), chunk, static_cast<size_t>(in.gcount()));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

// The JSON line that describes `path` owned by `owner`.
std::string expected_info(const std::string& path, const std::string& owner)
{
    struct stat st {};
    // The message cannot equal any JSON line, so a failed stat makes the comparison fail and names
    // the path in its output.
    if (::stat(path.c_str(), &st) != 0)
        return "cannot stat " + path;
    // Numbers are written as quoted strings, in whole seconds and bytes. installTime is taken from
    // the inode change time, which also moves on chmod and chown, while modificationTime follows
    // the contents.
    return "{\"version\":\"" + version + "\",\"installTime\":\"" + std::to_string(st.st_ctim.tv_sec) +
           "\",\"modificationTime\":\"" + std::to_string(st.st_mtim.tv_sec) + "\",\"exeSize\":\"" +
           std::to_string(st.st_size) + "\",\"exeMd5\":\"" + base64(md5_of_file(path)) + "\",\"exeOwner\":\"" +
           base64(owner) + "\"}\n";
}

std::string owner_of(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    const passwd* entry = ::getpwuid(st.st_uid);
    // A user without a passwd entry is shown by the decimal user id. The name is copied into the
    // returned string, because getpwuid may reuse its buffer on the next call.
    return entry ? entry->pw_name : std::to_string(st.st_uid);
}

TEST(CommandLine, DumpAppInfoDescribesTheRunningExecutable)
{
    const auto result = run_program(exe, {exe, "--dump-app-info"}, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected_info(exe, owner_of(exe)));

    // The switch may be shortened and written in capitals; the output must be the same as for the
    // full name.
    const auto abbreviated = run_program(exe, {exe, "--DUMP"}, {});
    EXPECT_EQ(abbreviated.out, result.out);
}

TEST(CommandLine, DumpAppInfoIgnoresWhatTheProgramNameNames)
{
    scratch_dir_t dir;
    // A file of the program's name in the working directory, and a copy of
    // the program owned by a user the system does not know.
    write_file(dir.file("nivra-session"), "not the program\n");
    const std::string copy = dir.file("copy-of-nivra-session");
    // The copy has its own times and owner, so its description differs from that of the original
    // even though size and digest agree.
    boost::filesystem::copy_file(exe, copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    // Giving a file to another user needs privileges, so the test stops here when it runs without
    // them. The mode is set first, while the file still belongs to the caller.
    ASSERT_EQ(::chown(copy.c_str(), 4321, 4321), 0);

    // argv[0] matches the decoy in the working directory, yet the answer must describe the file
    // that was really started.
    const auto by_name = run_program(exe, {"nivra-session", "--dump-app-info"}, {}, dir.path());
    EXPECT_EQ(by_name.status, 0);
    EXPECT_EQ(by_name.out, expected_info(exe, owner_of(exe)));

    const auto copied = run_program(copy, {"nivra-session", "--dump-app-info"}, {}, dir.path());
    EXPECT_EQ(copied.status, 0) << copied.err;
    // No passwd entry is expected for user id 4321, so the owner is the encoded number.
    EXPECT_EQ(copied.out, expected_info(copy, "4321"));
}

} // namespace
