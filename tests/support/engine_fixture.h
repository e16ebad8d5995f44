/*
 * Each test gets a new transport, its board 0, a Server on top and a FakeWindow attached to that
 * server. Tests act through the server's state and engine, then read the results from the board's
 * outputs or from the window's recorded calls. SetUp builds in dependency order, and TearDown
 * takes the server down before the transport it works through.
 */
#pragma once
// A server on an in-process virtual board with a fake window that records every window call.

#include "board/card.h"
#include "board/virtual_board.h"
#include "assembly/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::testing {

struct WindowCall {
    std::string op;
    int32_t arg;
    bool operator==(const WindowCall&) const = default;
};

// Runs window operations at once on the calling thread, one at a time, as a window thread would.
class FakeWindow : public WindowCalls {
public:
    bool invoke(const delFunct& op, int32_t arg) override
    {
        // Held while the operation runs, so an operation that invoked this window again on the
        // same thread would deadlock.
        std::lock_guard lock(mutex_);
        op(arg);
        return true;
    }
    bool invoke5(const delFunct5& op, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) override
    {
        std::lock_guard lock(mutex_);
        op(a, b, c, d, e);
        return true;
    }

    WindowOps ops()
    {
        // The lambdas capture this window by pointer, so the returned operations must not outlive
        // it.
        return WindowOps{[this](int32_t o) { record("Dsabs", o); },
                         [this](int32_t o) { record("Enbls", o); },
                         [this](int32_t code) { record("Lights", code); },
                         [this](int32_t digs, int32_t, int32_t, int32_t, int32_t) {
                             // Only the first of the five arguments is kept; a test cannot see the
                             // other four.
                             record("InputLights", digs);
                         },
                         [this](int32_t output) { record("AnalogOut", output); }};
    }
    std::vector<WindowCall> calls() const
    {
        // Returns a copy made under the lock, so a test can walk it while other threads go on
        // recording.
        std::lock_guard lock(recordMutex_);
        return calls_;
    }
    void clear()
    {
        std::lock_guard lock(recordMutex_);
        calls_.clear();
    }

private:
    void record(const char* op, int32_t arg)
    {
        std::lock_guard lock(recordMutex_);
        calls_.push_back({op, arg});
    }
    std::mutex mutex_;
    // Separate from mutex_ because record() runs inside invoke(), where mutex_ is already held;
    // sharing one lock would block the thread on itself.
    mutable std::mutex recordMutex_;
    std::vector<WindowCall> calls_;
};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        qnsrv::qn::reset();
        transport = std::make_shared<qnsrv::VirtualTransport>(std::vector<int>{0});
        qnsrv::qn::useTransport(transport);
        board = transport->board(0);
        server = std::make_unique<Server>();
        server->state.g_port = findBoard();
        applyFactorySettings(server->state);
        server->prepareCard();
        server->engine.createPulseTimers();
        window = std::make_shared<FakeWindow>();
        server->window.attach(window, window->ops());
        // Comes last, so that a test's trace starts without what the set-up steps left in it.
        board->clearTrace();
    }

    void TearDown() override
    {
        // Goes first, while the transport is still installed and the window, which the attached
        // operations point into, is still alive.
        server.reset();
        qnsrv::qn::reset();
        qnsrv::qn::useTransport(nullptr);
    }

    ServerState& state() { return server->state; }
    OutputEngine& engine() { return server->engine; }

    // Trigger t (0-based) drives exactly the listed outputs.
    void setTrigger(int t, const std::vector<int>& outputs, int mode)
    {
        // Clearing the whole row drops outputs from an earlier call: {0, 2} leaves
        // 1,0,1,0,0,0,0,0. Indices are not checked, so t and the outputs must be in range.
        for (int o = 0; o < 8; ++o)
            state().g_xbar[t][o] = 0;
        for (int o : outputs)
            state().g_xbar[t][o] = 1;
        state().g_usetime[t] = mode;
    }

    uint8_t boardOutputs() const { return board->digitalOutputs(); }
    bool lineOn(int output) const { return (boardOutputs() >> output) & 1; }

    // Polls until `condition` holds or `limit` passes; returns whether it held.
    template <typename Condition>
    static bool waitFor(Condition condition,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the clock, so it runs at least once even with a zero
        // limit.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::shared_ptr<qnsrv::VirtualTransport> transport;
    std::shared_ptr<qnsrv::VirtualBoard> board;
    std::unique_ptr<Server> server;
    std::shared_ptr<FakeWindow> window;
};

}  // namespace quarn::testing
