// The signals that would end the program, held while a file is rewritten.
#pragma once

#include <memory>
#include <vector>

#include "runtime/python.hpp"

namespace quorvex::cli {

// The signals that end the program by default and that it can catch: any
// of them, sent while a file is half replaced, would leave it so, and all
// of them are held while it is.  The interpreter runs handlers in its main
// thread only; in another thread this does nothing.
//
// During `let_through` (the writing of the new content) they act as
// before, but one that would end the program at once raises SystemExit
// instead, so that the rewrite cleans up, and is sent again once the
// former handlers are back.  What a handler raised is raised again should
// the step catch it and return: a writer must not turn a signal into a
// rewrite.  Otherwise (files being put in place or back, the report that
// they are) they wait, and act at the next `let_through` or are sent again
// by restore().  Those ignored, or handled outside the interpreter, are
// left as they are.  SIGPIPE, where it would end the program, is ignored
// meanwhile: a closed output shows as a failed write, which the report
// takes for what it is.
class Signals {
public:
    Signals();
    // Restores, dropping what a handler may raise: there is an error in flight.
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // Runs `step` with the signals acting, those that waited first.
    template <class Step>
    void let_through(Step&& step) {
        try {
            open();
            step();
        } catch (...) {
            close(false);
            throw;
        }
        close(true);
    }

    // Puts every handler back as it was and sends again what was held.
    // Nothing interrupts it: the signals wait meanwhile.  What a handler
    // of the program raises on the way is raised once all is back.
    void restore();

private:
    struct State;
    void open();
    void close(bool finished);

    std::shared_ptr<State> state_;
};

}  // namespace quorvex::cli
