#pragma once
// The window's background worker: runs one piece of work on a thread of its own, queues progress
// reports to the window's thread, and carries a cancel request that the work reads.

#include <QObject>

#include <atomic>
#include <functional>
#include <thread>

namespace quarn {

class BackgroundWorker : public QObject {
    Q_OBJECT

public:
    explicit BackgroundWorker(QObject* parent = nullptr);
    // Waits for the work to return: whoever deletes the worker must first make the work end.
    ~BackgroundWorker() override;

    void setDoWork(std::function<void()> work) { doWork_ = std::move(work); }
    void RunWorkerAsync();
    bool IsBusy() const { return busy_; }

    // Safe from the work's thread; the report reaches ProgressChanged on the window's thread.
    void ReportProgress(int value) { emit ProgressChanged(value); }

    void CancelAsync() { cancel_ = true; }
    bool CancellationPending() const { return cancel_; }

    // Waits until the work has returned (it must have been told to end).
    void join();

signals:
    void ProgressChanged(int value);

private:
    std::function<void()> doWork_;
    std::thread thread_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> busy_{false};
};

}  // namespace quarn
