#pragma once
// The process-wide log: records are buffered until a target is installed,
// then written through it; whatever was never delivered goes to stderr at
// exit.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

enum cf_log_level_t { cf_debug = 0, cf_info = 1, cf_notice = 2, cf_warning = 3, cf_error = 4 };

// Lowest level that is written. Call sites compare it before building a text.
extern std::atomic<int> cf_log_threshold;

using cf_line_callback_t = std::function<void(const std::string&)>;

extern const cf_line_callback_t cf_null_callback;

// The base of every log target. `on_line` receives each record the target
// wrote, as a record line; `on_ext_line` each relayed line.
class cf_log_t {
public:
    cf_log_t(cf_line_callback_t on_line, cf_line_callback_t on_ext_line);
    virtual ~cf_log_t() = default;
    cf_log_t(const cf_log_t&) = delete;
    cf_log_t& operator=(const cf_log_t&) = delete;

    virtual void open() = 0;
    virtual void write(int level, const std::string& text) = 0;
    virtual void write_ext(const std::string& tag, int number, const std::string& text) = 0;
    // Writes "Error: Not enough memory" without allocating.
    virtual void out_of_memory() = 0;

    void set_on_line(cf_line_callback_t callback);
    void set_on_ext_line(cf_line_callback_t callback);
    const cf_line_callback_t& on_line() const { return on_line_; }
    const cf_line_callback_t& on_ext_line() const { return on_ext_line_; }

private:
    cf_line_callback_t on_line_;
    cf_line_callback_t on_ext_line_;
};

// Lines that strangers cause (any local user but root and the login's user)
// are marked on their way from a session process to its master, which
// limits them and them alone: while a mark is in force on a thread, the
// targets that write to stderr and the line callbacks (the log pipe) put
// this byte before each record. It never reaches a file or syslog, and it
// never stands in a record's text: the log escapes it there, as it escapes
// newlines, so that no text from outside can forge a mark or end a line.
constexpr char cf_log_mark_byte = '\x1e';

// Marks (or, given false, unmarks) every record the thread writes while it
// lives, whatever code writes it; the mark in force before comes back when
// it goes.
class cf_log_mark_t {
public:
    explicit cf_log_mark_t(bool marked = true);
    ~cf_log_mark_t();
    cf_log_mark_t(const cf_log_mark_t&) = delete;
    cf_log_mark_t& operator=(const cf_log_mark_t&) = delete;

private:
    bool previous;
};
bool cf_log_marked();

// The text with every newline written as "\n" and every mark byte as "\x1e":
// a record stays one line, and a mark stays where the log puts it.
std::string cf_log_escape(std::string_view text);
// The same, cut to at most `max` bytes where it is longer: on a character's
// boundary, never inside an escape, and ending in "... [<n> bytes cut]",
// which counts the bytes of `text` left out (`max` leaves room for that
// note).
std::string cf_log_escape(std::string_view text, size_t max);

// The most a marked record's text takes in its line, the note of what was
// cut included. A session's master must read such a line whole and marked:
// one write of at most PIPE_BUF (4096) bytes reaches a pipe whole, with no
// other writer's bytes inside it, and 64 bytes are left for the mark, the
// level or relay prefix, a time stamp and the newline.
constexpr size_t cf_log_marked_text_max = 4096 - 64;

// A record, and a line relayed from a child (written as "[<tag>-<number>]
// <text>" or "<tag>-<number>: <text>"). The text is escaped, and cut to
// cf_log_marked_text_max while a mark is in force.
void cf_log(int level, const std::string& text);
void cf_log_ext(const std::string& tag, int number, const std::string& text);
// Installs a target (throws std::invalid_argument for an empty one) and
// replays the held records at or above the threshold.
void cf_set_log(const std::shared_ptr<cf_log_t>& target);
bool cf_log_installed();
void cf_flush_log();
void cf_log_out_of_memory();

const char* cf_level_name(int level);
int cf_level_from_name(const char* name);
std::string cf_format_line(int level, const std::string& text);
std::string cf_format_ext_line(const std::string& tag, int number, const std::string& text);
// "<tag>-<number>: <text>": a relayed line where no bracketed form is used.
std::string cf_format_relayed_text(const std::string& tag, int number, const std::string& text);

void cf_write_all(int fd, const void* data, size_t size);
// "<line>\n" in one write: no other writer's bytes fall inside a line of
// up to PIPE_BUF bytes.
void cf_write_line(int fd, std::string_view line);
void cf_write_out_of_memory(int fd);

// The log's mutex: targets that write finished lines to a descriptor
// serialise through it. Not recursive: never log while holding it.
std::mutex& cf_log_mutex();

// Builds the text only when the level passes the threshold.
#define CF_LOG(level, stream_expr)                                                                                     \
    do {                                                                                                               \
        if (cf_log_threshold <= (level)) {                                                                             \
            std::ostringstream cf_log_text_;                                                                           \
            cf_log_text_ << stream_expr;                                                                               \
            cf_log((level), cf_log_text_.str());                                                                       \
        }                                                                                                              \
    } while (0)
