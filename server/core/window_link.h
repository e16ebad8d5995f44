#pragma once
// The engine's and the input poll's one way to the window: the window attaches its call service
// and its operations, and detaches them when it goes. Every call fails while nothing is attached.

#include "core/window_calls.h"

#include <memory>
#include <mutex>

namespace quarn {

class WindowLink {
public:
    void attach(std::shared_ptr<WindowCalls> calls, WindowOps ops);
    void detach();

    bool Dsabs(int32_t output) { return run(&WindowOps::Dsabs, output); }
    bool Enbls(int32_t output) { return run(&WindowOps::Enbls, output); }
    bool Lights(int32_t code) { return run(&WindowOps::Lights, code); }
    bool AnalogOutput(int32_t output) { return run(&WindowOps::AnalogOut, output); }
    bool InputLights(int32_t digs, int32_t ctr1, int32_t ctr2, int32_t ana1, int32_t ana2);

private:
    bool run(delFunct WindowOps::*op, int32_t arg);
    struct Attached {
        std::shared_ptr<WindowCalls> calls;
        WindowOps ops;
    };
    std::shared_ptr<const Attached> current() const;

    mutable std::mutex mutex_;
    std::shared_ptr<const Attached> attached_;
};

}  // namespace quarn
