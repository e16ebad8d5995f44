#pragma once
// The card record that mirrors the K8055 board in memory, and the three board functions.
// Callers hold mutCard around every call and around every change of the output fields that the
// call is to carry; the functions themselves take no lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qnsrv {

using Report = std::array<uint8_t, 9>;

// One opened board: exchanges 9-byte reports, report id 0 first.
class BoardDevice {
public:
    virtual ~BoardDevice() = default;
    virtual bool writeReport(const Report& report) = 0;
    // Waits for an input report; false when the board cannot deliver one.
    virtual bool readReport(Report& report) = 0;
    // An open descriptor that takes one output report per write (the crash handler's last
    // report), or -1 when the board has none.
    virtual int descriptor() const { return -1; }
    // When descriptor() is a usbfs node, which takes no write: the interrupt OUT endpoint that one
    // USBDEVFS_BULK call sends the report to (without its report id). -1 otherwise.
    virtual int usbOutEndpoint() const { return -1; }
    // Where the board is, for the log (e.g. "USB bus 001 device 004"); may be empty.
    virtual std::string describe() const { return {}; }
};

// Finds and opens the board at a jumper address; null when there is none or it cannot be opened.
class BoardTransport {
public:
    virtual ~BoardTransport() = default;
    virtual std::unique_ptr<BoardDevice> open(int address) = 0;
    // As open; when it gives no board, `problem` says why the board that is there cannot be used
    // (e.g. permission denied, in use by another server), and is empty when there is none.
    virtual std::unique_ptr<BoardDevice> openOrExplain(int address, std::string& problem)
    {
        problem.clear();
        return open(address);
    }
};

// Hears of failed board exchanges. Called with mutCard held, from any thread: must not block.
class ExchangeWatcher {
public:
    virtual ~ExchangeWatcher() = default;
    virtual void exchangeFailed() = 0;
};

// Fields are atomic so that any thread may read them; writers still hold mutCard.
struct usb_K8055 {
    std::atomic<BoardDevice*> handle{nullptr};
    std::atomic<int32_t> address{0};
    std::atomic<uint8_t> digOuts{0};
    std::atomic<int32_t> anaOut1{0};
    std::atomic<int32_t> anaOut2{0};
    std::atomic<uint8_t> setting1{0};
    std::atomic<uint8_t> setting2{0};
    std::atomic<uint8_t> digIns{0};
    std::atomic<int32_t> anaIn1{0};
    std::atomic<int32_t> anaIn2{0};
    std::atomic<int32_t> counter1{0};
    std::atomic<int32_t> counter2{0};
};

extern usb_K8055 g_card;

class qn {
public:
    // Returns the board at `card`, or null. Opened boards stay open until the process ends.
    static BoardDevice* QN_Open(int32_t card);
    // As QN_Open; without a board `problem` says why one that is there cannot be used (empty when
    // there is none).
    static BoardDevice* QN_Open(int32_t card, std::string& problem);
    // The problem of the last QN_Open at `card` (empty when it opened a board or found none).
    static std::string QN_OpenProblem(int32_t card);
    // 0 when an input report was read into g_card, -1 when the read failed (g_card unchanged).
    static int32_t QN_Read();
    // Sends command `code` with the whole output image; 0 on success, -1 on failure.
    static int32_t QN_Write(int32_t code);

    // The transport that QN_Open searches, chosen once at start-up.
    static void useTransport(std::shared_ptr<BoardTransport> transport);
    // Closes every opened board and clears g_card (tests only; the server never closes a board).
    static void reset();

    // Reconnection (see board/reconnector.h): `watcher` hears of every failed exchange; null
    // stops that. Only the watcher set last is told.
    static void watchExchanges(ExchangeWatcher* watcher);
    // Clears the watcher if it is still `watcher`.
    static void unwatchExchanges(ExchangeWatcher* watcher);
    // Closes the board in g_card.handle and clears the handle; caller holds mutCard.
    static void QN_Close();

    static Report outputReport(int32_t code);
    // Command 5 with every digital and analog output 0, the card's settings kept.
    static Report allOffReport();
    static void storeInputReport(const Report& report);

private:
    static int32_t exchangeFailed();
};

}  // namespace qnsrv
