#pragma once
// Requests that wait in the session for their turn, in the order they are
// to go: root's, the login's user's and the components' first, in order of
// arrival; then the strangers', one uid at a time in turn, each uid's own in
// order of arrival. However many requests strangers queue, and under however
// many uids, a trusted request goes next, and one uid's many requests hold
// up another uid's by at most one each.

#include <cstddef>
#include <deque>
#include <unordered_map>
#include <utility>

#include <sys/types.h>

#include "sn_user_share.h"

template <class Item> class sn_fair_queue_t {
public:
    void push(const sn_holder_t& holder, Item item)
    {
        ++count;
        if (holder.kind != sn_holder_t::kind_t::stranger) {
            trusted.push_back(std::move(item));
            return;
        }
        auto& own = strangers[holder.uid];
        // A uid with nothing waiting takes the last turn.
        if (own.empty())
            turns.push_back(holder.uid);
        own.push_back(std::move(item));
    }

    // The next in order, taken out. The queue must not be empty.
    Item pop()
    {
        --count;
        if (!trusted.empty())
            return take_front(trusted);
        const uid_t uid = turns.front();
        turns.pop_front();
        const auto own = strangers.find(uid);
        Item item = take_front(own->second);
        // Its next one waits for every other uid's turn; a uid left with
        // nothing takes no room.
        if (own->second.empty())
            strangers.erase(own);
        else
            turns.push_back(uid);
        return item;
    }

    bool empty() const { return count == 0; }
    size_t size() const { return count; }

private:
    static Item take_front(std::deque<Item>& items)
    {
        Item item = std::move(items.front());
        items.pop_front();
        return item;
    }

    std::deque<Item> trusted;
    std::unordered_map<uid_t, std::deque<Item>> strangers;
    // The uids with something waiting, the next to go first.
    std::deque<uid_t> turns;
    size_t count = 0;
};
