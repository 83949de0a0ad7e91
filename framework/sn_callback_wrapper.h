#pragma once
// A base for owners whose callbacks may run after the owner is gone: a
// wrapped callback does nothing once the owner is destroyed or invalidates.

#include <memory>
#include <utility>

#include <boost/noncopyable.hpp>

class sn_callback_wrapper_t : boost::noncopyable {
public:
    template <class F> auto wrap(F f)
    {
        if (!alive_flag || *alive_flag)
            alive_flag = std::make_shared<bool>(false);
        return [flag = alive_flag, f = std::move(f)](auto&&... args) mutable {
            if (!*flag)
                f(std::forward<decltype(args)>(args)...);
        };
    }

    // Silences every callback wrapped so far; later ones run normally.
    void invalidate()
    {
        if (alive_flag)
            *alive_flag = true;
    }

protected:
    sn_callback_wrapper_t() = default;
    ~sn_callback_wrapper_t() { invalidate(); }

private:
    std::shared_ptr<bool> alive_flag;
};
