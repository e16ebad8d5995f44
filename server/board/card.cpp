/*
 * Keeps the memory image of the board and carries it over the wire: a write builds a 9-byte report
 * from the output fields of g_card, and a read stores the bytes of an input report in its input
 * fields. The opened boards are owned by a list here, while g_card.handle is a bare pointer to one
 * of them, so the handle has to be cleared before its board is destroyed. A failed exchange goes
 * through one function that tells the current watcher. registryMutex guards the transport, the
 * list and the open problems, not the card fields.
 */
#include "board/card.h"

#include "board/crash_switch_off.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace qnsrv {

usb_K8055 g_card;

namespace {
std::mutex registryMutex;
std::shared_ptr<BoardTransport> activeTransport;
std::vector<std::unique_ptr<BoardDevice>> openedBoards;
std::array<std::string, 10> openProblems;
}  // namespace

void qn::useTransport(std::shared_ptr<BoardTransport> transport)
{
    std::lock_guard lock(registryMutex);
    activeTransport = std::move(transport);
}

void qn::reset()
{
    std::lock_guard lock(registryMutex);
    // The descriptor closes with its board and its number may be reused.
    disarmCrashSwitchOff();
    // Cleared before the boards are destroyed, so that the handle does not point at a freed one.
    g_card.handle = nullptr;
    openedBoards.clear();
    openProblems.fill({});
    g_card.address = 0;
    g_card.digOuts = 0;
    g_card.anaOut1 = 0;
    g_card.anaOut2 = 0;
    g_card.setting1 = 0;
    g_card.setting2 = 0;
    g_card.digIns = 0;
    g_card.anaIn1 = 0;
    g_card.anaIn2 = 0;
    g_card.counter1 = 0;
    g_card.counter2 = 0;
}

BoardDevice* qn::QN_Open(int32_t card)
{
    std::string problem;
    return QN_Open(card, problem);
}

BoardDevice* qn::QN_Open(int32_t card, std::string& problem)
{
    problem.clear();
    std::lock_guard lock(registryMutex);
    if (!activeTransport || card < 0 || card > 9)
        return nullptr;
    auto device = activeTransport->openOrExplain(card, problem);
    // Stored on success too, as an empty text, so that an old problem does not outlive a later
    // open.
    openProblems[static_cast<size_t>(card)] = device ? std::string() : problem;
    if (!device)
        return nullptr;
    openedBoards.push_back(std::move(device));
    // The list may move its unique_ptrs when it grows, but the device itself stays where it is, so
    // this pointer holds until the board is erased. The caller puts it in g_card.handle.
    return openedBoards.back().get();
}

std::string qn::QN_OpenProblem(int32_t card)
{
    std::lock_guard lock(registryMutex);
    return card < 0 || card > 9 ? std::string() : openProblems[static_cast<size_t>(card)];
}

// Code and analog values are cut to their low byte, not clamped: an analog output of 300 is sent
// as 44.
Report qn::outputReport(int32_t code)
{
    return Report{0,
                  static_cast<uint8_t>(code & 0xFF),
                  g_card.digOuts.load(),
                  static_cast<uint8_t>(g_card.anaOut1.load() & 0xFF),
                  static_cast<uint8_t>(g_card.anaOut2.load() & 0xFF),
                  0,
                  0,
                  g_card.setting1.load(),
                  g_card.setting2.load()};
}

Report qn::allOffReport()
{
    return Report{0, 5, 0, 0, 0, 0, 0, g_card.setting1.load(), g_card.setting2.load()};
}

void qn::storeInputReport(const Report& report)
{
    g_card.digIns = report[1];
    g_card.anaIn1 = report[3];
    g_card.anaIn2 = report[4];
    // Counters arrive low byte first: byte 5 = 44 and byte 6 = 1 give 1 * 256 + 44 = 300.
    g_card.counter1 = report[6] * 256 + report[5];
    g_card.counter2 = report[8] * 256 + report[7];
}

int32_t qn::QN_Write(int32_t code)
{
    BoardDevice* board = g_card.handle;
    if (!board)
        return -1;
    return board->writeReport(outputReport(code)) ? 0 : exchangeFailed();
}

int32_t qn::QN_Read()
{
    BoardDevice* board = g_card.handle;
    Report report{};
    if (!board)
        return -1;
    if (!board->readReport(report))
        return exchangeFailed();
    storeInputReport(report);
    return 0;
}

// ---- Reconnection: a failed exchange is reported; the board is closed and opened anew ----

namespace {
std::atomic<ExchangeWatcher*> exchangeWatcher{nullptr};
}  // namespace

void qn::watchExchanges(ExchangeWatcher* watcher)
{
    exchangeWatcher = watcher;
}

void qn::unwatchExchanges(ExchangeWatcher* watcher)
{
    // Does nothing when another watcher has been set since, so a late call cannot remove its
    // successor.
    exchangeWatcher.compare_exchange_strong(watcher, nullptr);
}

int32_t qn::exchangeFailed()
{
    if (ExchangeWatcher* watcher = exchangeWatcher.load())
        watcher->exchangeFailed();
    return -1;
}

void qn::QN_Close()
{
    // Taking the pointer and clearing the handle is one atomic step, so a second call finds null
    // and returns.
    BoardDevice* board = g_card.handle.exchange(nullptr);
    if (!board)
        return;
    // The descriptor closes with its board and its number may be reused.
    disarmCrashSwitchOff();
    std::lock_guard lock(registryMutex);
    std::erase_if(openedBoards, [board](const auto& opened) { return opened.get() == board; });
}

}  // namespace qnsrv
