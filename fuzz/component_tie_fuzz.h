#pragma once
// What the three component ties' targets share: a tie fed whatever its
// component might send, with the session's own requests already out, and a
// delegate that records every call and answers the component's requests
// through the tie as a task would. A model of the component's protocol
// (`Protocol`) predicts each frame's call or refusal: the first frame the
// protocol refuses ends the link, and the delegate hears of it once, with
// the result code; a stream that ends cleanly ends it with the peer's close.
// A record or statistics the tie keeps parsed it keeps only while what the
// frame costs parsed is within the link's multiple of their bytes; past it,
// the frame ends the link with EC_LIMIT_REACHED. The answers leave in
// order. An owner that goes from inside one of its calls detaches the tie
// and hears nothing more.
//
// Input: one byte that names the call after which the owner goes (0: it
// stays), then the frames.
//
// `Protocol` gives
//   using tie_t, delegate_t (a recorder_t<tie_t> that records and answers);
//   static void start(tie_t&)                the session's requests at start
//   static std::vector<sent_t> started()     the frames they make
//   step_t<tie_t> expect(const received_t&, size_t call)  one frame's effect,
//                                            on a model made for each input

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cf_basic_ipc_link.h"
#include "cf_error.h"
#include "cf_parse_cost.h"
#include "fuzz_support.h"
#include "sn_link.h"

namespace fuzz {

inline std::string error_call(const boost::system::error_code& ec)
{
    return "error " + std::string(ec.category().name()) + " " + std::to_string(ec.value());
}

// What one frame does: a call to the delegate, with the answer the delegate
// sends back, or the result code that refuses the frame. With `kept`, the
// call hands over a part of the frame of that many bytes, which the tie
// keeps parsed.
template <class Tie> struct step_t {
    std::string call;
    std::optional<typename Tie::sent_t> answer;
    std::optional<nv::ErrorCode> refused;
    std::optional<uint64_t> kept;

    static step_t handed(std::string call, std::optional<typename Tie::sent_t> answer = std::nullopt)
    {
        step_t step;
        step.call = std::move(call);
        step.answer = std::move(answer);
        return step;
    }
    static step_t keeps(std::string call, uint64_t bytes)
    {
        step_t step = handed(std::move(call));
        step.kept = bytes;
        return step;
    }
    static step_t refuse(nv::ErrorCode code)
    {
        step_t step;
        step.refused = code;
        return step;
    }
};

// The delegate's common part: records each call and goes after the one the
// input names.
template <class Tie> class recorder_t : public Tie::delegate_t {
public:
    Tie* tie = nullptr;
    size_t leave_after = 0;
    std::vector<std::string> calls;

    using info_t = std::decay_t<decltype(std::declval<const typename Tie::received_t&>().info())>;

    void error_occurred(const boost::system::error_code& ec) override { record(error_call(ec)); }
    // A configuration request is answered with the number of the call as the
    // revision.
    void config_request_received() override
    {
        if (record("config"))
            tie->send_get_config_response(static_cast<uint32_t>(calls.size()), {});
    }
    void info_notification_received(uint32_t revision, info_t info) override
    {
        record("info " + std::to_string(revision) + " " + bytes_of(info));
    }

protected:
    // Whether the owner is still there to answer.
    bool record(std::string call)
    {
        FUZZ_CHECK(!gone); // nothing reaches an owner that went
        calls.push_back(std::move(call));
        if (calls.size() == leave_after) {
            gone = true;
            tie->detach();
        }
        return !gone;
    }

private:
    bool gone = false;
};

// Whether a tie keeps a part of `kept` bytes of the frame `body`: only
// while what the frame costs parsed is within the link's multiple of them.
struct kept_rule_t : sn_link_t {
    using sn_link_t::kept_floor;
    using sn_link_t::kept_multiple;
};
template <class Received> bool kept_within(const std::string& body, uint64_t kept)
{
    const auto cost = cf_parse_cost_t::of<Received>().walk(body.data(), body.size());
    return cost.heap <= kept_rule_t::kept_multiple * kept + kept_rule_t::kept_floor;
}

// The answer recorder_t gives to the configuration request of call `call`.
template <class Tie> typename Tie::sent_t config_response(size_t call)
{
    typename Tie::sent_t message;
    message.set_tag(Tie::sent_t::GET_CONFIG_RESPONSE);
    message.set_config_revision(static_cast<uint32_t>(call));
    message.mutable_config();
    return message;
}

// The effect of the frames every component sends, a configuration request
// and an information notification; nothing for the others.
template <class Tie> std::optional<step_t<Tie>> common_step(const typename Tie::received_t& m, size_t call)
{
    using received_t = typename Tie::received_t;
    switch (m.tag()) {
    case received_t::GET_CONFIG_REQUEST: return step_t<Tie>::handed("config", config_response<Tie>(call));
    case received_t::MY_INFO_NOTIFICATION:
        if (!m.has_config_revision() || !m.has_info())
            return step_t<Tie>::refuse(nv::EC_PROTOCOL_VIOLATION);
        return step_t<Tie>::keeps("info " + std::to_string(m.config_revision()) + " " + bytes_of(m.info()),
                                  m.info().ByteSizeLong());
    default: return std::nullopt;
    }
}

template <class Protocol> int run_tie(const uint8_t* data, size_t size)
{
    using tie_t = typename Protocol::tie_t;
    using sent_t = typename tie_t::sent_t;
    using received_t = typename tie_t::received_t;
    if (size < 1)
        return 0;
    const size_t leave_after = data[0];
    ++data;
    --size;

    std::vector<std::string> calls;
    std::vector<std::string> answers;
    {
        boost::asio::io_context io;
        fuzz::peer_t component(io);
        typename Protocol::delegate_t task;
        task.leave_after = leave_after;
        auto tie = tie_t::create(component.local(), &task);
        task.tie = tie.get();
        Protocol::start(*tie);
        component.settle();
        component.feed(data, size);
        calls = task.calls;
        for (const auto& body : split_frames(component.received()).bodies) {
            sent_t answer;
            FUZZ_CHECK(answer.ParsePartialFromString(body));
            answers.push_back(answer.ShortDebugString());
        }
    }

    // The model: calls up to the first refusal, or until the owner goes.
    std::vector<std::string> want_calls;
    std::vector<std::string> want_answers;
    for (const auto& message : Protocol::started())
        want_answers.push_back(message.ShortDebugString());
    const size_t sent_at_start = want_answers.size();
    const framing_t framing = split_frames(data, size, cf_max_message_size);
    Protocol model;
    std::optional<nv::ErrorCode> end;
    for (const auto& body : framing.bodies) {
        received_t message;
        if (!message.ParseFromString(body)) {
            end = nv::EC_BAD_MESSAGE_FORMAT;
            break;
        }
        const step_t<tie_t> step = model.expect(message, want_calls.size() + 1);
        if (step.refused) {
            end = step.refused;
            break;
        }
        if (step.kept && !kept_within<received_t>(body, *step.kept)) {
            end = nv::EC_LIMIT_REACHED;
            break;
        }
        want_calls.push_back(step.call);
        if (want_calls.size() == leave_after)
            break;
        if (step.answer)
            want_answers.push_back(step.answer->ShortDebugString());
    }
    if (want_calls.size() != leave_after || leave_after == 0) {
        if (!end)
            end = framing.bad_size ? nv::EC_BAD_MESSAGE_SIZE : nv::EC_LINK_DISCONNECTED;
        want_calls.push_back(error_call(nv::make_error_code(*end)));
    }

    FUZZ_CHECK(calls == want_calls);
    // Answers queued after the last write may die with the link; those that
    // left are the model's, in its order, beginning with the requests made
    // at the start.
    FUZZ_CHECK(answers.size() >= sent_at_start && answers.size() <= want_answers.size());
    FUZZ_CHECK(std::equal(answers.begin(), answers.end(), want_answers.begin()));
    return 0;
}

} // namespace fuzz
