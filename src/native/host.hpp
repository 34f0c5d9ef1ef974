// How long native work shares its thread with whoever runs it.
//
// Kernels and readers know nothing of the interpreter.  They tell their host
// where interpreted code would let other threads run (around a call that may
// block) and where a pending interrupt may stop the work (between chunks);
// the host decides what that means.
#pragma once

namespace quorvex::native {

class Host {
public:
    // Around a call that may block, such as read() on a pipe.
    virtual void begin_wait() {}
    virtual void end_wait() {}
    // Between chunks of work; may throw to stop it.
    virtual void checkpoint() {}

protected:
    ~Host() = default;
};

// The host of work that runs on its own, outside any interpreter.
inline Host& standalone() {
    static struct : Host {} host;
    return host;
}

// Host::begin_wait() and end_wait() around a scope.
class Waiting {
public:
    explicit Waiting(Host& host) : host_(host) { host_.begin_wait(); }
    ~Waiting() { host_.end_wait(); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    Host& host_;
};

}  // namespace quorvex::native
