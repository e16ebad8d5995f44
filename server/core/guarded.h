#pragma once
// A closing step whose failure must not stop the steps after it: the outputs must go off even
// when an earlier step (a save, a window update) throws.

namespace quarn {

template <class Step>
void guarded(Step step) noexcept
{
    try {
        step();
    } catch (...) {
    }
}

}  // namespace quarn
