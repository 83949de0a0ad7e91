// What a paced list keeps of the exits announced between two lists: a
// table of lists announced one after another, and the list then sent with
// the exits it must carry, as the sender sends it; and the bounds on what
// is kept while nothing goes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sn_exit_keeper.h"

namespace {

using list_t = google::protobuf::RepeatedPtrField<nv::AppInfo>;

// A record as "<app>:<pid>" for a running program, "<app>:<pid>!<code>@<time>"
// for an exit; an "s" in front marks a stranger's.
nv::AppInfo record(const std::string& text)
{
    nv::AppInfo info;
    const size_t from = text[0] == 's' ? 1 : 0;
    const size_t colon = text.find(':');
    const size_t bang = text.find('!');
    info.set_app(static_cast<nv::Application>(std::stoi(text.substr(from, colon - from))));
    info.set_pid(std::stoi(text.substr(colon + 1, bang - colon - 1)));
    if (bang != std::string::npos) {
        const size_t at = text.find('@');
        info.set_exit_code(static_cast<nv::ErrorCode>(std::stoi(text.substr(bang + 1, at - bang - 1))));
        info.set_exit_time(std::stoull(text.substr(at + 1)));
    }
    return info;
}

std::string text_of(const nv::AppInfo& info)
{
    std::string text = std::to_string(info.app()) + ":" + std::to_string(info.pid());
    if (info.has_exit_time())
        text += "!" + std::to_string(info.exit_code()) + "@" + std::to_string(info.exit_time());
    return text;
}

list_t list_of(const std::vector<std::string>& records)
{
    list_t list;
    for (const auto& text : records)
        *list.Add() = record(text);
    return list;
}

// Announces `texts` as the app hub does, each exit kept as its text says
// whose it is.
void announce(sn_exit_keeper_t& keeper, const std::vector<std::string>& texts)
{
    keeper.announced(
        list_of(texts), [](size_t) { return false; },
        [&](const nv::AppInfo& exit, size_t place) { keeper.keep(exit, texts[place][0] == 's'); });
}

// What goes for `latest`: its records with the exits, "+" before an added
// exit and "+s" before a stranger's.
std::vector<std::string> sent(const sn_exit_keeper_t& keeper, const std::vector<std::string>& latest)
{
    const list_t records = list_of(latest);
    std::vector<std::string> texts;
    for (const auto& entry : keeper.with_exits(records)) {
        const std::string mark = entry.exit ? (entry.exit->stranger ? "+s" : "+") : "";
        texts.push_back(mark + text_of(*entry.record));
    }
    EXPECT_EQ(keeper.adds_exits(records), std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
                  return text[0] == '+';
              }));
    return texts;
}

// Front ends are keyed by application and pid (200 is a front end), the
// session's components by application alone (2 is the Sifter). The app hub
// announces a withdrawn front end as the list with its exit appended, then
// the list without it.
TEST(ExitKeeper, EveryExitGoesOnceInOrderBeforeTheCurrentRecordOfItsKey)
{
    struct step_t {
        std::vector<std::vector<std::string>> announced; // the last is the list as it is when one goes
        std::vector<std::string> sent;
    };
    struct row_t {
        const char* name;
        std::vector<step_t> steps;
    };
    const std::vector<row_t> rows{
        {"nothing ended", {{{{"2:10", "200:5"}, {"2:10", "200:5", "200:6"}}, {"2:10", "200:5", "200:6"}}}},
        {"a front end gone: its exit after the records, as none has its key",
         {{{{"2:10", "200:5", "200:6"}, {"2:10", "200:5", "200:6!6@100"}, {"2:10", "200:5"}},
           {"2:10", "200:5", "+200:6!6@100"}}}},
        {"a component relaunched: its exit just before the new run",
         {{{{"2:10!5@100"}, {"2:11"}}, {"+2:10!5@100", "2:11"}}}},
        {"an exit the list holds as its record is not added",
         {{{{"2:10"}, {"2:10!5@100"}}, {"2:10!5@100"}}}},
        {"an exit carried once is not carried again",
         {{{{"2:10!5@100"}}, {"2:10!5@100"}},
          {{{"2:10!5@100", "200:7"}}, {"2:10!5@100", "200:7"}},
          {{{"200:7"}}, {"200:7"}}}},
        {"a crash loop: every run's exit, in order, the last as the record",
         {{{{"2:10!0@100"}, {"2:11"}, {"2:11!0@100"}, {"2:12"}, {"2:12!0@101"}},
           {"+2:10!0@100", "+2:11!0@100", "2:12!0@101"}}}},
        {"two exits of equal bytes are two",
         {{{{"200:5"}, {"200:5!6@100"}, {}, {"200:5"}, {"200:5!6@100"}, {}}, {"+200:5!6@100", "+200:5!6@100"}}}},
        {"many front ends gone between two lists: each once, in the order they went",
         {{{{"200:1", "200:2", "200:3"},
            {"200:2", "200:3", "200:1!6@100"},
            {"200:2", "200:3"},
            {"200:3", "200:2!6@101"},
            {"200:3"}},
           {"200:3", "+200:1!6@100", "+200:2!6@101"}}}},
        {"a pid back after its exit: the exit, then the new record",
         {{{{"200:1"}, {"200:1!6@100"}, {}, {"200:1"}}, {"+200:1!6@100", "200:1"}}}},
        {"whose an exit is is fixed when it is announced",
         {{{{"200:1"}, {"200:1!6@100"}, {}, {"s200:1"}, {"s200:1", "s200:2"}, {"s200:1", "s200:2!6@101"}, {"s200:1"}},
           {"+200:1!6@100", "200:1", "+s200:2!6@101"}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_exit_keeper_t keeper;
        for (const auto& step : row.steps) {
            for (const auto& announced : step.announced)
                announce(keeper, announced);
            EXPECT_EQ(sent(keeper, step.announced.back()), step.sent);
            keeper.clear();
            EXPECT_TRUE(keeper.empty());
        }
    }
}

// The master hears of the exits a session added, whatever their bytes, and
// of records that newly ended in its list.
TEST(ExitKeeper, AddedExitsAreEachNewAndRecordsNewlyEndedToo)
{
    sn_exit_keeper_t keeper;
    std::vector<std::string> found;
    const auto receive = [&](const std::vector<std::string>& texts, const std::vector<size_t>& added) {
        keeper.announced(
            list_of(texts), [&](size_t place) { return std::count(added.begin(), added.end(), place) != 0; },
            [&](const nv::AppInfo& exit, size_t) { found.push_back(text_of(exit)); });
    };
    receive({"200:5!6@100", "2:11"}, {0});
    receive({"200:5!6@100", "2:11!0@100"}, {0});
    receive({"2:11!0@100"}, {});
    receive({"2:12"}, {});
    EXPECT_EQ(found, (std::vector<std::string>{"200:5!6@100", "200:5!6@100", "2:11!0@100"}));
}

// While nothing goes, trusted exits are kept up to the bounds, the oldest
// going first and counted once; strangers' are the owner's to bound.
TEST(ExitKeeper, TrustedExitsPastTheBoundsLetTheOldestGo)
{
    const size_t exit_bytes = [] {
        nv::AppInfo exit = record("200:1000!6@100");
        const size_t size = exit.ByteSizeLong();
        return 2 + size;
    }();
    const struct {
        const char* name;
        sn_exit_keeper_t::limits_t limits;
    } rows[] = {
        {"by count", {3, 1 << 20}},
        {"by bytes", {100, 3 * exit_bytes}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sn_exit_keeper_t keeper(row.limits);
        for (int pid = 1000; pid < 1006; ++pid) {
            keeper.keep(record("200:" + std::to_string(pid) + "!6@100"), false);
            if (pid % 2 == 0)
                keeper.keep(record("200:" + std::to_string(pid + 10) + "!6@100"), true);
        }
        EXPECT_EQ(sent(keeper, {}), (std::vector<std::string>{"+s200:1010!6@100", "+s200:1012!6@100", "+200:1003!6@100",
                                                              "+200:1004!6@100", "+s200:1014!6@100",
                                                              "+200:1005!6@100"}));
        EXPECT_EQ(keeper.trusted_count(), 3u);
        EXPECT_EQ(keeper.trusted_bytes(), 3 * exit_bytes);
        EXPECT_EQ(keeper.stranger_bytes(), 3 * exit_bytes);
        EXPECT_EQ(keeper.take_dropped(), 3u);
        EXPECT_EQ(keeper.take_dropped(), 0u);
        // The oldest of all keepers' goes first: each exit has its place in
        // the process's order.
        const auto oldest = keeper.oldest_trusted();
        ASSERT_TRUE(oldest);
        sn_exit_keeper_t later(row.limits);
        later.keep(record("200:2000!6@100"), false);
        EXPECT_GT(*later.oldest_trusted(), *oldest);
        keeper.clear();
        EXPECT_EQ(keeper.trusted_count() + keeper.trusted_bytes() + keeper.stranger_bytes(), 0u);
        EXPECT_FALSE(keeper.oldest_trusted());
    }
}

} // namespace
