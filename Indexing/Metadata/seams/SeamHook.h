// The one hook through which job metadata makes the sessions of a seam: a maker that tests or
// the real client install, none by default.
#pragma once

#include <functional>
#include <memory>

namespace mdseam {

template <class Session>
class SeamHook {
public:
    using Maker = std::function<std::unique_ptr<Session>()>;
    // Installs the maker (an empty one removes it); returns the previous one.
    static Maker install(Maker next) {
        Maker previous = maker();
        maker() = std::move(next);
        return previous;
    }
    // A new session, or null when none can be made.
    static std::unique_ptr<Session> make() { return maker() ? maker()() : nullptr; }

private:
    static Maker& maker() {
        static Maker current;
        return current;
    }
};

} // namespace mdseam
