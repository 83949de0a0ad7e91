// A stand-in for the PARSEC library, for tests only: process labels in files
// of a state directory that every process can read, file labels in an
// extended attribute, every call logged, and failures on demand. See
// standin_parsec.h for the interface that tests use.
#include "standin_parsec.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <type_traits>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const pdp_label default_label = {0, 0, 0, 0};

// Read from the environment at each call, so a test may change the variables between calls. An
// unset variable and an empty one look alike.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A misused stand-in must fail the test loudly rather than answer something.
[[noreturn]] void misuse(const std::string& text)
{
    std::fprintf(stderr, "PARSEC stand-in: %s\n", text.c_str());
    std::abort();
}

// The one text form of a label, for the state files, the attribute and the log: {1, 0, 0x3, 0}
// becomes "1:0:0x3:0x0", which parse_label reads back. The longest takes 47 characters. "null"
// serves the log alone; parse_label aborts on it.
std::string text_of(const pdp_label* label)
{
    if (!label)
        return "null";
    char text[96];
    std::snprintf(text, sizeof text, "%" PRIu32 ":%" PRIu32 ":0x%" PRIx64 ":0x%x", label->lev, label->ilev, label->cat,
                  static_cast<unsigned>(label->type));
    return text;
}

// A decimal number, or with `hex` a hexadecimal one after "0x", ended by
// `end`; `text` moves past the end.
bool parse_number(const char*& text, bool hexadecimal, uint64_t max, char end, uint64_t& value)
{
    if (hexadecimal) {
        if (text[0] != '0' || text[1] != 'x')
            return false;
        text += 2;
    }
    // strtoull would skip white space and take a sign, so that "-1" would wrap to a huge number;
    // asking for a digit first rules this out.
    if (!(hexadecimal ? std::isxdigit(static_cast<unsigned char>(*text))
                      : std::isdigit(static_cast<unsigned char>(*text))))
        return false;
    char* stop = nullptr;
    // strtoull reports overflow only through errno, so it must start at 0. A successful parse thus
    // leaves errno at 0, and a caller that needs an older value must save it first.
    errno = 0;
    const unsigned long long number = std::strtoull(text, &stop, hexadecimal ? 16 : 10);
    if (errno != 0 || number > max || *stop != end)
        return false;
    value = number;
    text = stop + (end ? 1 : 0);
    return true;
}

// Label text, optionally followed by one line end.
pdp_label parse_label(std::string text, const std::string& where)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    const char* p = text.c_str();
    uint64_t lev = 0, ilev = 0, cat = 0, type = 0;
    // Each call moves p past its separator, so the order here is the order of the text:
    // "1:0:0x3:0x0" gives 1, 0, 3, 0. The limits are those of the fields, so the casts below lose
    // nothing.
    if (!parse_number(p, false, UINT32_MAX, ':', lev) || !parse_number(p, false, UINT32_MAX, ':', ilev) ||
        !parse_number(p, true, UINT64_MAX, ':', cat) || !parse_number(p, true, UINT16_MAX, '\0', type))
        misuse("bad label text in " + where + ": \"" + text + "\"");
    return {static_cast<uint32_t>(lev), static_cast<uint32_t>(ilev), cat, static_cast<uint16_t>(type)};
}

std::string quoted(const char* path)
{
    if (!path)
        return "null";
    std::string text = "\"";
    // Escapes quotes, backslashes and line ends, so that a path cannot break the one-line form of
    // the log.
    for (const char* c = path; *c; ++c) {
        if (*c == '"' || *c == '\\')
            text += '\\';
        if (*c == '\n')
            text += "\\n";
        else
            text += *c;
    }
    return text + '"';
}

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string failed(const char* result, int err) { return std::string(result) + " errno=" + std::to_string(err); }

// One write per line, appended, so that lines of concurrent processes stay
// whole. Keeps errno: callers log after setting it.
void log_call(const std::string& call, const std::string& result)
{
    const int saved = errno;
    const std::string dir = env(standin_parsec_dir_env);
    if (!dir.empty()) {
        std::string line = "pid=" + std::to_string(::getpid()) + " " + call;
        if (!result.empty())
            line += " -> " + result;
        line += '\n';
        // Opened anew for each line, so the log follows the variable when it changes. A file that
        // cannot be opened costs the line only, and the call goes on.
        const int fd =
            ::open((dir + "/" + standin_parsec_calls).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                misuse("cannot write " + dir + "/" + standin_parsec_calls);
            ::close(fd);
        }
    }
    errno = saved;
}

// --- Failures on demand -----------------------------------------------------

const char* const fallible_calls[] = {"parsec_open",   "parsec_close",   "parsec_capset", "pdp_get_path",
                                      "pdp_get_pid",   "pdp_set_fd",     "pdp_set_path",  "pdp_set_pid",
                                      "pdpl_set_type", "pdpl_permission"};

// The counts live in this process's memory, so each process counts its own calls.
struct fail_state_t {
    std::string key; // the environment the counts belong to
    std::map<std::string, unsigned long> counts;
};

fail_state_t fail_state;

int parse_errno(const std::string& text)
{
    static const struct {
        const char* name;
        int value;
    } names[] = {{"EPERM", EPERM},   {"EACCES", EACCES},   {"ENOENT", ENOENT}, {"EINVAL", EINVAL}, {"EIO", EIO},
                 {"ENOMEM", ENOMEM}, {"ENOTSUP", ENOTSUP}, {"ESRCH", ESRCH},   {"EBUSY", EBUSY}};
    for (const auto& entry : names) {
        if (text == entry.name)
            return entry.value;
    }
    // Not a listed name: a decimal number from 1 to 4095 is taken, so "ENOENT" and "2" mean the
    // same on Linux.
    const char* p = text.c_str();
    uint64_t value = 0;
    if (!parse_number(p, false, 4095, '\0', value) || value == 0)
        misuse("bad errno in " + std::string(standin_parsec_fail_env) + ": \"" + text + "\"");
    return static_cast<int>(value);
}

// True when this call of `name` is to fail; `err` is then its errno.
bool should_fail(const char* name, int& err)
{
    const std::string plan = env(standin_parsec_fail_env);
    // A change of directory or plan starts the counts again, so "@1" means the first call of that
    // name since the change.
    const std::string key = env(standin_parsec_dir_env) + '\n' + plan;
    if (key != fail_state.key) {
        fail_state.key = key;
        fail_state.counts.clear();
    }
    // Counted whether or not the call is to fail and before the plan is read, so the first call is
    // number 1.
    const unsigned long count = ++fail_state.counts[name];

    // The plan is a list of name[@N][:errno], split at commas. "pdp_get_pid@2:EIO,parsec_open"
    // fails the second pdp_get_pid with EIO and every parsec_open with EPERM, the default.
    bool fail = false;
    size_t start = 0;
    // start may equal the size once, after a trailing comma; the empty entry that follows is
    // refused below as an unknown call.
    while (start <= plan.size() && !plan.empty()) {
        size_t end = plan.find(',', start);
        if (end == std::string::npos)
            end = plan.size();
        std::string entry = plan.substr(start, end - start);
        start = end + 1;

        int entry_err = EPERM;
        // The errno is cut off first, as it stands last: what remains, "pdp_get_pid@2", can then
        // be cut at the @ with the count running to the end.
        const size_t colon = entry.find(':');
        if (colon != std::string::npos) {
            entry_err = parse_errno(entry.substr(colon + 1));
            entry.erase(colon);
        }
        unsigned long nth = 0;
        const size_t at = entry.find('@');
        if (at != std::string::npos) {
            const std::string number = entry.substr(at + 1);
            const char* p = number.c_str();
            uint64_t value = 0;
            if (!parse_number(p, false, UINT32_MAX, '\0', value) || value == 0)
                misuse("bad count in " + std::string(standin_parsec_fail_env) + ": \"" + plan + "\"");
            nth = value;
            entry.erase(at);
        }
        bool known = false;
        for (const char* call : fallible_calls)
            known = known || entry == call;
        if (!known)
            misuse("cannot fail \"" + entry + "\" (" + standin_parsec_fail_env + "=\"" + plan + "\")");
        // The first matching entry gives the errno. The loop still goes on, so that a mistake in a
        // later entry aborts too.
        if (!fail && entry == name && (nth == 0 || nth == count)) {
            fail = true;
            err = entry_err;
        }
    }
    return fail;
}

// --- Process labels ---------------------------------------------------------

std::string pid_file(const std::string& dir, pid_t pid) { return dir + "/pid-" + std::to_string(pid); }

// Signal 0 only checks: EPERM means the process exists but may not be signalled. A zombie exists
// too.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whole file, or false with errno.
bool read_file(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    const int err = errno;
    ::close(fd);
    errno = err;
    return n == 0;
}

// Written under a temporary name and renamed, so that a reader in another
// process never sees half a label.
bool write_file(const std::string& path, const std::string& text)
{
    // The pid keeps two processes that write the same label from sharing a temporary file.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // errno holds rename's error only if the write went through; it is kept over the unlink,
        // which may set its own.
        const int rename_err = written ? errno : err;
        ::unlink(temporary.c_str());
        errno = rename_err;
        return false;
    }
    return true;
}

// The label of `pid` (0: the caller), or false with errno.
bool get_pid_label(pid_t pid, pdp_label& label)
{
    const std::string dir = env(standin_parsec_dir_env);
    if (dir.empty()) {
        errno = ENOENT;
        return false;
    }
    if (pid < 0) {
        errno = EINVAL;
        return false;
    }
    const pid_t target = pid == 0 ? ::getpid() : pid;
    const std::string path = pid_file(dir, target);
    std::string text;
    // The file answers by itself. Only without one does the process matter: a living one has the
    // default label, a missing one is ESRCH.
    if (read_file(path, text)) {
        label = parse_label(text, path);
        return true;
    }
    if (errno != ENOENT)
        return false;
    if (!process_exists(target)) {
        errno = ESRCH;
        return false;
    }
    label = default_label;
    return true;
}

bool set_pid_label(pid_t pid, const pdp_label* label)
{
    const std::string dir = env(standin_parsec_dir_env);
    if (dir.empty()) {
        errno = ENOENT;
        return false;
    }
    if (pid < 0 || !label) {
        errno = EINVAL;
        return false;
    }
    const pid_t target = pid == 0 ? ::getpid() : pid;
    // The caller surely exists, so only another pid is checked; this keeps label files from being
    // made for pids without a process.
    if (target != ::getpid() && !process_exists(target)) {
        errno = ESRCH;
        return false;
    }
    return write_file(pid_file(dir, target), text_of(label));
}

// A forked process starts with its parent's label, as under the real MAC.
pid_t forking_parent = 0;

// Runs in the parent just before fork, and the child inherits the value. getppid in the child
// would not do: a parent that has ended by then is no longer reported.
void before_fork() { forking_parent = ::getpid(); }

void in_forked_child()
{
    fail_state.counts.clear();
    const std::string dir = env(standin_parsec_dir_env);
    if (dir.empty())
        return;
    const std::string own = pid_file(dir, ::getpid());
    std::string text;
    if (read_file(pid_file(dir, forking_parent), text)) {
        if (!write_file(own, text))
            misuse("cannot write " + own);
    } else {
        ::unlink(own.c_str()); // left by an earlier process with this pid
    }
}

// Runs when the library is loaded, so forks made after that are covered. The handlers belong to
// fork; a raw clone system call does not run them.
__attribute__((constructor)) void install_fork_handlers() { ::pthread_atfork(before_fork, nullptr, in_forked_child); }

// --- File labels --------------------------------------------------------------

// The attribute's label; the default label when there is none.
bool read_attribute(ssize_t size, const char* buffer, const std::string& where, pdp_label& label)
{
    if (size >= 0) {
        label = parse_label(std::string(buffer, static_cast<size_t>(size)), where);
        return true;
    }
    // ENODATA means no label was set, ENOTSUP that the file system keeps no such attributes; both
    // count as unlabelled. Other errors, such as ENOENT, stay in errno for the caller.
    if (errno == ENODATA || errno == ENOTSUP) {
        label = default_label;
        return true;
    }
    return false;
}

// The result belongs to the caller until pdpl_put deletes it. A failed allocation gives null and
// ENOMEM, since an exception must not pass into the C interface.
pdp_label* copy(const pdp_label& label)
{
    auto* result = new (std::nothrow) pdp_label(label);
    if (!result)
        errno = ENOMEM;
    return result;
}

} // namespace

// --- The library's functions ------------------------------------------------

extern "C" {

int parsec_open(void)
{
    int err = 0;
    int result = 0;
    // Without a state directory the call fails before it is counted or logged, whatever the plan
    // says.
    if (env(standin_parsec_dir_env).empty()) {
        errno = ENOENT;
        return -1;
    }
    if (should_fail("parsec_open", err))
        result = -1;
    log_call("parsec_open", result == 0 ? "0" : failed("-1", err));
    // errno is set last, after the log has been written, so that nothing between can change what
    // the caller sees.
    if (result != 0)
        errno = err;
    return result;
}

int parsec_close(void)
{
    int err = 0;
    const int result = should_fail("parsec_close", err) ? -1 : 0;
    log_call("parsec_close", result == 0 ? "0" : failed("-1", err));
    if (result != 0)
        errno = err;
    return result;
}

// No capability is changed: the arguments are checked for null and logged, effective, permitted
// and inheritable in that order.
int parsec_capset(pid_t pid, const parsec_caps_t* caps)
{
    int err = 0;
    int result = 0;
    if (should_fail("parsec_capset", err)) {
        result = -1;
    } else if (!caps) {
        result = -1;
        err = EINVAL;
    }
    const std::string args =
        caps ? hex(caps->cap_effective) + ":" + hex(caps->cap_permitted) + ":" + hex(caps->cap_inheritable) : "null";
    log_call("parsec_capset " + std::to_string(pid) + " " + args, result == 0 ? "0" : failed("-1", err));
    if (result != 0)
        errno = err;
    return result;
}

PDP_LABEL_T* pdp_get_path(const char* path)
{
    int err = 0;
    pdp_label* result = nullptr;
    if (should_fail("pdp_get_path", err)) {
    } else if (!path) {
        err = EINVAL;
    } else {
        // More than the 47 characters of the longest label text; a longer attribute makes getxattr
        // fail with ERANGE, which is passed on.
        char buffer[128];
        pdp_label label{};
        const ssize_t size = ::getxattr(path, standin_parsec_xattr, buffer, sizeof buffer);
        if (read_attribute(size, buffer, quoted(path), label))
            result = copy(label);
        err = errno;
    }
    log_call("pdp_get_path " + quoted(path), result ? text_of(result) : failed("null", err));
    if (!result)
        errno = err;
    return result;
}

PDP_LABEL_T* pdp_get_pid(pid_t pid)
{
    int err = 0;
    pdp_label* result = nullptr;
    pdp_label label{};
    if (should_fail("pdp_get_pid", err)) {
    } else if (get_pid_label(pid, label)) {
        result = copy(label);
        err = errno;
    } else {
        err = errno;
    }
    log_call("pdp_get_pid " + std::to_string(pid), result ? text_of(result) : failed("null", err));
    if (!result)
        errno = err;
    return result;
}

int pdp_set_fd(int fd, const PDP_LABEL_T* label)
{
    int err = 0;
    int result = -1;
    if (should_fail("pdp_set_fd", err)) {
    } else if (!label) {
        err = EINVAL;
    } else {
        const std::string text = text_of(label);
        // Flags 0 create the attribute or replace it. The text goes without terminator, as
        // read_attribute expects.
        result = ::fsetxattr(fd, standin_parsec_xattr, text.data(), text.size(), 0) == 0 ? 0 : -1;
        err = errno;
    }
    log_call("pdp_set_fd " + std::to_string(fd) + " " + text_of(label), result == 0 ? "0" : failed("-1", err));
    if (result != 0)
        errno = err;
    return result;
}

int pdp_set_path(const char* path, const PDP_LABEL_T* label)
{
    int err = 0;
    int result = -1;
    if (should_fail("pdp_set_path", err)) {
    } else if (!path || !label) {
        err = EINVAL;
    } else {
        const std::string text = text_of(label);
        // Follows symbolic links, as getxattr does, so that setting and reading by one path reach
        // the same file.
        result = ::setxattr(path, standin_parsec_xattr, text.data(), text.size(), 0) == 0 ? 0 : -1;
        err = errno;
    }
    log_call("pdp_set_path " + quoted(path) + " " + text_of(label), result == 0 ? "0" : failed("-1", err));
    if (result != 0)
        errno = err;
    return result;
}

int pdp_set_pid(pid_t pid, const PDP_LABEL_T* label)
{
    int err = 0;
    int result = -1;
    if (should_fail("pdp_set_pid", err)) {
    } else {
        // With a state directory set, a null label or a negative pid comes back from set_pid_label
        // as EINVAL.
        result = set_pid_label(pid, label) ? 0 : -1;
        err = errno;
    }
    log_call("pdp_set_pid " + std::to_string(pid) + " " + text_of(label), result == 0 ? "0" : failed("-1", err));
    if (result != 0)
        errno = err;
    return result;
}

uint64_t pdpl_cat(const PDP_LABEL_T* label)
{
    // A null label reads as 0, which the result alone does not tell from a true 0; the log shows
    // "null". The same holds for the three getters below, and none of them can be made to fail.
    const uint64_t result = label ? label->cat : 0;
    log_call("pdpl_cat " + text_of(label), hex(result));
    return result;
}

uint32_t pdpl_ilev(const PDP_LABEL_T* label)
{
    const uint32_t result = label ? label->ilev : 0;
    log_call("pdpl_ilev " + text_of(label), std::to_string(result));
    return result;
}

uint32_t pdpl_lev(const PDP_LABEL_T* label)
{
    const uint32_t result = label ? label->lev : 0;
    log_call("pdpl_lev " + text_of(label), std::to_string(result));
    return result;
}

uint16_t pdpl_type(const PDP_LABEL_T* label)
{
    const uint16_t result = label ? label->type : 0;
    log_call("pdpl_type " + text_of(label), hex(result));
    return result;
}

int pdpl_set_type(PDP_LABEL_T* label, uint16_t type)
{
    int err = 0;
    int result = -1;
    // Taken before the change, so the log shows the old label beside the new type.
    const std::string before = text_of(label);
    if (should_fail("pdpl_set_type", err)) {
    } else if (!label) {
        err = EINVAL;
    } else {
        // Only the caller's copy changes; a file or process gets it through the pdp_set calls.
        label->type = type;
        result = 0;
    }
    log_call("pdpl_set_type " + before + " " + hex(type), result == 0 ? "0" : failed("-1", err));
    if (result != 0)
        errno = err;
    return result;
}

// The subject needs at least the object's level and each of its category bits. With subject level
// 2 and categories 0x3, an object of level 1 and 0x1 passes, as 0x1 & ~0x3 is 0; categories 0x5
// leave 0x4 and give EACCES. ilev, type and mode do not count; mode is only logged.
int pdpl_permission(const PDP_LABEL_T* subject, const PDP_LABEL_T* object, int mode)
{
    int err = 0;
    int result = -1;
    if (should_fail("pdpl_permission", err)) {
    } else if (!subject || !object) {
        err = EINVAL;
    } else if (subject->lev >= object->lev && (object->cat & ~subject->cat) == 0) {
        result = 0;
    } else {
        err = EACCES;
    }
    log_call("pdpl_permission " + text_of(subject) + " " + text_of(object) + " " + std::to_string(mode),
             result == 0 ? "0" : failed("-1", err));
    if (result != 0)
        errno = err;
    return result;
}

void pdpl_put(PDP_LABEL_T* label)
{
    // Logged first, as the text is read from the label that delete frees. Null is allowed.
    log_call("pdpl_put " + text_of(label), "");
    delete label;
}

} // extern "C"

// The signatures are the caller's: a mismatch must not build.
static_assert(std::is_same<decltype(&parsec_open), parsec_open_fn>::value, "parsec_open");
static_assert(std::is_same<decltype(&parsec_close), parsec_close_fn>::value, "parsec_close");
static_assert(std::is_same<decltype(&parsec_capset), parsec_capset_fn>::value, "parsec_capset");
static_assert(std::is_same<decltype(&pdp_get_path), pdp_get_path_fn>::value, "pdp_get_path");
static_assert(std::is_same<decltype(&pdp_get_pid), pdp_get_pid_fn>::value, "pdp_get_pid");
static_assert(std::is_same<decltype(&pdp_set_fd), pdp_set_fd_fn>::value, "pdp_set_fd");
static_assert(std::is_same<decltype(&pdp_set_path), pdp_set_path_fn>::value, "pdp_set_path");
static_assert(std::is_same<decltype(&pdp_set_pid), pdp_set_pid_fn>::value, "pdp_set_pid");
static_assert(std::is_same<decltype(&pdpl_cat), pdpl_cat_fn>::value, "pdpl_cat");
static_assert(std::is_same<decltype(&pdpl_ilev), pdpl_ilev_fn>::value, "pdpl_ilev");
static_assert(std::is_same<decltype(&pdpl_lev), pdpl_lev_fn>::value, "pdpl_lev");
static_assert(std::is_same<decltype(&pdpl_type), pdpl_type_fn>::value, "pdpl_type");
static_assert(std::is_same<decltype(&pdpl_set_type), pdpl_set_type_fn>::value, "pdpl_set_type");
static_assert(std::is_same<decltype(&pdpl_permission), pdpl_permission_fn>::value, "pdpl_permission");
static_assert(std::is_same<decltype(&pdpl_put), pdpl_put_fn>::value, "pdpl_put");
