/*
 * Carries each log record from the calling thread to wherever the process can currently put it.
 * The text is first escaped, and cut if the thread is marked; the shared mode then decides its
 * route. While buffering, records are stored under the mutex; once a target is installed, they go
 * to its write and then to its line callback; after the exit flush they go straight to stderr.
 * Installing a target opens it, switches the mode and replays what was stored through the same
 * entry point. The remaining functions format lines and write them to descriptors.
 */
#include "cf_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <unistd.h>

// At 0 even debug records pass. The installed and buffering paths of cf_log don't compare it
// themselves: callers do so beforehand, and stored records are compared again on replay or flush.
std::atomic<int> cf_log_threshold{0};

const cf_line_callback_t cf_null_callback = [](const std::string&) {};

namespace {

enum log_mode_t { buffering = 0, installed = 1, exiting = 2 };

struct cf_log_record_t {
    int level;
    std::string text;
    bool marked;
};

// The mark in force on this thread (cf_log_mark_t).
thread_local bool thread_marked = false;

// The mutex guards the records and the target. The mode is read without it but changed only while
// it is held, so a writer that holds the mutex can rely on the mode it reads.
struct log_state_t {
    std::mutex mutex;
    std::vector<cf_log_record_t> records;
    std::shared_ptr<cf_log_t> target;
    std::atomic<int> mode{buffering};
};

log_state_t& state()
{
    // Never destroyed, and the exit flush is registered only once the state
    // exists, so the flush always finds it intact.
    static log_state_t* instance = [] {
        auto* s = new log_state_t;
        std::atexit(cf_flush_log);
        return s;
    }();
    return *instance;
}

// Create the state, and register the exit flush, before main runs.
const bool state_ready = (state(), true);

// Writers take their own reference under the mutex, so a target replaced by
// another thread stays alive until their write ends.
std::shared_ptr<cf_log_t> current_target()
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.target;
}

// The mark, where one is in force, before a line bound for stderr or a line
// callback.
std::string marked_line(std::string line, bool marked)
{
    if (marked)
        line.insert(line.begin(), cf_log_mark_byte);
    return line;
}

void write_to_stderr(int level, const std::string& text, bool marked)
{
    if (cf_log_threshold <= level)
        cf_write_line(STDERR_FILENO, marked_line(cf_format_line(level, text), marked));
}

// The characters searched for here must be the ones escaped_size and append_escaped treat
// specially: one missing here would reach the log raw.
bool needs_escape(std::string_view text)
{
    return text.find_first_of(std::string_view("\n\x1e", 2)) != std::string_view::npos;
}

// The text as the log writes it: `made` holds it when it had to change.
const std::string& safe_text(const std::string& text, std::string& made)
{
    // With a limit of 4032, a text that needs escaping may be cut only above 1008 bytes, since
    // 1008 * 4 = 4032; up to there the cheaper unlimited escape is enough. The result refers
    // either to the argument or to `made`, so both must outlive it.
    const bool escapes = needs_escape(text);
    // Escaped, a text grows fourfold at most.
    const size_t cut_above = escapes ? cf_log_marked_text_max / 4 : cf_log_marked_text_max;
    const bool may_cut = thread_marked && text.size() > cut_above;
    if (!may_cut && !escapes)
        return text;
    made = may_cut ? cf_log_escape(text, cf_log_marked_text_max) : cf_log_escape(text);
    return made;
}

size_t escaped_size(char c) { return c == '\n' ? 2 : c == cf_log_mark_byte ? 4 : 1; }

// A backslash passes through as it is, so escaping a text a second time changes nothing. Replayed
// records and the retry in cf_log depend on that.
void append_escaped(std::string& out, char c)
{
    if (c == '\n')
        out += "\\n";
    else if (c == cf_log_mark_byte)
        out += "\\x1e";
    else
        out += c;
}

// UTF-8 continuation bytes have the top bits 10: 0xa9 & 0xc0 gives 0x80, while a leading 0xc3
// gives 0xc0.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Calling an empty std::function throws, so an empty callback is replaced here and the log can
// call on_line and on_ext_line unchecked.
cf_line_callback_t or_null(cf_line_callback_t callback) { return callback ? std::move(callback) : cf_null_callback; }

} // namespace

cf_log_t::cf_log_t(cf_line_callback_t on_line, cf_line_callback_t on_ext_line)
    : on_line_(or_null(std::move(on_line))), on_ext_line_(or_null(std::move(on_ext_line)))
{}

void cf_log_t::set_on_line(cf_line_callback_t callback) { on_line_ = or_null(std::move(callback)); }

void cf_log_t::set_on_ext_line(cf_line_callback_t callback) { on_ext_line_ = or_null(std::move(callback)); }

cf_log_mark_t::cf_log_mark_t(bool marked) : previous(std::exchange(thread_marked, marked)) {}

cf_log_mark_t::~cf_log_mark_t() { thread_marked = previous; }

bool cf_log_marked() { return thread_marked; }

std::string cf_log_escape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text)
        append_escaped(escaped, c);
    return escaped;
}

std::string cf_log_escape(std::string_view text, size_t max)
{
    // Room for the note as long as it can be: every byte of the text cut.
    static constexpr std::string_view note_begin = "... [", note_end = " bytes cut]";
    const std::string whole_count = std::to_string(text.size());
    const size_t note_room = note_begin.size() + whole_count.size() + note_end.size();
    size_t escaped = 0;
    size_t fits = 0; // bytes of the text that fit beside the note
    size_t at = 0;
    // Finds in one pass whether the whole escaped text fits and, if not, how much fits beside the
    // note. For 4033 plain bytes and a max of 4032, the loop stops at 4032; the note may need 5 +
    // 4 + 11 = 20 bytes, so `fits` is 4012 and the note reports 21 bytes cut. Stopping early also
    // means text[fits] below is within the text.
    for (; at < text.size() && escaped + escaped_size(text[at]) <= max; ++at) {
        escaped += escaped_size(text[at]);
        if (escaped + note_room <= max)
            fits = at + 1;
    }
    if (at == text.size())
        return cf_log_escape(text);
    // A character's bytes stay together; text that is no UTF-8 is cut
    // where it must.
    for (size_t back = 0; back < 3 && fits > 0 && continues_character(text[fits]); ++back)
        --fits;
    std::string cut;
    cut.reserve(max);
    for (const char c : text.substr(0, fits))
        append_escaped(cut, c);
    cut.append(note_begin).append(std::to_string(text.size() - fits)).append(note_end);
    return cut;
}

void cf_log(int level, const std::string& given)
{
    std::string escaped;
    const std::string& text = safe_text(given, escaped);
    auto& s = state();
    switch (s.mode.load()) {
    case installed: {
        const auto target = current_target();
        if (!target)
            return;
        // Called without the mutex, because a target may lock it through cf_log_mutex to write its
        // line.
        target->write(level, text);
        const std::string line = marked_line(cf_format_line(level, text), thread_marked);
        // The callback runs under the mutex, so it must neither log nor lock it. Being declared
        // after `target`, the lock is released first, and a target whose last reference this is
        // gets destroyed with the mutex free.
        std::lock_guard<std::mutex> lock(s.mutex);
        target->on_line()(line);
        return;
    }
    case exiting: write_to_stderr(level, text, thread_marked); return;
    case buffering: {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The mode may have changed while waiting for the mutex.
        if (s.mode.load() == buffering) {
            // Stored whatever its level, since the threshold may still change before replay. The
            // mark is kept too, as the replaying thread has its own.
            s.records.push_back({level, text, thread_marked});
            return;
        }
        break;
    }
    default: return;
    }
    // Reached only when the mode changed between the first look and the lock; the second call
    // takes the new route.
    cf_log(level, text);
}

void cf_log_ext(const std::string& tag, int number, const std::string& given)
{
    std::string escaped;
    const std::string& text = safe_text(given, escaped);
    auto& s = state();
    if (s.mode.load() == installed) {
        const auto target = current_target();
        if (!target)
            return;
        target->write_ext(tag, number, text);
        const std::string line = marked_line(cf_format_ext_line(tag, number, text), thread_marked);
        std::lock_guard<std::mutex> lock(s.mutex);
        target->on_ext_line()(line);
        return;
    }
    // With no target installed, the relayed line becomes an ordinary error record. Its prefix is
    // then part of the text, so it is escaped and counts towards a marked record's limit.
    cf_log(cf_error, cf_format_relayed_text(tag, number, text));
}

void cf_set_log(const std::shared_ptr<cf_log_t>& target)
{
    if (!target)
        throw std::invalid_argument("cf_set_log: no log target");
    auto& s = state();
    std::shared_ptr<cf_log_t> previous;
    std::vector<cf_log_record_t> held;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        previous = std::exchange(s.target, target);
        // Opened under the mutex, so no writer can fetch the target before it is open. An open
        // that logs or locks cf_log_mutex would deadlock.
        target->open();
        held.swap(s.records);
        s.mode = installed;
    }
    // Released outside the mutex: a target's destructor may log or lock.
    previous.reset();
    // Replay runs without the mutex because cf_log takes it. The mode is already installed, so
    // another thread's new record may come out ahead of older stored ones.
    for (const auto& record : held) {
        if (cf_log_threshold <= record.level) {
            const cf_log_mark_t mark(record.marked);
            cf_log(record.level, record.text);
        }
    }
}

bool cf_log_installed() { return current_target() != nullptr; }

void cf_flush_log()
{
    auto& s = state();
    std::vector<cf_log_record_t> held;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Changing the mode and taking the records under one lock loses nothing: a writer waiting
        // to store a record sees the new mode and writes to stderr instead.
        s.mode = exiting;
        held.swap(s.records);
    }
    if (held.empty())
        return;
    write_to_stderr(cf_debug, "Flushing log...", false);
    for (const auto& record : held)
        write_to_stderr(record.level, record.text, record.marked);
}

void cf_log_out_of_memory()
{
    auto& s = state();
    switch (s.mode.load()) {
    case installed:
        // Copying the shared pointer allocates nothing, and neither do the stderr routes; storing
        // a record here could need the very memory that has run out.
        if (const auto target = current_target())
            target->out_of_memory();
        break;
    case buffering:
    case exiting: cf_write_out_of_memory(STDERR_FILENO); break;
    default: break;
    }
}

const char* cf_level_name(int level)
{
    static const char* const names[] = {"Debug", "Info", "Notice", "Warning", "Error"};
    if (level < 0 || level > 4)
        return "Unknown";
    return names[level];
}

int cf_level_from_name(const char* name)
{
    // The loop can leave out "Error", because whatever matches no lower level, unknown names
    // included, yields cf_error. The comparison is case-sensitive.
    for (int level = cf_debug; level < cf_error; ++level) {
        if (std::strcmp(name, cf_level_name(level)) == 0)
            return level;
    }
    return cf_error;
}

std::string cf_format_line(int level, const std::string& text)
{
    std::ostringstream line;
    line << cf_level_name(level) << ": " << text;
    return line.str();
}

std::string cf_format_ext_line(const std::string& tag, int number, const std::string& text)
{
    std::ostringstream line;
    line << '[' << tag << '-' << number << "] " << text;
    return line.str();
}

std::string cf_format_relayed_text(const std::string& tag, int number, const std::string& text)
{
    std::ostringstream line;
    line << tag << '-' << number << ": " << text;
    return line.str();
}

void cf_write_all(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
        // A short write resumes after the bytes already taken, and an interrupted one is retried.
        // Any other failure drops the rest silently, with no report to the caller.
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

void cf_write_line(int fd, std::string_view line)
{
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    cf_write_all(fd, whole.data(), whole.size());
}

void cf_write_out_of_memory(int fd)
{
    // One write, and nothing allocated.
    static const char note[] = "Error: Not enough memory\n";
    cf_write_all(fd, note, sizeof note - 1);
}

std::mutex& cf_log_mutex() { return state().mutex; }
