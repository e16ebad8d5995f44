#include "background_worker.h"

namespace quarn {

BackgroundWorker::BackgroundWorker(QObject* parent) : QObject(parent) {}

BackgroundWorker::~BackgroundWorker()
{
    join();
}

void BackgroundWorker::RunWorkerAsync()
{
    if (busy_ || thread_.joinable() || !doWork_)
        return;
    busy_ = true;
    thread_ = std::thread([this] {
        try {
            doWork_();
        } catch (...) {
            // The work reports its own failures; nothing may escape the thread.
        }
        busy_ = false;
    });
}

void BackgroundWorker::join()
{
    if (thread_.joinable())
        thread_.join();
}

}  // namespace quarn
