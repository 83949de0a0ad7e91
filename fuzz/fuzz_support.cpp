/*
 * Plays the far end of a link over a socket pair and judges what came through it. peer_t and
 * endpoint_t each keep one raw descriptor and can hold the other as an asio socket for the code
 * under test; when a write would block they run the caller's io_context themselves, so one thread
 * plays both sides. A frame is a four-byte length in host byte order, then the body. order_check_t
 * rules on arrivals against the list of what was sent: ask refused() first, take() what it
 * accepts, and ask missing() after the last. check_sent() and check_order() drive it, and abort
 * with both lists printed on a mismatch.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "cf_bootstrap.h"
#include "cf_error.h"
#include "cf_log.h"

namespace fuzz {

namespace {

// A log that prints nothing: plain writes go to the observer if there is one, while extended
// writes and out-of-memory reports are dropped without reaching it.
class null_log_t : public cf_log_t {
public:
    explicit null_log_t(std::function<void(int, const std::string&)> watch)
        : cf_log_t(cf_null_callback, cf_null_callback), observer(std::move(watch))
    {}
    void open() override {}
    void write(int level, const std::string& text) override
    {
        if (observer)
            observer(level, text);
    }
    void write_ext(const std::string&, int, const std::string&) override {}
    void out_of_memory() override {}

private:
    std::function<void(int, const std::string&)> observer;
};

} // namespace

void quiet_log(std::function<void(int level, const std::string& text)> observer)
{
    // The protobuf library's own complaints take the daemon's road too.
    cf_install_protobuf_log_handler();
    cf_log_threshold = cf_debug;
    cf_set_log(std::make_shared<null_log_t>(std::move(observer)));
}

// Cuts a byte stream into bodies. A length of zero or above max_size sets bad_size and ends the
// split; a frame cut short just ends it. Either way `used` stops before that frame, so a caller
// can erase the used bytes and append more. On a little-endian machine, 02 00 00 00 'a' 'b' 05 00
// 00 00 'c' gives the one body "ab", used = 6 and bad_size false.
framing_t split_frames(const uint8_t* data, size_t size, uint64_t max_size)
{
    framing_t framing;
    size_t at = 0;
    while (size - at >= sizeof(uint32_t)) {
        uint32_t length;
        // Copied rather than read through a cast pointer, because a frame may start at an
        // unaligned offset.
        std::memcpy(&length, data + at, sizeof length);
        if (length == 0 || length > max_size) {
            framing.bad_size = true;
            break;
        }
        // The loop condition guarantees four bytes here, so the subtraction can't wrap.
        if (size - at - sizeof length < length)
            break;
        framing.bodies.emplace_back(reinterpret_cast<const char*>(data + at + sizeof length), length);
        at += sizeof length + length;
    }
    framing.used = at;
    return framing;
}

framing_t split_frames(const std::string& stream, uint64_t max_size)
{
    return split_frames(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), max_size);
}

peer_t::peer_t(boost::asio::io_context& loop)
    : io(loop), local_(std::make_shared<boost::asio::local::stream_protocol::socket>(loop))
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    fd = fds[0];
    // From here the asio socket owns this descriptor and closes it; the destructor closes the
    // other one.
    local_->assign(boost::asio::local::stream_protocol(), fds[1]);
}

peer_t::~peer_t()
{
    if (fd >= 0)
        ::close(fd);
}

// Sends one chunk and then lets the link handle it, so the link sees the input cut where the
// caller cut it. Returns the bytes the socket took; fewer than `length` means the link stopped
// reading or closed, and `closed` is set.
size_t peer_t::write_chunk(const uint8_t* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The link reads when the loop runs; nothing to run means it
            // stopped reading for good.
            const bool idle = io.poll() == 0 && io.stopped();
            // A context that ran out of work stays stopped, and further polls would run nothing
            // until it is restarted.
            io.restart();
            // Emptying our side gives room to a link that is itself held up writing. It comes
            // before the return below, so the last output is kept.
            drain();
            if (idle) {
                closed = true;
                return done;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            closed = true; // the link closed its end
            return done;
        }
    }
    settle();
    return done;
}

void peer_t::settle()
{
    io.poll();
    io.restart();
    drain();
}

// Goes on until a round runs no handler and brings no bytes: draining makes room in the socket,
// which can make a waiting write of the link ready for the next round.
void peer_t::settle_all()
{
    for (;;) {
        const size_t before = received_.size();
        io.restart();
        const size_t ran = io.poll();
        io.restart();
        drain();
        if (ran == 0 && received_.size() == before)
            return;
    }
}

// Closes the sending side alone, so the link reads the end of the stream but can still write.
// run_one() waits for handlers and gives 0 when the context has no work left, so this returns only
// once the link has nothing outstanding.
void peer_t::finish()
{
    ::shutdown(fd, SHUT_WR);
    // Read as the loop runs: a link that writes what it holds before it
    // closes must not wait on a full socket.
    while (io.run_one() != 0)
        drain();
    io.restart();
    drain();
}

// Takes whatever is there now. An empty socket, the end of the stream and an error all just stop
// it; endpoint_t::read() is the one that tells them apart.
void peer_t::drain()
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            received_.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

// Makes a new directory, in /dev/shm if possible and otherwise in /tmp, to be removed with its
// contents at normal process exit.
std::string scratch_dir(const std::string& name)
{
    static std::vector<std::string> made;
    std::string path;
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string candidate = std::string(base) + "/" + name + "-XXXXXX";
        if (::mkdtemp(candidate.data())) {
            path = candidate;
            break;
        }
    }
    FUZZ_CHECK(!path.empty());
    // Registered once, at the first directory. `made` was constructed before this registration, so
    // at exit the handler runs before the vector is destroyed.
    if (made.empty())
        std::atexit([] {
            for (const auto& dir : made)
                boost::filesystem::remove_all(dir);
        });
    made.push_back(path);
    return path;
}

void run_ready(boost::asio::io_context& io)
{
    for (;;) {
        io.restart();
        if (io.poll() == 0)
            break;
    }
    io.restart();
}

endpoint_t::endpoint_t(boost::asio::io_context& loop)
    : io(loop), local_(std::make_shared<boost::asio::local::stream_protocol::socket>(loop))
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    fd_ = fds[0];
    local_->assign(boost::asio::local::stream_protocol(), fds[1]);
}

// Takes over a descriptor that is already connected and closes it in the end; there is no local
// socket to hand out in this case.
endpoint_t::endpoint_t(boost::asio::io_context& loop, int fd) : io(loop), fd_(fd) {}

endpoint_t::endpoint_t(boost::asio::io_context& loop, int fd, int local_fd)
    : io(loop), fd_(fd), local_(std::make_shared<boost::asio::local::stream_protocol::socket>(loop))
{
    local_->assign(boost::asio::local::stream_protocol(), local_fd);
}

endpoint_t::~endpoint_t() { close(); }

// May be called repeatedly: the -1 keeps the destructor from closing a reused descriptor number,
// and turns later reads and writes into no-ops.
void endpoint_t::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Unlike peer_t::write_chunk(), this doesn't run the loop after the last byte; the caller does. If
// the other end is gone or has stopped reading, the rest is dropped without a report.
void endpoint_t::write(const std::string& bytes)
{
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The other end reads when the loop runs; nothing to run means
            // it stopped reading for good.
            io.restart();
            const bool idle = io.poll() == 0;
            io.restart();
            read();
            if (idle)
                return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void endpoint_t::send_frame(const std::string& body) { write(frame_of(body)); }

// An empty socket leaves the stream open. Anything else that isn't data sets ended_ for good, and
// no read is tried after that.
void endpoint_t::read()
{
    char buffer[16384];
    while (fd_ >= 0 && !ended_) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            input.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        else
            ended_ = true; // the end of the stream, or a reset
    }
}

// Hands out each frame once: whole frames leave `input`, and a partial one waits there for a later
// call. Lengths aren't judged, so a zero length gives an empty body.
std::vector<std::string> endpoint_t::frames()
{
    read();
    std::vector<std::string> bodies;
    size_t at = 0;
    while (input.size() - at >= sizeof(uint32_t)) {
        uint32_t length;
        std::memcpy(&length, input.data() + at, sizeof length);
        if (input.size() - at - sizeof length < length)
            break;
        bodies.push_back(input.substr(at + sizeof length, length));
        at += sizeof length + length;
    }
    input.erase(0, at);
    return bodies;
}

// The size isn't checked against a limit, and an empty body makes a zero length, which
// split_frames() reports as a bad size.
std::string frame_of(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes + body;
}

// The category is compared first, because an error of another category may carry the same number.
bool is_link_fault(const boost::system::error_code& ec)
{
    if (ec.category() != nv::cf_proto_error_category())
        return false;
    switch (ec.value()) {
    case nv::EC_LINK_DISCONNECTED:
    case nv::EC_BAD_MESSAGE_SIZE:
    case nv::EC_BAD_MESSAGE_FORMAT:
    case nv::EC_UNEXPECTED_MESSAGE:
    case nv::EC_PROTOCOL_VIOLATION: return true;
    default: return false;
    }
}

const char* kind_name(send_kind_t kind)
{
    switch (kind) {
    case send_kind_t::answer: return "answer";
    case send_kind_t::event: return "event";
    default: return "state";
    }
}

// Works out in advance what each answer must wait for. With state of key 1 (#0), event on key 1
// (#1), state of key 2 (#2) and answer (#3), owed[3] holds just #2, as the event cleared key 1. A
// state must have a key and an answer must not; an event may have one.
order_check_t::order_check_t(std::vector<item_t> sent, std::function<bool(size_t, size_t)> same,
                             std::function<std::string(size_t)> describe)
    : items(std::move(sent)), same_content(std::move(same)), name(std::move(describe)), taken(items.size())
{
    std::map<uint64_t, size_t> last; // per key, its last state that no event superseded since
    for (size_t at = 0; at < items.size(); ++at) {
        const item_t& item = items[at];
        switch (item.kind) {
        case send_kind_t::state:
            FUZZ_CHECK(item.key);
            last[*item.key] = at;
            states_of_key[*item.key].push_back(at);
            break;
        case send_kind_t::event:
            if (item.key)
                last.erase(*item.key);
            break;
        case send_kind_t::answer:
            FUZZ_CHECK(!item.key);
            if (!last.empty())
                owed[at] = last;
            break;
        }
    }
    // next_ordered is the first answer or event that has not arrived, or items.size() when none is
    // left. Leading states are passed over, as they may be replaced and never come.
    while (next_ordered < items.size() && items[next_ordered].kind == send_kind_t::state)
        ++next_ordered;
}

// Looks strictly between `at` and `before`: for an event on the key `superseding` if one is given,
// otherwise for an answer. Gives `none` if there is none.
size_t order_check_t::next_after(size_t at, size_t before, std::optional<uint64_t> superseding) const
{
    for (size_t next = at + 1; next < std::min(before, items.size()); ++next) {
        const item_t& item = items[next];
        if (superseding ? item.kind == send_kind_t::event && item.key == superseding : item.kind == send_kind_t::answer)
            return next;
    }
    return none;
}

bool order_check_t::arrived(uint64_t key, size_t owed_state) const
{
    const auto found = received_of_key.find(key);
    if (found == received_of_key.end())
        return false;
    // Nothing of the key sent after an answer arrives before it, so the
    // last received is the owed one or an earlier one of the same bytes.
    const size_t last = found->second.back();
    return last == owed_state || same_content(last, owed_state);
}

// Says why item `at` may not arrive now, or gives an empty string if it may. Changes nothing, so
// check_order() can try several candidates before it takes one.
std::string order_check_t::refused(size_t at) const
{
    if (taken[at])
        return name(at) + " arrived twice";
    const item_t& item = items[at];
    if (item.kind != send_kind_t::state) {
        // Answers and events keep their sending order among themselves. `at` hasn't been taken, so
        // a mismatch means that next_ordered is an earlier item.
        if (at != next_ordered)
            return name(next_ordered) + " is missing before " + name(at);
        const auto debts = owed.find(at);
        if (debts != owed.end()) {
            for (const auto& [key, state] : debts->second) {
                if (!arrived(key, state))
                    return name(at) + " arrived before " + name(state) + ", the last state of its key sent before it";
            }
        }
        return {};
    }
    const uint64_t key = *item.key;
    if (next_ordered < at)
        return name(at) + " arrived before " + name(next_ordered) + ", sent before it";
    // The answers and events before next_ordered have all arrived.
    if (const size_t answer = next_after(at, next_ordered, std::nullopt); answer != none)
        return name(at) + " arrived after " + name(answer) + ", an answer sent after it";
    if (const size_t event = next_after(at, next_ordered, key); event != none)
        return name(at) + " arrived after " + name(event) + ", which superseded its key";
    // A newer state replaces an older one: with states of one key at #2 and #5, #5 may come
    // without #2, but #2 may not follow #5.
    const auto mine = received_of_key.find(key);
    if (mine != received_of_key.end() && mine->second.back() > at)
        return name(at) + " arrived after " + name(mine->second.back()) + ", a newer state of its key";
    return passed(at);
}

// Decides whether states sent after `at` could have arrived before it. A newer state takes the
// queue place of the waiting one of its key. Sent A (#0), B (#1), A (#2), arriving #2 then #1: #2
// sits in the place of #0, ahead of B, so #1 is accepted. Sent B (#0), A (#1), arriving #1 then
// #0: A has no state before B's, so #0 is refused.
std::string order_check_t::passed(size_t at) const
{
    // States waiting join the queue in the order in which their keys began
    // to wait: one of another key sent after this one arrived before it
    // only if its key was already waiting when this one's began to.
    const uint64_t key = *items[at].key;
    const auto& own = states_of_key.at(key);
    const auto mine = received_of_key.find(key);
    const size_t previous = mine == received_of_key.end() ? none : mine->second.back();
    // Where this key's wait began: the first of its states since the last
    // received, none of them received, and no event superseding it since.
    size_t began = at;
    // Walks back from `at` over its key's earlier states. If B was sent at #1 and #4 and #1 never
    // came, #4 holds the place taken at #1, so another key must have been waiting before #1, not
    // merely before #4.
    for (auto it = std::find(own.begin(), own.end(), at); it != own.begin();) {
        --it;
        if ((previous != none && *it <= previous) || next_after(*it, at, key) != none)
            break;
        began = *it;
    }
    for (const auto& [other, received] : received_of_key) {
        if (other == key)
            continue;
        // The binary search needs ascending indexes, which hold because refused() turns away a
        // state older than the last received of its key.
        const auto first_after = std::upper_bound(received.begin(), received.end(), at);
        if (first_after == received.end())
            continue;
        // One later state can use a place taken earlier. A second one would have had to queue
        // again, behind this key.
        if (received.end() - first_after > 1)
            return name(at) + " arrived after " + name(received.back()) +
                   " and another state of its key, sent after it";
        const size_t before = first_after == received.begin() ? none : *(first_after - 1);
        // The latest of the other key's states left out before `began`:
        // the one whose slot the arrived one took.
        size_t slot = none;
        for (const size_t state : states_of_key.at(other)) {
            if (state >= began)
                break;
            if ((before == none || state > before) && !taken[state])
                slot = state;
        }
        // An event on the other key between the two would have emptied the place, so the later
        // state would have joined at the back.
        if (slot == none || next_after(slot, *first_after, other) != none)
            return name(at) + " arrived after " + name(*first_after) +
                   ", a state of a key that began to wait after its own";
    }
    return {};
}

// Call it just for an item that refused() has accepted; the order of the received lists and the
// meaning of next_ordered rest on that.
void order_check_t::take(size_t at)
{
    taken[at] = true;
    if (items[at].kind == send_kind_t::state)
        received_of_key[*items[at].key].push_back(at);
    while (next_ordered < items.size() && (items[next_ordered].kind == send_kind_t::state || taken[next_ordered]))
        ++next_ordered;
}

// A stream that was cut may lose its tail, so nothing is owed unless `complete`. Otherwise every
// answer and event is due, and of each key the last state, unless a later event superseded it;
// earlier states may have been replaced.
std::string order_check_t::missing(bool complete) const
{
    if (!complete)
        return {};
    if (next_ordered < items.size())
        return name(next_ordered) + " never arrived";
    for (const auto& [key, states] : states_of_key) {
        const size_t last = states.back();
        if (next_after(last, items.size(), key) == none && !arrived(key, last))
            return name(last) + ", the last state of its key, never arrived";
    }
    return {};
}

namespace {

[[noreturn]] void order_fault(const char* what, const std::string& reason, const std::vector<std::string>& sent,
                              const std::vector<std::string>& received)
{
    std::fprintf(stderr, "%s: %s\nsent:\n", what, reason.c_str());
    for (const auto& line : sent)
        std::fprintf(stderr, "  %s\n", line.c_str());
    std::fprintf(stderr, "received:\n");
    for (const auto& line : received)
        std::fprintf(stderr, "  %s\n", line.c_str());
    // A negated string literal is false, so this check fails each time; the abort() after it keeps
    // the [[noreturn]] promise by itself.
    FUZZ_CHECK(!"what arrived is not what the link may make of what was sent");
    std::abort();
}

// For example "#3 state of 7 (x)" or "#4 event superseding 7 (y)".
std::string describe(size_t at, send_kind_t kind, const std::string& key, const std::string& shown)
{
    std::string text = "#" + std::to_string(at) + " " + kind_name(kind);
    if (!key.empty())
        text += (kind == send_kind_t::state ? " of " : " superseding ") + key;
    return text + " (" + shown + ")";
}

} // namespace

// Names are unique, so each arrival points to exactly one sent message, and two messages count as
// the same only if their index is equal.
void check_sent(const std::vector<sent_t>& sent, const std::vector<std::string>& received, bool complete)
{
    std::map<std::string, size_t> index;
    std::vector<order_check_t::item_t> items;
    std::vector<std::string> names;
    for (size_t at = 0; at < sent.size(); ++at) {
        FUZZ_CHECK(index.emplace(sent[at].name, at).second); // names tell messages apart
        items.push_back({sent[at].kind, sent[at].key});
        names.push_back(
            describe(at, sent[at].kind, sent[at].key ? std::to_string(*sent[at].key) : std::string(), sent[at].name));
    }
    order_check_t check(
        std::move(items), [](size_t a, size_t b) { return a == b; }, [&names](size_t at) { return names[at]; });
    for (const auto& name : received) {
        const auto found = index.find(name);
        if (found == index.end())
            order_fault("link order", "\"" + name + "\" was never sent", names, received);
        const std::string why = check.refused(found->second);
        if (!why.empty())
            order_fault("link order", why, names, received);
        check.take(found->second);
    }
    const std::string why = check.missing(complete);
    if (!why.empty())
        order_fault("link order", why, names, received);
}

// Frames are known by their bytes alone, so one arrival may fit several sent frames. Each is
// matched to the first candidate that the order rules accept at that moment, and is not matched
// again later.
void check_order(const std::vector<std::string>& got, const std::vector<expected_frame_t>& want, const char* what,
                 bool prefix, const std::function<std::string(const std::string&)>& show)
{
    std::map<std::string, uint64_t> keys; // the model's names of keys, as numbers
    std::vector<order_check_t::item_t> items;
    std::vector<std::string> names;
    for (size_t at = 0; at < want.size(); ++at) {
        const auto& frame = want[at];
        std::optional<uint64_t> key;
        if (frame.key)
            key = keys.emplace(*frame.key, keys.size()).first->second;
        // A new key gets the count of keys so far and a known one keeps its number: "a", "b", "a"
        // become 0, 1, 0.
        items.push_back({frame.kind, key});
        names.push_back(describe(at, frame.kind, frame.key.value_or(""), show(frame.bytes)));
    }
    std::vector<std::string> arrived;
    for (const auto& bytes : got)
        arrived.push_back(show(bytes));
    // States with equal bytes can't be told apart, so the arrival of one also settles a debt for
    // the other.
    order_check_t check(
        std::move(items), [&want](size_t a, size_t b) { return want[a].bytes == want[b].bytes; },
        [&names](size_t at) { return names[at]; });
    for (size_t n = 0; n < got.size(); ++n) {
        const std::string& bytes = got[n];
        // The next answer or event when it is this one and may come now;
        // else the first state of these bytes that may.
        size_t chosen = SIZE_MAX;
        std::string why;
        const size_t next = check.next_in_order();
        if (next < want.size() && want[next].bytes == bytes) {
            why = check.refused(next);
            if (why.empty())
                chosen = next;
        }
        // Skipped when the ordered frame was chosen above. The first refusal met is kept as the
        // reason; if it is still empty at the end, no frame left to match has these bytes.
        for (size_t at = 0; chosen == SIZE_MAX && at < want.size(); ++at) {
            if (want[at].kind != send_kind_t::state || check.received(at) || want[at].bytes != bytes)
                continue;
            std::string refused = check.refused(at);
            if (refused.empty())
                chosen = at;
            else if (why.empty())
                why = std::move(refused);
        }
        if (chosen == SIZE_MAX)
            order_fault(what,
                        "frame " + std::to_string(n) + " (" + arrived[n] +
                            "): " + (why.empty() ? std::string("never sent") : why),
                        names, arrived);
        check.take(chosen);
    }
    const std::string why = check.missing(!prefix);
    if (!why.empty())
        order_fault(what, why, names, arrived);
}

} // namespace fuzz
