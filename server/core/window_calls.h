#pragma once
// The engine reaches the window only through this service: run a window operation on the
// window's thread and wait until it has run. It fails (returns false) while there is no window,
// before it exists or once it is closing; callers ignore the failure and carry on.

#include <cstdint>
#include <functional>

namespace quarn {

using delFunct = std::function<void(int32_t)>;
using delFunct5 = std::function<void(int32_t, int32_t, int32_t, int32_t, int32_t)>;

class WindowCalls {
public:
    virtual ~WindowCalls() = default;
    virtual bool invoke(const delFunct& op, int32_t arg) = 0;
    virtual bool invoke5(const delFunct5& op, int32_t a, int32_t b, int32_t c, int32_t d,
                         int32_t e) = 0;
};

// The window operations that the engine and the input poll run through WindowCalls.
struct WindowOps {
    delFunct Dsabs;        // disable the controls of an output's group while it is on
    delFunct Enbls;        // enable them again
    delFunct Lights;       // output lamp: 0..7 green, 10..17 plain
    delFunct5 InputLights; // input panel: raw byte, counter 1, counter 2, analog 1, analog 2
    delFunct AnalogOut;    // analog output 1 or 2 shows its stored value (a client changed it)
};

}  // namespace quarn
