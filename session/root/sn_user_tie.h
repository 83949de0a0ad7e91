#pragma once
// What the links of the user sockets ".public" and ".admin" share: one
// accepted client each, named after the tie's own address in every log line,
// handing each request to the connection that owns the tie. A client may be
// anyone on the machine: what its link holds is bounded, alone and, through
// the session's budget, together with every other client's: its bytes and
// what its frames become once parsed. A stranger's frames take the event
// loop only within the strangers' share of it.

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "error.pb.h"
#include "setopt_result.pb.h"
#include "sn_link.h"
#include "sn_loop_share.h"
#include "sn_user_budget.h"

template <class Derived, class Received, class Sent, class Delegate>
class sn_user_tie_t : public sn_delegating_link_t<Derived, Received, Sent, Delegate>,
                      private sn_user_budget_t::member_t {
public:
    using frame_t = std::shared_ptr<const cf_ipc_frame_t>;

    // Replies queued behind the one being written, for a client that does
    // not read them: several times the largest option maps.
    static constexpr uint64_t max_queued = uint64_t{16} << 20;

    // create(accepted socket, owning connection[, budget, the client's holder, the strangers' loop share])

    ~sn_user_tie_t() { leave_budget(); }

    // The kind of socket followed by the tie's address, "Public 0x...".
    const std::string& name() const { return name_; }
    const std::string& peer() const { return name_; }

    // What the loop does for this client is timed and charged here: the
    // strangers' share for a stranger's, nothing for the others'.
    cf_loop_account_t* loop_account() override { return loop_share; }

    // The owner goes or stops listening: closes the socket, forgets the
    // owner and leaves the budget and the share's queue.
    void detach()
    {
        sn_delegating_link_t<Derived, Received, Sent, Delegate>::detach();
        leave_budget();
        this->heap_settled();
        if (loop_share && std::exchange(waiting_for_share, false))
            loop_share->withdraw(this);
    }

protected:
    sn_user_tie_t(std::shared_ptr<cf_local_socket_t> connected, Delegate* owner, const char* kind,
                  sn_user_budget_t* session_budget, const sn_holder_t& client, sn_loop_share_t* strangers_share)
        : sn_delegating_link_t<Derived, Received, Sent, Delegate>(std::move(connected), owner),
          name_(make_name(kind, this)), budget(session_budget), holder(client),
          loop_share(peer_stranger(client) ? strangers_share : nullptr)
    {
        this->queue_limit = max_queued;
        this->serve_departed_peer = false;
        this->unwatched_while_held = loop_share != nullptr;
        // A change many clients follow is written to them in slices.
        this->batch_writes = true;
    }

    bool peer_is_stranger() const override { return peer_stranger(holder); }

    // The budget counts what the link is about to hold before it takes it,
    // the message it is handling included, and may drop this very client
    // for it.
    bool may_hold(uint64_t backlog_after) override
    {
        if (!budget)
            return true;
        if (!this->is_open())
            return false;
        budget->update(*this, holder, backlog_after + this->parsed_held);
        return this->is_open();
    }

    void backlog_changed() override
    {
        if (!budget)
            return;
        if (this->is_open())
            budget->update(*this, holder, this->counted() + this->parsed_held);
        else
            leave_budget();
    }

    // A frame may take what its sender may still hold of the budget, and a
    // stranger's frame a bounded part of the loop.
    std::optional<typename sn_link_t::frame_room_t> frame_room() override
    {
        if (!budget)
            return std::nullopt;
        // The frame's own bytes are in the link's buffer, or were until it
        // was handed over: what the link holds besides them.
        const uint64_t room = budget->room(*this, holder);
        const uint64_t backlog = this->counted();
        const uint64_t size = this->frame_size();
        const uint64_t held = backlog > size ? backlog - size : 0;
        typename sn_link_t::frame_room_t frame{room > held ? room - held : 0};
        if (peer_is_stranger())
            frame.work = sn_loop_share_t::frame_bound;
        return frame;
    }
    // A stranger's frame is charged its estimate ahead; its handler's
    // scope measures what it took.
    void frame_worked(uint64_t work) override
    {
        if (loop_share) {
            loop_share->admit(work);
            served = true;
        }
    }
    // A stranger's link takes no frame while the strangers' share of the
    // loop is spent; it goes on once the share has room.
    bool reading_held() override
    {
        if (!loop_share || !loop_share->exhausted())
            return false;
        if (!waiting_for_share) {
            waiting_for_share = true;
            std::weak_ptr<Derived> self = this->shared_from_this();
            // Resumed in its turn, inside the wake-up, so that the share is
            // weighed again before the next link; a peer that goes while
            // the link waits ends it then, as if the link had read its end.
            loop_share->wait({[self] {
                                  if (auto tie = self.lock()) {
                                      tie->waiting_for_share = false;
                                      tie->resume_reading_now();
                                  }
                              },
                              this->descriptor(),
                              [self] {
                                  if (auto tie = self.lock()) {
                                      tie->waiting_for_share = false;
                                      tie->fail_later(boost::asio::error::eof);
                                  }
                              },
                              this},
                             std::exchange(served, false));
        }
        return true;
    }

    // Handlers of the requests that carry nothing, or only the three option
    // map flags (an absent flag is false).
    template <void (Delegate::*operation)()> void bare(Received&) { (this->delegate->*operation)(); }
    template <void (Delegate::*operation)(bool, bool, bool)> void flags(Received& message)
    {
        (this->delegate->*operation)(message.active(), message.hardcoded(), message.master());
    }

    // Replies both protocols share: the tag and the error alone; an answer
    // built once for every client that asks (sn_public_notices_t), its tag
    // named in the traffic line, in order; the result of setting an option
    // map.
    void send_bare(typename Sent::MessageTag tag, nv::Error& error)
    {
        Sent reply;
        reply.set_tag(tag);
        sn_attach_error(reply, error);
        this->send(reply);
    }
    void send_shared(typename Sent::MessageTag tag, const frame_t& frame) { this->send_frame(frame, sn_tag_name(tag)); }
    void send_set_lexmap_result(nv::SetOptionResult& result, nv::Error& error)
    {
        Sent reply;
        reply.set_tag(Sent::SET_LEXMAP_RESPONSE);
        if (!sn_attach_error(reply, error))
            *reply.mutable_setres() = std::move(result);
        this->send(reply);
    }

private:
    void drop() override { this->fail_later(nv::make_error_code(nv::EC_LIMIT_REACHED)); }
    void leave_budget()
    {
        if (budget)
            budget->remove(*this);
        budget = nullptr;
    }

    static bool peer_stranger(const sn_holder_t& client) { return client.kind == sn_holder_t::kind_t::stranger; }

    static std::string make_name(const char* kind, const void* self)
    {
        std::ostringstream text;
        text << kind << self;
        return text.str();
    }

    const std::string name_;
    sn_user_budget_t* budget;
    const sn_holder_t holder;
    // Strangers' ties only.
    sn_loop_share_t* const loop_share;
    bool waiting_for_share = false;
    // A frame was admitted since the link last began to wait.
    bool served = true;
};
