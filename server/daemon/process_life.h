#pragma once
// What ends quarnd and whom it tells, one side per operating system: on Linux the close signals
// and the service manager's notifications; on Windows the console's control events or the
// Service Control Manager. The server's own sequence (daemon_run.h) is the same on both.

#include "assembly/life_cycle.h"

#include <functional>
#include <string>

namespace quarn::daemon {

class ProcessLife : public FrontEnd {
public:
    // The listener could not create the request channel; serve() then returns kNoChannel.
    void listenerFailed() override = 0;
    // Each rule's firing goes to the log as it is.
    void ruleFired(const std::string& line) override;
    // The server takes requests: tell whoever waits for that.
    virtual void ready(const std::string& status) = 0;
    // Until the process is to close; the exit code.
    virtual int serve(Server& server, LifeCycle& life, int address) = 0;
    // The close has begun.
    virtual void stopping() = 0;

    // Reads the rules and names files again (SIGHUP on Linux); set before serve().
    void useReread(std::function<void()> reread) { reread_ = std::move(reread); }
    void reread() const
    {
        if (reread_)
            reread_();
    }

    // The request channel's name, for the log; set before the listener starts.
    void useChannel(std::string name) { channel_ = std::move(name); }
    const std::string& channel() const { return channel_; }

private:
    std::string channel_;
    std::function<void()> reread_;
};

}  // namespace quarn::daemon
