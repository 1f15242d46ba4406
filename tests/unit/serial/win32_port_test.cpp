// The COM port against a fake serial API that plays the driver and records every call: the
// reset sequences as the lines really change, the speed read back, missing modem lines,
// busy ports, hang-ups, and reads that ask the driver only for what it holds.
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "esp/clock.h"
#include "esp/reset.h"
#include "serial/win32_port.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A mere marker: it is compared in fake_close_handle and never reaches a real Windows call.
HANDLE const FAKE_PORT = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5EA1));

// The driver the fake calls talk to. One at a time: the calls are plain functions.
struct FakeDriver {
    std::vector<std::string> log;  // line changes, speeds and clock sleeps, in order
    std::wstring opened_path;
    DWORD open_error = 0;
    DWORD modem_error = 0;      // EscapeCommFunction fails with this when set
    DWORD line_error = 0;       // ClearCommError and WriteFile fail with this when set
    DWORD pending_error = 0;    // a pending read ends with this error when set
    // 0 serves as "none" here and in `substitute_from`, since no test asks for a speed of 0.
    DWORD refuse_speed = 0;     // SetCommState fails for this speed
    DWORD substitute_from = 0;  // the driver sets `substitute_to` when asked for this speed
    DWORD substitute_to = 0;
    DCB dcb{};
    // Starts at ones, so the zeros expected after opening can only come from the port.
    COMMTIMEOUTS timeouts{1, 1, 1, 1, 1};
    std::deque<std::uint8_t> input;      // what the driver holds
    std::deque<std::uint8_t> arriving;   // what comes in while a read is pending
    std::deque<std::uint8_t> following;  // what the driver holds right after that
    std::vector<DWORD> read_sizes;       // the count of each ReadFile
    std::vector<std::uint8_t> written;
    int cancels = 0;
    // The read in flight.
    LPOVERLAPPED pending = nullptr;
    // Where fake_wait puts arriving bytes; it has to stay valid until fake_overlapped_result has
    // finished the read.
    std::uint8_t* pending_buffer = nullptr;
    DWORD pending_size = 0;
    // Set by fake_wait when the bytes are delivered; fake_overlapped_result picks success or error
    // by it.
    bool pending_done = false;
};

// Points at the fixture's FakeDriver while a test runs and is null otherwise, so the fakes may be
// called only from within a Win32PortTest.
FakeDriver* driver = nullptr;

// Sets the last error and returns FALSE together, so that a fake can fail in a single return
// statement.
BOOL fail_with(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

HANDLE WINAPI fake_create_file(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                               HANDLE) {
    driver->opened_path = path;
    if (driver->open_error != 0) {
        ::SetLastError(driver->open_error);
        return INVALID_HANDLE_VALUE;
    }
    // The port starts out with settings it has to replace: the opening test expects 115200 baud
    // instead of 9600, both lines disabled, and no CTS flow control or abort on error.
    driver->dcb.DCBlength = sizeof(DCB);
    driver->dcb.BaudRate = 9600;
    driver->dcb.fDtrControl = DTR_CONTROL_ENABLE;
    driver->dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    driver->dcb.fOutxCtsFlow = TRUE;
    driver->dcb.fAbortOnError = TRUE;
    return FAKE_PORT;
}

BOOL WINAPI fake_close_handle(HANDLE handle) {
    // Just the port itself is logged, so closing its events does not disturb a test that expects
    // exactly one "close".
    if (handle == FAKE_PORT) {
        driver->log.push_back("close");
        return TRUE;
    }
    return ::CloseHandle(handle);  // the port's events are real
}

BOOL WINAPI fake_setup_comm(HANDLE, DWORD, DWORD) {
    return TRUE;
}

BOOL WINAPI fake_get_comm_state(HANDLE, LPDCB dcb) {
    *dcb = driver->dcb;
    return TRUE;
}

BOOL WINAPI fake_set_comm_state(HANDLE, LPDCB dcb) {
    // Refused before anything is stored or logged, so the old settings stay in force.
    if (dcb->BaudRate == driver->refuse_speed) {
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    // Setting the state again at the same speed leaves no entry; the log shows changes of speed
    // only.
    if (dcb->BaudRate != driver->dcb.BaudRate) {
        driver->log.push_back("speed " + std::to_string(dcb->BaudRate));
    }
    driver->dcb = *dcb;
    // Comes after the copy and still returns TRUE. Asked for 250000 with 38400 as the substitute,
    // the log says "speed 250000" while fake_get_comm_state reports 38400: only reading back
    // reveals it.
    if (dcb->BaudRate == driver->substitute_from) {
        driver->dcb.BaudRate = driver->substitute_to;  // says yes, does something else
    }
    return TRUE;
}

BOOL WINAPI fake_set_comm_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    driver->timeouts = *timeouts;
    return TRUE;
}

BOOL WINAPI fake_escape(HANDLE, DWORD function) {
    // Checked before the log is touched, so a refused line change leaves no trace there.
    if (driver->modem_error != 0) {
        return fail_with(driver->modem_error);
    }
    switch (function) {
        case SETDTR:
            driver->log.push_back("DTR on");
            break;
        case CLRDTR:
            driver->log.push_back("DTR off");
            break;
        case SETRTS:
            driver->log.push_back("RTS on");
            break;
        case CLRRTS:
            driver->log.push_back("RTS off");
            break;
        default:
            // Any other function gets an entry too, which makes an exact comparison of the log
            // fail.
            driver->log.push_back("escape " + std::to_string(function));
            break;
    }
    return TRUE;
}

BOOL WINAPI fake_clear_comm_error(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    if (driver->line_error != 0) {
        return fail_with(driver->line_error);
    }
    *errors = 0;
    *status = COMSTAT{};
    // The count the port can size its reads by; bytes in `arriving` are not included until they
    // have been delivered.
    status->cbInQue = static_cast<DWORD>(driver->input.size());
    return TRUE;
}

BOOL WINAPI fake_purge(HANDLE, DWORD flags) {
    if (flags & PURGE_RXCLEAR) {
        driver->input.clear();
    }
    return TRUE;
}

BOOL WINAPI fake_flush(HANDLE) {
    return TRUE;
}

BOOL WINAPI fake_read_file(HANDLE, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED ov) {
    // Noted before the outcome is known, so reads that go pending are counted as well.
    driver->read_sizes.push_back(size);
    // With all-zero timeouts a read completes only once `size` bytes are there.
    if (driver->input.size() >= size) {
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (DWORD i = 0; i < size; ++i) {
            out[i] = driver->input.front();
            driver->input.pop_front();
        }
        *got = size;
        return TRUE;
    }
    // Too few bytes: none are taken from `input`, and the read stays open. With 5 bytes held, a
    // read of 64 would end up here and return nothing yet.
    driver->pending = ov;
    driver->pending_buffer = static_cast<std::uint8_t*>(buffer);
    driver->pending_size = size;
    driver->pending_done = false;
    return fail_with(ERROR_IO_PENDING);
}

BOOL WINAPI fake_write_file(HANDLE, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED) {
    if (driver->line_error != 0) {
        return fail_with(driver->line_error);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Takes everything at once, so a write never goes pending.
    driver->written.insert(driver->written.end(), bytes, bytes + size);
    *written = size;
    return TRUE;
}

DWORD WINAPI fake_wait(HANDLE event, DWORD milliseconds) {
    // Delivers only when the whole pending count has arrived. With `arriving` {0x41}, `following`
    // {0x42, 0x43} and a pending size of 1, the buffer gets 0x41 and the other two bytes become
    // the new `input`.
    if (driver->pending != nullptr && driver->pending_error == 0 &&
        driver->arriving.size() >= driver->pending_size) {
        for (DWORD i = 0; i < driver->pending_size; ++i) {
            driver->pending_buffer[i] = driver->arriving.front();
            driver->arriving.pop_front();
        }
        driver->pending_done = true;
        driver->input.insert(driver->input.end(), driver->following.begin(),
                             driver->following.end());
        driver->following.clear();
        return WAIT_OBJECT_0;
    }
    // Wakes the waiter at once; the error itself comes out later, through fake_overlapped_result.
    if (driver->pending != nullptr && driver->pending_error != 0) {
        return WAIT_OBJECT_0;
    }
    return ::WaitForSingleObject(event, milliseconds);  // nobody sets it: a real timeout
}

BOOL WINAPI fake_cancel(HANDLE, LPOVERLAPPED) {
    // Cancelling is only a request, as in Windows: the read stays pending until its result is
    // fetched.
    ++driver->cancels;
    return TRUE;
}

BOOL WINAPI fake_overlapped_result(HANDLE, LPOVERLAPPED ov, LPDWORD got, BOOL) {
    // The result must be asked for the read in flight. Clearing `pending` afterwards marks that
    // read as finished, which the idle test checks.
    EXPECT_EQ(ov, driver->pending);
    driver->pending = nullptr;
    if (driver->pending_done) {
        *got = driver->pending_size;
        return TRUE;
    }
    *got = 0;
    // A read that ended without data and without a set error was cancelled, and Windows reports
    // that as ERROR_OPERATION_ABORTED.
    return fail_with(driver->pending_error != 0 ? driver->pending_error : ERROR_OPERATION_ABORTED);
}

serial::Win32SerialApi fake_api() {
    serial::Win32SerialApi api;
    api.create_file = fake_create_file;
    api.close_handle = fake_close_handle;
    api.setup_comm = fake_setup_comm;
    api.get_comm_state = fake_get_comm_state;
    api.set_comm_state = fake_set_comm_state;
    api.set_comm_timeouts = fake_set_comm_timeouts;
    api.escape_comm_function = fake_escape;
    api.clear_comm_error = fake_clear_comm_error;
    api.purge_comm = fake_purge;
    api.flush_file_buffers = fake_flush;
    api.read_file = fake_read_file;
    api.write_file = fake_write_file;
    api.wait_for_single_object = fake_wait;
    api.cancel_io = fake_cancel;
    api.get_overlapped_result = fake_overlapped_result;
    return api;
}

// One table serves all tests because the fakes look up `driver` when they are called; building it
// before any fixture exists only stores function pointers.
const serial::Win32SerialApi FAKE_API = fake_api();

// Sleeping moves the clock forward without waiting and writes to the same log as the line changes,
// so one comparison checks their order and the pauses between them.
class RecordingClock : public esp::Clock {
  public:
    time_point now() override { return now_; }
    void sleep(std::chrono::milliseconds duration) override {
        driver->log.push_back("sleep " + std::to_string(duration.count()));
        now_ += duration;
    }

  private:
    time_point now_{};
};

class Win32PortTest : public ::testing::Test {
  protected:
    // Ports opened in a test body are closed before the fixture goes away, so the "close" they log
    // still finds the driver.
    Win32PortTest() { driver = &fake; }
    ~Win32PortTest() override { driver = nullptr; }

    // Opens COM7 and forgets what the opening did.
    std::unique_ptr<serial::Win32Port> open() {
        auto port = std::make_unique<serial::Win32Port>("COM7", 115200, FAKE_API);
        // Only the log is emptied: the speed and the line settings in `fake.dcb` stay as the port
        // left them.
        fake.log.clear();
        return port;
    }

    std::string open_failure(const std::string& name) {
        try {
            serial::Win32Port port(name, 115200, FAKE_API);
        } catch (const serial::PortError& e) {
            return e.what();
        }
        return "opened";
    }

    FakeDriver fake;
    RecordingClock clock;
};

TEST_F(Win32PortTest, OpensRawWithoutFlowControlAndReleasesRtsBeforeDtr) {
    // Windows needs the `\\.\` prefix for COM10 and above; the name keeps the case it was given
    // in.
    serial::Win32Port port("com12", 115200, FAKE_API);
    EXPECT_EQ(fake.opened_path, L"\\\\.\\com12");
    // The order matters: DTR off while RTS is still on would hold the module in reset.
    EXPECT_THAT(fake.log, ElementsAre("speed 115200", "RTS off", "DTR off"));
    EXPECT_EQ(fake.dcb.BaudRate, 115200u);
    EXPECT_EQ(fake.dcb.ByteSize, 8);
    EXPECT_EQ(fake.dcb.Parity, NOPARITY);
    EXPECT_EQ(fake.dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(fake.dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(fake.dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    EXPECT_FALSE(fake.dcb.fOutxCtsFlow);
    EXPECT_FALSE(fake.dcb.fOutX);
    EXPECT_FALSE(fake.dcb.fInX);
    EXPECT_FALSE(fake.dcb.fAbortOnError);
    // All waits are the port's own: no driver timeouts at all.
    EXPECT_EQ(fake.timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(fake.timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(fake.timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(fake.timeouts.WriteTotalTimeoutConstant, 0u);

    // A name that already has the prefix must not get it twice.
    serial::Win32Port already("\\\\.\\COM3", 115200, FAKE_API);
    EXPECT_EQ(fake.opened_path, L"\\\\.\\COM3");
}

TEST_F(Win32PortTest, ClassicResetChangesOneLineAtATimeAndRewritesDtrAfterRts) {
    auto port = open();
    ASSERT_TRUE(esp::reset_into_bootloader(*port, clock, std::chrono::milliseconds(50)));
    // Each RTS change leaves two entries, RTS and then DTR at its present value: "DTR off" follows
    // while DTR is off, "DTR on" once it is on. The 50 is the delay passed in; the 100 comes from
    // the reset itself.
    EXPECT_THAT(fake.log, ElementsAre("DTR off",            // IO0 high
                                      "RTS on", "DTR off",  // EN low, passed on by DTR
                                      "sleep 100",          //
                                      "DTR on",             // IO0 low
                                      "RTS off", "DTR on",  // EN high with IO0 low
                                      "sleep 50",           //
                                      "DTR off"));          // IO0 released
}

TEST_F(Win32PortTest, HardResetPulsesEnWithIo0Released) {
    auto port = open();
    // Asserts DTR beforehand, so the first "DTR off" below really releases a line that was on.
    ASSERT_TRUE(port->set_dtr(true));
    fake.log.clear();
    ASSERT_TRUE(esp::reset_to_run(*port, clock));
    EXPECT_THAT(fake.log,
                ElementsAre("DTR off", "RTS on", "DTR off", "sleep 100", "RTS off", "DTR off"));
}

TEST_F(Win32PortTest, BothLinesTogetherNeverPassThroughResetOnTheWay) {
    auto port = open();
    ASSERT_TRUE(port->set_dtr_rts(true, true));  // RTS first would hold the module in reset
    EXPECT_THAT(fake.log, ElementsAre("DTR on", "RTS on", "DTR on"));
    fake.log.clear();
    ASSERT_TRUE(port->set_dtr_rts(false, false));  // RTS first, DTR last
    // Two entries suffice here: the DTR write that follows RTS is the release itself.
    EXPECT_THAT(fake.log, ElementsAre("RTS off", "DTR off"));
}

TEST_F(Win32PortTest, APortWithoutModemLinesSkipsTheResetAndOtherLineErrorsFail) {
    auto port = open();
    fake.modem_error = ERROR_NOT_SUPPORTED;
    EXPECT_FALSE(esp::reset_into_bootloader(*port, clock, std::chrono::milliseconds(50)));
    EXPECT_FALSE(port->set_dtr_rts(false, true));
    // `front()` is evaluated only when the expectation fails, and then the log has an entry.
    EXPECT_TRUE(fake.log.empty()) << fake.log.front();  // not even a sleep

    // Just the "not supported" answer means missing lines; this error is a real failure and has to
    // throw.
    fake.modem_error = ERROR_GEN_FAILURE;
    EXPECT_THROW(port->set_rts(true), serial::PortError);
}

TEST_F(Win32PortTest, ASpeedTheDriverDoesNotSetIsAFailureNamingBoth) {
    auto port = open();
    port->set_baud(921600);
    EXPECT_EQ(port->baud(), 921600u);

    // SetCommState succeeds for this speed, so the port can notice the difference only by reading
    // the state back.
    fake.substitute_from = 250000;
    fake.substitute_to = 38400;
    try {
        port->set_baud(250000);
        FAIL() << "250000 accepted";
    } catch (const serial::PortError& e) {
        EXPECT_THAT(e.what(), HasSubstr("does not support 250000 baud"));
        EXPECT_THAT(e.what(), HasSubstr("set 38400 baud instead"));
    }
    // baud() keeps the last speed that took effect, so a caller can still rely on it after the
    // error.
    EXPECT_EQ(port->baud(), 921600u);

    // The other way to fail: SetCommState itself says no.
    fake.refuse_speed = 5000000;
    EXPECT_THROW(port->set_baud(5000000), serial::PortError);
    EXPECT_EQ(port->baud(), 921600u);
}

TEST_F(Win32PortTest, OpenFailuresSayWhatToDo) {
    // A COM port opens for one program at a time: "Access is denied" names another program.
    fake.open_error = ERROR_ACCESS_DENIED;
    std::string busy = open_failure("COM7");
    EXPECT_THAT(busy, HasSubstr("Could not open serial port COM7: the port is busy. Hint: Windows "
                                "answered \"Access is denied\", which for a COM port means that "
                                "another program has it open; usually that is a serial monitor"));
    EXPECT_THAT(busy, HasSubstr("close it and try again."));
    // Also reported as busy, but without the sentence about "Access is denied", which Windows did
    // not answer here.
    fake.open_error = ERROR_SHARING_VIOLATION;
    EXPECT_THAT(open_failure("COM7"),
                HasSubstr("the port is busy. Hint: another program has it open; usually"));
    fake.open_error = ERROR_FILE_NOT_FOUND;
    EXPECT_THAT(open_failure("COM99"), HasSubstr("COM99: no such device"));
}

TEST_F(Win32PortTest, ReadsAskTheDriverOnlyForWhatItHolds) {
    auto port = open();
    fake.input = {0xC0, 0x01, 0x0A, 0x1A, 0xC0};
    std::array<std::uint8_t, 64> buf{};
    // The buffer has room for 64, but a read of 64 would wait for 59 more bytes because there are
    // no driver timeouts. Asking for the 5 queued bytes completes at once.
    ASSERT_EQ(port->read(buf, std::chrono::milliseconds(100)), 5u);
    EXPECT_EQ(fake.read_sizes, std::vector<DWORD>{5});
    EXPECT_EQ(buf[3], 0x1A);

    // Nothing queued: one byte is awaited, then what came with it is taken.
    fake.read_sizes.clear();
    fake.arriving = {0x41};
    fake.following = {0x42, 0x43};
    // The read of 1 goes pending and gets 'A'; the queue then holds 'B' and 'C', so the second
    // read asks for 2 and the total is 3.
    ASSERT_EQ(port->read(buf, std::chrono::milliseconds(1000)), 3u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "ABC");
    EXPECT_EQ(fake.read_sizes, (std::vector<DWORD>{1, 2}));
}

TEST_F(Win32PortTest, AnIdleReadEndsAtItsDeadlineAndCancelsTheDriverRead) {
    auto port = open();
    std::array<std::uint8_t, 16> buf{};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(port->read(buf, std::chrono::milliseconds(60)), 0u);
    // This wait runs in real time, not on RecordingClock; 5 ms are left as slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(55));
    EXPECT_GE(fake.cancels, 1);
    // Cancelling alone does not clear this. A driver read still open after the return could write
    // into a buffer that its caller has given up.
    EXPECT_EQ(fake.pending, nullptr);  // every read was finished before the port moved on
}

TEST_F(Win32PortTest, AHangUpIsReportedAsAVanishedPort) {
    std::array<std::uint8_t, 16> buf{};
    const std::uint8_t out[] = {1, 2, 3};
    {
        auto port = open();
        // Set after opening, so the port exists when the line fails; the read and the write below
        // must both notice.
        fake.line_error = ERROR_NOT_READY;
        try {
            port->read(buf, std::chrono::milliseconds(100));
            FAIL() << "read went on";
        } catch (const serial::PortError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Serial port COM7 is gone: hang-up"));
        }
        EXPECT_THROW(port->write(out), serial::PortError);
    }
    {
        // The same fake serves both blocks, so the first error has to be cleared before the port
        // can be opened and used again.
        fake.line_error = 0;
        auto port = open();
        // Here the queue can still be queried and the read goes pending; the error turns up only
        // in its result, well before the 1000 ms are over.
        fake.pending_error = ERROR_BROKEN_PIPE;  // the pending read ends when the line drops
        try {
            port->read(buf, std::chrono::milliseconds(1000));
            FAIL() << "read went on";
        } catch (const serial::PortError& e) {
            EXPECT_THAT(e.what(), HasSubstr("is gone: hang-up"));
        }
    }
}

TEST_F(Win32PortTest, WritesEveryByteAndDiscardsInput) {
    auto port = open();
    // Line ends, 0x1A, zero and 0xFF are the values that a text mode or a string copy would change
    // or cut off.
    const std::uint8_t out[] = {0x0D, 0x0A, 0x1A, 0x00, 0xFF};
    port->write(out);
    EXPECT_EQ(fake.written, std::vector<std::uint8_t>(std::begin(out), std::end(out)));
    fake.input = {1, 2, 3};
    port->discard_input();
    EXPECT_TRUE(fake.input.empty());
    port->close();
    // Exactly one entry: closing changes neither the speed nor a modem line.
    EXPECT_THAT(fake.log, ElementsAre("close"));
    EXPECT_THROW(port->write(out), serial::PortError);
}

}  // namespace
