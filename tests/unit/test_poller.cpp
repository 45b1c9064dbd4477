/*
 * Drives the poller against an SU played by the test and checks both of its sides: the request
 * bytes it sends to the SU and the frames it writes to the board process. The fixture hooks
 * scripted_transaction into the poller's seams, where it logs each request and hands back what the
 * test's respond function gives. Frames go into a non-blocking pipe and are cut apart again by the
 * board's own reader. The register table, the work mode and the file-level pointers are shared, so
 * SetUp has to reset them before a test sends anything. Cases that may end in a reboot run in a
 * child process, and the last test uses the real serial transaction over a pseudo-terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <map>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "child_run.h"
#include "fake_clock.h"
#include "jobs/board/board_process.h"
#include "base/channel_record.h"
#include "jobs/board/channel_reader.h"
#include "jobs/poller/archive_service.h"
#include "jobs/poller/channel_writer.h"
#include "jobs/poller/device_requests.h"
#include "jobs/poller/device_transaction.h"
#include "jobs/poller/poller.h"
#include "jobs/poller/poller_process.h"
#include "jobs/poller/protocol_reads.h"
#include "pty.h"
#include "unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr time_t kStart = 1710505800;  // Fri Mar 15 12:30:00 2024 UTC

// An SU played by the test: every transaction the poller makes comes here.
struct ScriptedSu {
    // Until a test sets something else, each request goes unanswered, as with no SU on the line.
    std::function<Bytes(const Bytes&)> respond = [](const Bytes&) { return Bytes{}; };
    std::vector<Bytes> requests;
    std::vector<long long> at_us;  // fake time asleep when each request left
};
// The transaction function has no context argument, so it finds the running test's SU and clock
// through these pointers. They are null outside a test.
ScriptedSu* g_su = nullptr;
zt::FakeClock* g_clock = nullptr;
int g_frames_written = 0;

// Logs the request with its fake time, then copies the scripted answer into the reply buffer and
// returns its length. 0 stands for no answer.
int scripted_transaction(const uint8_t* request, int len, std::span<uint8_t, REPLY_BUF_SIZE> reply) {
    const Bytes q(request, request + len);
    g_su->requests.push_back(q);
    g_su->at_us.push_back(g_clock->slept_us());
    const Bytes r = g_su->respond(q);
    // Cleared first, so that bytes of an earlier reply cannot pass for part of a shorter one.
    std::fill(reply.begin(), reply.end(), 0);
    // An answer longer than MAX_REPLY is dropped whole, not cut, so a test that scripts one sees
    // silence.
    if (r.empty() || r.size() > static_cast<size_t>(MAX_REPLY)) return 0;
    std::copy(r.begin(), r.end(), reply.begin());
    return static_cast<int>(r.size());
}

Bytes words_be(const std::vector<uint16_t>& words) {
    Bytes b;
    for (uint16_t w : words) {
        b.push_back(static_cast<uint8_t>(w >> 8));
        b.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    return b;
}

// The SU's 21 identification registers as the tests want them.
struct IdBlock {
    // The tests below show what some of these become in the poller: r[1] is the next address to
    // poll, r[4] asks for the archives to be cleared, r[13] is the type that picks the register
    // blocks, and r[18] is the number of settings registers.
    std::array<uint16_t, 21> r{};
    IdBlock(uint8_t address, uint16_t type) {
        r[0] = 4;
        r[1] = address;
        r[13] = type;
        r[18] = 0;  // no settings to read unless a test asks
    }
};

Bytes ident_reply(uint8_t addr, const IdBlock& id, int count_byte = 42) {
    // The count byte is normally 42, two bytes for each of 21 registers, which makes a reply of 3
    // + 42 + 2 = 47 bytes. Another value can be passed to make it disagree with the data.
    Bytes f{addr, 0x15, static_cast<uint8_t>(count_byte)};
    const Bytes data = words_be(std::vector<uint16_t>(id.r.begin(), id.r.end()));
    f.insert(f.end(), data.begin(), data.end());
    return zt::with_crc(f);
}

// High byte first: 01 32 at i gives 306.
uint16_t be16(const Bytes& q, size_t i) { return static_cast<uint16_t>(q[i] << 8 | q[i + 1]); }

// Function 3 or 4: register r holds r + 0x1000 (input) or r + 0x2000 (holding).
Bytes block_reply(const Bytes& q) {
    // The request holds the first register in bytes 2 and 3 and the number of registers in bytes 4
    // and 5. The count byte has room for 127 registers; the largest block asked for here has 55.
    const uint16_t first = be16(q, 2), count = be16(q, 4);
    Bytes f{q[0], q[1], static_cast<uint8_t>(2 * count)};
    for (uint16_t k = 0; k < count; ++k) {
        const auto v = static_cast<uint16_t>(first + k + (q[1] == 4 ? 0x1000 : 0x2000));
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return zt::with_crc(f);
}

Bytes devid_reply(uint8_t addr) {
    // A fixed reply with a single object, the text SIM. The layout test compares it whole with the
    // forwarded frame.
    return zt::with_crc({addr, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 'S', 'I', 'M'});
}

// Settings register r holds r + 0x5000, except those in `special`.
Bytes settings_reply(const Bytes& q, const std::map<int, uint16_t>& special = {}) {
    // In a function 0x14 request the start stands in bytes 6 and 7 and the count in bytes 8 and 9,
    // behind the lengths and the file number.
    const uint16_t start = be16(q, 6), count = be16(q, 8);
    // Byte 2 counts all that follows it except the CRC, and byte 3 is one less. Five registers
    // give 12 and 11, then 06 and 10 data bytes: 17 bytes with the CRC.
    Bytes f{q[0], 0x14, static_cast<uint8_t>(2 * count + 2), static_cast<uint8_t>(2 * count + 1), 0x06};
    for (uint16_t k = 0; k < count; ++k) {
        const int r = start + k;
        const auto it = special.find(r);
        const uint16_t v = it != special.end() ? it->second : static_cast<uint16_t>(0x5000 + r);
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return zt::with_crc(f);
}

// A whole SU at the given addresses: what each request gets.
std::function<Bytes(const Bytes&)> su_at(std::vector<uint8_t> addresses, IdBlock id, std::map<int, uint16_t> settings = {}) {
    // Captures by value, because the returned function is called long after su_at's own arguments
    // are gone.
    return [=](const Bytes& q) -> Bytes {
        // An address not in the list stays silent, as does a function code not handled below.
        if (std::find(addresses.begin(), addresses.end(), q[0]) == addresses.end()) return {};
        switch (q[1]) {
            case 0x15: return ident_reply(q[0], id);
            case 0x03:
            case 0x04: return block_reply(q);
            case 0x2B: return devid_reply(q[0]);
            // A register write is confirmed by echoing the request, CRC included.
            case 0x16: return q;
            case 0x14: return settings_reply(q, settings);
            default: return {};
        }
    };
}

// The read callback for channel_drain; ctx points to the descriptor, so the same function serves
// the pipe and the reopened FIFO.
ssize_t read_fd(void* ctx, uint8_t* dst, size_t max) { return read(*static_cast<int*>(ctx), dst, max); }
std::vector<Bytes> g_frames;
// channel_drain hands over a pointer to each frame, and the bytes are copied here for later
// comparison.
void record(BoardProcess&, int len, const uint8_t* f) { g_frames.emplace_back(f, f + len); }

// Holds one poller, its scripted SU, its clock and the pipe that stands for the channel FIFO.
// Inside it the poller's own type has to be written ::Poller, since the fixture has the same name.
class Poller : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = &zt::unit_root();
        clock_ = std::make_unique<zt::FakeClock>(kStart);
        g_clock = clock_.get();
        g_su = &su_;
        poller_ = ::Poller{};
        // DataRegs outlives a test, so what an earlier test left there is replaced before the
        // poller reads it.
        init_regs();
        data_rate_set();
        clear_pools(board_.pools);
        work_mode = 0;
        sem2 = nullptr;
        home = root_->app();
        mkdir((home + "ARCHIVES").c_str(), 0777);
        // Non-blocking on both ends: draining an empty pipe returns instead of hanging, and
        // writing to a full one fails at once, which the failed-write test depends on.
        ASSERT_EQ(pipe2(channel_, O_NONBLOCK), 0);
        poller_.to_server_fifo = channel_[1];
        poller_.seams.device_transaction = scripted_transaction;
        g_frames_written = 0;
        poller_.seams.frame_written = [] { ++g_frames_written; };
        poller_.OldArchServerTime = kStart;  // the writer is not due unless a test says so
    }
    void TearDown() override {
        poller_.seams.device_transaction = rs485_transaction;
        poller_.seams.frame_written = [] {};
        // A failed write makes the poller open the FIFO anew, so its descriptor may no longer be
        // the pipe's. It is closed here only if it differs, as the pipe's own end is closed below.
        if (poller_.to_server_fifo >= 0 && poller_.to_server_fifo != channel_[1]) close(poller_.to_server_fifo);
        close(channel_[0]);
        close(channel_[1]);
        poller_.to_server_fifo = -1;
        g_su = nullptr;
        g_clock = nullptr;
        home.clear();
    }

    // Frames written into the channel FIFO so far, cut by the board's reader.
    std::vector<Bytes> frames() {
        // Cleared first, so each call returns just the frames written since the last one. Tests
        // also call it without using the result, to empty the pipe before the step they check.
        g_frames.clear();
        while (channel_drain(board_, read_fd, &channel_[0], record) == DrainEnd::Done) {
        }
        return g_frames;
    }
    // The requests with the given function code.
    std::vector<Bytes> requests(uint8_t fn) const {
        std::vector<Bytes> out;
        for (const Bytes& q : su_.requests)
            if (q[1] == fn) out.push_back(q);
        return out;
    }

    zt::SimRoot* root_ = nullptr;
    std::unique_ptr<zt::FakeClock> clock_;
    ScriptedSu su_;
    int channel_[2] = {-1, -1};
    ::Poller poller_;
    BoardProcess board_;  // the board process's reader cuts the frames
};

// Each case names a type because the type goes into the request itself: it selects the file number
// of the settings and measurement reads.
struct RequestCase {
    const char* name;
    uint16_t type;
    std::function<void()> send;
    Bytes frame;  // without its CRC
};

TEST_F(Poller, EveryRequestByteForByte) {
    uint8_t dest[512];
    // In the function 0x14 requests byte 4 is picked by the type and the kind of read, bytes 5 to
    // 7 hold the start and the last two the count. A start of 0xAB012345 therefore goes out as 01
    // 23 45, without its top byte, and a count of 50 as 00 32.
    const RequestCase cases[] = {
        {"search at 5", 1, [this] { send_find_message(poller_, 5); }, {0x05, 0x15, 0x00, 0x00, 0x00, 0x15}},
        {"search, low byte only", 1, [this] { send_find_message(poller_, 0x105); }, {0x05, 0x15, 0x00, 0x00, 0x00, 0x15}},
        {"poll", 1, [this] { send_request_holding_regs(poller_); }, {0x09, 0x15, 0x00, 0x00, 0x00, 0x15}},
        {"register write", 1, [this] { write_message(poller_, 0x107, 0x1234, 0xABCD); }, {0x07, 0x16, 0x12, 0x34, 0xAB, 0xCD}},
        {"settings, type 1", 1, [&] { send_request_settings_regs(poller_, 0x0102, 50, dest); },
         {0x09, 0x14, 0x07, 0x06, 0x00, 0x00, 0x01, 0x02, 0x00, 0x32}},
        {"settings, type 3", 3, [&] { send_request_settings_regs(poller_, 0, 20, dest); },
         {0x09, 0x14, 0x07, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}},
        {"measurements, type 4", 4, [&] { send_request_measurements(poller_, 0xAB012345, 3, dest); },
         {0x09, 0x14, 0x07, 0x06, 0x02, 0x01, 0x23, 0x45, 0x00, 0x03}},
        {"measurements, type 1", 1, [&] { send_request_measurements(poller_, 0x012345, 3, dest); },
         {0x09, 0x14, 0x07, 0x06, 0x01, 0x01, 0x23, 0x45, 0x00, 0x03}},
        {"fast archive", 3, [&] { send_request_fast_arch(poller_, 0xFFFFFD, 2, dest); },
         {0x09, 0x14, 0x07, 0x06, 0x03, 0xFF, 0xFF, 0xFD, 0x00, 0x02}},
        {"input block", 2, [this] {
             // One entry in a zeroed table is enough: 306 goes out as 01 32 and 47 as 00 2F.
             ProtokolStruct t{};
             t.input[0] = {306, 47};
             read_protokol_input_regs(poller_, t);
         },
         {0x09, 0x04, 0x01, 0x32, 0x00, 0x2F}},
        {"holding block", 2, [this] {
             ProtokolStruct t{};
             t.holding[0] = {584, 55};
             read_protokol_holding_regs(poller_, t);
         },
         {0x09, 0x03, 0x02, 0x48, 0x00, 0x37}},
        {"device identification", 2, [this] {
             ProtokolStruct t{};
             t.ident_state = IDENT_TO_READ;
             read_protokol_2b_regs(poller_, t);
         },
         {0x09, 0x2B, 0x0E, 0x01, 0x00}},
    };
    for (const RequestCase& c : cases) {
        // The SU answers nothing in this test, so only the first request of each case is compared
        // and no reply can change the registers.
        su_.requests.clear();
        DataRegs[DW_SU_ADDRESS] = 9;
        DataRegs[DW_SU_TYPE] = c.type;
        c.send();
        ASSERT_FALSE(su_.requests.empty()) << c.name;
        EXPECT_EQ(su_.requests[0], zt::with_crc(c.frame)) << c.name;
    }
    // The device identification request at address 1 ends in 70 77.
    su_.requests.clear();
    DataRegs[DW_SU_ADDRESS] = 1;
    ProtokolStruct t{};
    t.ident_state = IDENT_TO_READ;
    read_protokol_2b_regs(poller_, t);
    // The CRC is written out here, so this check does not rest on with_crc as the cases above do.
    EXPECT_EQ(su_.requests.at(0), (Bytes{0x01, 0x2B, 0x0E, 0x01, 0x00, 0x70, 0x77}));
}

struct DiagCase {
    const char* name;
    std::function<int()> send;
    int result;
    std::string line;
};

// Checks that the result of a request does not depend on work_mode, while its diagnostic line is
// printed only with the mode at 1.
TEST_F(Poller, AnsweredRequestsAndTheirDiagnosticLines) {
    DataRegs[DW_SU_ADDRESS] = 9;
    DataRegs[DW_SU_TYPE] = 1;
    // The block says address 9, so the poll case leaves the address as it was. Type 0 selects no
    // register blocks, so that poll reads nothing further and prints a single line.
    su_.respond = su_at({5, 9}, IdBlock(9, 0));
    uint8_t dest[512];
    // The lengths printed are those of the whole reply: 3 + 42 + 2 = 47 for the poll, and 5 + 10 +
    // 2 = 17 for five registers. The three file reads return the number of registers copied.
    const DiagCase cases[] = {
        {"search", [this] { return send_find_message(poller_, 5); }, 1, "device found: address = 5\n"},
        {"search, nobody", [this] { return send_find_message(poller_, 6); }, 0, ""},
        {"write", [this] { return write_message(poller_, 9, 2, 101); }, 1, "Register 2 has been overwritten - 101\n"},
        {"poll", [this] { return send_request_holding_regs(poller_); }, 1,
         "************** device 9 holding regs read len = 47 **********\n"},
        {"settings", [&] { return send_request_settings_regs(poller_, 0, 5, dest); }, 5,
         "************** device 9 settings read len = 17 **********\n"},
        {"measurements", [&] { return send_request_measurements(poller_, 0, 5, dest); }, 5,
         "************** device 9 measurements read len = 17 **********\n"},
        {"fast archive", [&] { return send_request_fast_arch(poller_, 0, 5, dest); }, 5,
         "************** device 9 fast arch read len = 17 **********\n"},
    };
    for (const DiagCase& c : cases) {
        for (uint32_t mode : {0u, 1u}) {
            work_mode = mode;
            testing::internal::CaptureStdout();
            EXPECT_EQ(c.send(), c.result) << c.name;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), mode ? c.line : "") << c.name;
        }
    }
}

TEST_F(Poller, PollReplyFillsTheIdentificationBlockAndNoMore) {
    struct Case {
        int count_byte;
        int data_words;
        int last_word;  // 0: none, the reply is not the block asked for
    };
    // Only a reply of the 21 registers asked for is the poll's answer.
    const Case cases[] = {{42, 21, 70}, {200, 98, 0}, {10, 21, 0}, {255, 21, 0}, {42, 20, 0}};
    for (const Case& c : cases) {
        // An accepted case fills the block, so the start values are put back before the next one.
        init_regs();
        // A marker in the word right behind the block; it changes if the copy runs one word too
        // far.
        DataRegs[DW_PROTOCOL] = 0x0BAD;
        DataRegs[DW_SU_ADDRESS] = 3;
        std::vector<uint16_t> data;
        for (int k = 0; k < c.data_words; ++k) data.push_back(static_cast<uint16_t>(0x0A00 + k));
        Bytes f{3, 0x15, static_cast<uint8_t>(c.count_byte)};
        const Bytes d = words_be(data);
        f.insert(f.end(), d.begin(), d.end());
        // Each rejected case breaks a different thing: 200 and 98 words is a longer block, 10 and
        // 255 disagree with the 42 data bytes sent, and the last promises 42 bytes but brings 40.
        su_.respond = [&](const Bytes&) { return zt::with_crc(f); };
        EXPECT_EQ(send_request_holding_regs(poller_), c.last_word == 0 ? 0 : 1) << "count " << c.count_byte;
        for (int w = DW_ID_BLOCK; w <= DW_ID_BLOCK + 20; ++w) {
            const int k = w - DW_ID_BLOCK;
            // What a rejected reply must leave behind: the address set above, and for the other
            // words the start value from the register table.
            const uint16_t before = w == DW_SU_ADDRESS ? 3 : DataDesc[static_cast<size_t>(w)].start;
            const uint16_t want = w <= c.last_word ? static_cast<uint16_t>(0x0A00 + k) : before;
            EXPECT_EQ(DataRegs[static_cast<size_t>(w)], want) << "count " << c.count_byte << " word " << w;
        }
        EXPECT_EQ(DataRegs[DW_PROTOCOL], 0x0BAD) << "the block is 21 words; 71 is the poller's own";
        frames();
    }
}

TEST_F(Poller, IdentificationFrameCarriesTheProtocolNumber) {
    DataRegs[DW_SU_ADDRESS] = 3;
    DataRegs[DW_PROTOCOL] = 0x0102;
    const Bytes reply = ident_reply(3, IdBlock(3, 0));
    su_.respond = [&](const Bytes&) { return reply; };
    ASSERT_EQ(send_request_holding_regs(poller_), 1);
    const auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    const Bytes& f = got[0];
    // The poll reply's 47 bytes plus two for the protocol number, which also raises the count byte
    // from 42 to 44. The number sits behind the data, in bytes 45 and 46.
    ASSERT_EQ(f.size(), 49u);
    EXPECT_EQ(f[2], 44);
    EXPECT_EQ(f[45], 0x01);
    EXPECT_EQ(f[46], 0x02);
    // The CRC taken over a frame together with its own CRC is 0, which shows it was worked out
    // again after the number went in.
    EXPECT_EQ(CRC16(f.data(), 49), 0);
    EXPECT_TRUE(std::equal(reply.begin() + 3, reply.begin() + 45, f.begin() + 3));
}

TEST_F(Poller, FileRecordReplyCopiesOnlyWhatIsThere) {
    struct Case {
        const char* name;
        int count_byte, data_bytes, len_cut;
        uint16_t count;
        int result;
    };
    // The registers present are (byte 2 - 2) / 2: 12 gives 5, and 22 gives 10, of which only the 3
    // asked for are copied. A count past the end of the reply, an odd number of data bytes or a
    // count too small for any data gives 0.
    const Case cases[] = {
        {"byte 2 = 12", 12, 10, 0, 50, 5},
        {"more than asked", 22, 20, 0, 3, 3},
        {"byte 2 beyond the reply", 200, 10, 0, 50, 0},
        {"odd data", 13, 11, 0, 50, 0},
        {"byte 2 = 2", 2, 0, 0, 5, 0},
        {"byte 2 = 1", 1, 0, 0, 5, 0},
        {"byte 2 = 0", 0, 0, 0, 5, 0},
    };
    for (const Case& c : cases) {
        Bytes f{3, 0x14, static_cast<uint8_t>(c.count_byte), static_cast<uint8_t>(c.data_bytes + 1), 0x06};
        for (int k = 0; k < c.data_bytes; ++k) f.push_back(static_cast<uint8_t>(0x80 + k));
        f = zt::with_crc(f);
        ReplyBuf reply{};
        std::copy(f.begin(), f.end(), reply.begin());
        std::array<uint8_t, 64> dest;
        // The fill shows where the copy stopped: the bytes behind the result's 2 * result must
        // still be 0xEE, and on a refusal the whole buffer must.
        dest.fill(0xEE);
        EXPECT_EQ(copy_file_record_reply(reply, static_cast<int>(f.size()), c.count, dest.data()), c.result) << c.name;
        const int copied = 2 * c.result;
        for (int k = 0; k < 64; ++k)
            EXPECT_EQ(dest[static_cast<size_t>(k)], k < copied ? 0x80 + k : 0xEE) << c.name << " byte " << k;
    }
    // An exception holds its code where the count would be: 4 would read as
    // one register of CRC bytes.
    const Bytes refused = zt::with_crc({3, 0x94, 4});
    ReplyBuf reply{};
    std::copy(refused.begin(), refused.end(), reply.begin());
    std::array<uint8_t, 8> dest{};
    EXPECT_EQ(copy_file_record_reply(reply, static_cast<int>(refused.size()), 5, dest.data()), 0);
}

struct LayoutCase {
    uint16_t type, protocol;
    std::vector<std::pair<int, int>> input, holding;
    bool ident;
};

TEST_F(Poller, ProtocolReadsFollowTypeAndProtocolNumber) {
    const std::vector<std::pair<int, int>> a_in{{256, 30}}, a_hold{{544, 45}};
    const std::vector<std::pair<int, int>> b_in{{256, 50}, {306, 47}}, b_hold{{544, 40}, {584, 55}};
    const std::vector<std::pair<int, int>> c_in{{0, 42}, {42, 48}, {90, 48}, {138, 16}}, c_hold{{0, 42}, {42, 42}};
    // Three layouts are picked by type and protocol number together, so the same number means
    // different blocks for different types: protocol 1 is the first layout for types 3 and 4 but
    // the second for type 2. Pairs without a layout read nothing after the poll.
    const LayoutCase cases[] = {
        {1, 0, a_in, a_hold, false}, {2, 0, a_in, a_hold, false}, {3, 1, a_in, a_hold, false},
        {4, 1, a_in, a_hold, false}, {2, 1, b_in, b_hold, true},  {4, 2, b_in, b_hold, true},
        {1, 2, c_in, c_hold, true},  {3, 3, c_in, c_hold, true},  {1, 3, {}, {}, false},
        {3, 0, {}, {}, false},       {4, 4, {}, {}, false},       {0, 0, {}, {}, false},
        {5, 1, {}, {}, false},
    };
    for (const LayoutCase& c : cases) {
        // A fresh poller for each case, because the block table is kept while the protocol number
        // stays the same. The assignment also wipes the descriptor and the seams, so these are set
        // again.
        poller_ = ::Poller{};
        poller_.to_server_fifo = channel_[1];
        poller_.seams.device_transaction = scripted_transaction;
        poller_.seams.frame_written = [] { ++g_frames_written; };
        su_.requests.clear();
        DataRegs[DW_SU_ADDRESS] = 3;
        DataRegs[DW_PROTOCOL] = c.protocol;
        // The type reaches the poller through the poll reply, while the protocol number is its own
        // register and has to be set beforehand.
        su_.respond = su_at({3}, IdBlock(3, c.type));
        ASSERT_EQ(send_request_holding_regs(poller_), 1);
        const std::string name = "type " + std::to_string(c.type) + " protocol " + std::to_string(c.protocol);
        auto blocks = [&](uint8_t fn) {
            std::vector<std::pair<int, int>> out;
            for (const Bytes& q : requests(fn)) out.emplace_back(be16(q, 2), be16(q, 4));
            return out;
        };
        EXPECT_EQ(blocks(4), c.input) << name;
        EXPECT_EQ(blocks(3), c.holding) << name;
        EXPECT_EQ(requests(0x2B).size(), c.ident ? 1u : 0u) << name;
        // Every block answer went on as a block frame with its first register.
        const auto got = frames();
        // The identification frame of the poll comes first, then the input blocks, the holding
        // blocks and the device identification, in the order they were asked for.
        ASSERT_EQ(got.size(), 1 + c.input.size() + c.holding.size() + (c.ident ? 1 : 0)) << name;
        for (size_t k = 0; k < c.input.size() + c.holding.size(); ++k) {
            const Bytes& f = got[1 + k];
            const auto& blk = k < c.input.size() ? c.input[k] : c.holding[k - c.input.size()];
            // A block frame is the reply with two bytes for the first register put before the CRC:
            // 3 + 2 * count + 2 + 2. The count byte still covers only the data, unlike in the
            // identification frame.
            EXPECT_EQ(f.size(), static_cast<size_t>(2 * blk.second + 7)) << name;
            EXPECT_EQ(f[2], static_cast<uint8_t>(2 * blk.second)) << name;
            EXPECT_EQ(be16(f, f.size() - 4), blk.first) << name;
        }
        if (c.ident) {
            EXPECT_EQ(got.back(), devid_reply(3)) << name << ": forwarded unchanged";
        }
    }
}

TEST_F(Poller, BlockFrameLayout) {
    DataRegs[DW_SU_ADDRESS] = 3;
    su_.respond = block_reply;
    ProtokolStruct t{};
    t.input[0] = {256, 30};
    read_protokol_input_regs(poller_, t);
    const auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 67u);
    EXPECT_EQ(got[0][2], 60);
    // With 30 registers the data ends at byte 62, so 256 follows as 01 00 and the CRC takes the
    // last two of the 67 bytes.
    EXPECT_EQ(got[0][63], 0x01);
    EXPECT_EQ(got[0][64], 0x00);
    EXPECT_EQ(got[0][3], 0x11);  // register 256 = 0x1100, as the SU sent it
    EXPECT_EQ(got[0][4], 0x00);
}

TEST_F(Poller, DeviceIdentificationReadOncePerProtocol) {
    DataRegs[DW_SU_ADDRESS] = 3;
    bool answer_devid = false;
    auto su = su_at({3}, IdBlock(3, 2));
    // Holds back only the device identification, so the poll and the block reads go on as usual
    // until the flag is set.
    su_.respond = [&](const Bytes& q) { return q[1] == 0x2B && !answer_devid ? Bytes{} : su(q); };
    auto polls_with_protocol = [&](uint16_t protocol, int polls) {
        DataRegs[DW_PROTOCOL] = protocol;
        for (int k = 0; k < polls; ++k) send_request_holding_regs(poller_);
        frames();
    };
    polls_with_protocol(1, 2);
    EXPECT_EQ(requests(0x2B).size(), 2u) << "unanswered: asked again at the next poll";
    answer_devid = true;
    polls_with_protocol(1, 3);
    EXPECT_EQ(requests(0x2B).size(), 3u);
    polls_with_protocol(2, 3);
    EXPECT_EQ(requests(0x2B).size(), 4u) << "a new protocol number asks once more";
    // Only the current number is remembered: going back to 1 asks again although it was answered
    // before.
    polls_with_protocol(1, 2);
    EXPECT_EQ(requests(0x2B).size(), 5u);
}

TEST_F(Poller, TableStaysWhileTheProtocolNumberStays) {
    DataRegs[DW_SU_TYPE] = 2;
    // Type 2 with protocol 1 has a second input block at 306. Type 3 with the same number has just
    // one input block, so finding 306 below proves that the table was left alone.
    protokol_struct_init(1, poller_.protokol);
    poller_.protokol.ident_state = IDENT_READ;
    DataRegs[DW_SU_TYPE] = 3;  // same number, other type: layout A for type 3
    protokol_struct_init(1, poller_.protokol);
    EXPECT_EQ(poller_.protokol.input[1].first, 306) << "not rebuilt";
    EXPECT_EQ(poller_.protokol.ident_state, IDENT_READ);
    protokol_struct_init(2, poller_.protokol);
    EXPECT_EQ(poller_.protokol.built, PROTOKOL_BUILT);
    EXPECT_EQ(poller_.protokol.protocol, 2);
    EXPECT_EQ(poller_.protokol.input[0].count, 50) << "type 3, protocol 2: layout B";
    EXPECT_EQ(poller_.protokol.ident_state, IDENT_TO_READ);
}

TEST_F(Poller, UnansweredBlockGivesNoFrameAndTheNextFollows20msLater) {
    DataRegs[DW_SU_ADDRESS] = 3;
    DataRegs[DW_PROTOCOL] = 1;
    auto su = su_at({3}, IdBlock(3, 2));
    su_.respond = [&](const Bytes& q) { return q[1] == 3 && be16(q, 2) == 544 ? Bytes{} : su(q); };
    ASSERT_EQ(send_request_holding_regs(poller_), 1);
    // poll, in 256, in 306, hold 544 (no answer), hold 584, device identification
    ASSERT_EQ(su_.requests.size(), 6u);
    const long long ms = 1000;
    // Requests within a pass are 20 ms apart, and a change of pass, from input to holding or from
    // holding to identification, takes 40 ms. The silent block at 544 does not alter the 20 ms to
    // the next.
    const std::vector<long long> gaps_ms = {20, 20, 40, 20, 40};
    for (size_t k = 1; k < su_.requests.size(); ++k)
        EXPECT_EQ(su_.at_us[k] - su_.at_us[k - 1], gaps_ms[k - 1] * ms) << "request " << k;
    const auto got = frames();
    // Six requests but five frames: the poll, the blocks at 256, 306 and 584, and the device
    // identification. The block at 544 leaves no gap, so 584 is frame 3.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(be16(got[3], got[3].size() - 4), 584);
}

TEST_F(Poller, FailedFifoWriteLosesTheFrameReopensAndEndsOnlyThatPass) {
    zt::SimRoot& root = zt::unit_root();
    const std::string fifo = root.path("tmp/fifo_chanel");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0777), 0);
    // A FIFO can be opened for writing without blocking only while somebody has it open for
    // reading. Without this reader the poller's reopen would fail.
    int reopened_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reopened_reader, 0);

    // Room for the identification frame's record and not one byte more.
    ASSERT_GT(fcntl(channel_[1], F_SETPIPE_SZ, 4096), 0);
    const int room = fcntl(channel_[1], F_GETPIPE_SZ);
    // Each record is a length prefix and its frame, and the identification frame is 49 bytes. The
    // filler leaves exactly that much, so the poll's own frame goes in and the first block frame
    // is the one that fails.
    const Bytes fill(static_cast<size_t>(room - (CHANNEL_LEN_BYTES + 49)), 0);
    ASSERT_EQ(write(channel_[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));

    DataRegs[DW_SU_ADDRESS] = 3;
    DataRegs[DW_PROTOCOL] = 1;
    su_.respond = su_at({3}, IdBlock(3, 2));
    testing::internal::CaptureStderr();
    // The poll still counts as answered: losing a frame on the way to the board says nothing about
    // the SU.
    EXPECT_EQ(send_request_holding_regs(poller_), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Write error on pipe\n");
    // The input pass ended at its first frame; holding blocks and the device
    // identification still went out, into the reopened FIFO.
    EXPECT_EQ(requests(4).size(), 1u);
    EXPECT_EQ(requests(3).size(), 2u);
    EXPECT_EQ(requests(0x2B).size(), 1u);
    // The descriptor now writes to the FIFO itself (the number may be reused).
    struct stat fifo_st {}, fd_st {};
    ASSERT_EQ(stat(fifo.c_str(), &fifo_st), 0);
    ASSERT_EQ(fstat(poller_.to_server_fifo, &fd_st), 0);
    EXPECT_EQ(fd_st.st_ino, fifo_st.st_ino);
    // If the reopened FIFO got the number of the closed pipe end, the fixture would otherwise hold
    // the same descriptor twice.
    if (poller_.to_server_fifo == channel_[1]) channel_[1] = -1;  // the pipe's end is gone already
    g_frames.clear();
    while (channel_drain(board_, read_fd, &reopened_reader, record) == DrainEnd::Done) {
    }
    // The two holding blocks and the device identification. The input block whose write failed is
    // not sent again.
    EXPECT_EQ(g_frames.size(), 3u);
    EXPECT_EQ(g_frames_written, 4) << "the identification frame and the three that reached the reopened FIFO";

    // The same for the identification frame: the poll counts, nothing else runs.
    close(poller_.to_server_fifo);
    // Now there is neither a descriptor nor a FIFO to open, so the identification frame itself
    // fails and the poll stops after its single request.
    poller_.to_server_fifo = -1;
    close(reopened_reader);
    unlink(fifo.c_str());
    su_.requests.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_request_holding_regs(poller_), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Write error on pipe\n");
    EXPECT_EQ(su_.requests.size(), 1u);
    EXPECT_EQ(poller_.to_server_fifo, -1) << "no reader: the reopen fails and the next write tries again";
    EXPECT_EQ(send_status_message(poller_, 1), -1);
    EXPECT_EQ(g_frames_written, 4) << "nothing told of a frame not written";
}

TEST_F(Poller, StatusFramesAreWrittenOneEach) {
    DataRegs[DW_SU_ADDRESS] = 3;
    // The status frames differ in their fourth byte, 09 for the connection and 34 for the archive,
    // and carry the value in the last byte before the CRC: 101 goes out as 65.
    EXPECT_EQ(send_status_message(poller_, 1), 0);
    EXPECT_EQ(send_status_message(poller_, 0), 0);
    EXPECT_EQ(send_arch_status_message(poller_, 101), 0);
    EXPECT_EQ(g_frames_written, 3);
    const auto got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], zt::with_crc({0x03, 0x03, 0xFF, 0x09, 0xFF, 0x01}));
    EXPECT_EQ(got[1], zt::with_crc({0x03, 0x03, 0xFF, 0x09, 0xFF, 0x00}));
    EXPECT_EQ(got[2], zt::with_crc({0x03, 0x03, 0xFF, 0x34, 0xFF, 0x65}));
}

TEST_F(Poller, SearchFindsTheLowestAddressAndPollsItFromThenOn) {
    // The list is given out of order on purpose: the search counts up from 1 and stops at the
    // first answer, so 3 is found after three probes and 7 is never asked.
    su_.respond = su_at({7, 3}, IdBlock(3, 0));
    modbus_master_job(poller_);
    ASSERT_EQ(su_.requests.size(), 3u);
    for (uint8_t a = 1; a <= 3; ++a) EXPECT_EQ(su_.requests[a - 1][0], a);
    EXPECT_EQ(DataRegs[DW_SU_ADDRESS], 3);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
    EXPECT_EQ(poller_.unit_find_flag, 1);
    EXPECT_EQ(poller_.unit_find_counter, 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{zt::with_crc({0x03, 0x03, 0xFF, 0x09, 0xFF, 0x01})}));
    const long long before = clock_->slept_us();
    // The step after a successful search is a poll, not another scan, and goes to the address
    // found.
    modbus_master_job(poller_);
    EXPECT_EQ(su_.requests.back(), zt::with_crc({0x03, 0x15, 0x00, 0x00, 0x00, 0x15}));
    EXPECT_EQ(clock_->slept_us() - before, 200000) << "200 ms before every poll";
}

// A reply answers the probe only when it comes from the probed address: an SU
// that answers late has its answer to one probe arrive during the next.
TEST_F(Poller, AValidReplyFromTheProbedAddressCountsAsFoundAnyOtherDoesNot) {
    su_.respond = [](const Bytes& q) { return q[0] == 2 ? zt::with_crc({0x01, 0x15, 0x02, 0, 0}) : Bytes{}; };
    modbus_master_job(poller_);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 0) << "address 1's late answer is not address 2's";
    su_.respond = [](const Bytes& q) { return q[0] == 2 ? zt::with_crc({0x02, 0x95, 0x02}) : Bytes{}; };
    modbus_master_job(poller_);
    EXPECT_EQ(DataRegs[DW_SU_ADDRESS], 2) << "even an exception from the probed address answers";
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
}

TEST_F(Poller, RegisterOneOfThePollReplyIsTheNextAddress) {
    // The SU answers at both addresses but reports 9 in its block. Requests 0 to 2 are the probes,
    // 3 is the poll at address 3, and 4 must already go to 9.
    su_.respond = su_at({3, 9}, IdBlock(9, 0));
    modbus_master_job(poller_);  // found at 3
    modbus_master_job(poller_);  // polled at 3, says 9
    modbus_master_job(poller_);
    ASSERT_GE(su_.requests.size(), 5u);
    EXPECT_EQ(su_.requests[3][0], 3);
    EXPECT_EQ(su_.requests[4][0], 9);
}

TEST_F(Poller, TenUnansweredPollsInARowLoseTheSu) {
    bool answer = true;
    const auto su = su_at({3}, IdBlock(3, 0));
    su_.respond = [&](const Bytes& q) { return answer ? su(q) : Bytes{}; };
    modbus_master_job(poller_);
    frames();
    answer = false;
    // Nine in a row is one short of the limit, so the failures are counted but the SU is kept.
    for (int k = 0; k < 9; ++k) modbus_master_job(poller_);
    EXPECT_EQ(DataRegs[DW_POLL_FAILURES], 9);
    answer = true;
    modbus_master_job(poller_);
    EXPECT_EQ(DataRegs[DW_POLL_FAILURES], 0) << "an answer in between starts the count again";
    answer = false;
    for (int k = 0; k < 9; ++k) modbus_master_job(poller_);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
    // Empties the channel, so that the frame compared below can only come from the tenth failure.
    frames();
    modbus_master_job(poller_);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 0);
    EXPECT_EQ(DataRegs[DW_POLL_FAILURES], 0);
    // The tenth failure resets the count and reports the loss once, still under the old address.
    EXPECT_EQ(frames(), (std::vector<Bytes>{zt::with_crc({0x03, 0x03, 0xFF, 0x09, 0xFF, 0x00})}));
    // The next step searches from address 1.
    answer = true;
    su_.requests.clear();
    modbus_master_job(poller_);
    ASSERT_EQ(su_.requests.size(), 3u);
    EXPECT_EQ(su_.requests[0][0], 1);
}

TEST_F(Poller, ArchiveClearRequestDeletesWritesBackAndTheJobStillRuns) {
    for (const char* f : {"zrn_arch", "old_zrn_arch", "fast_arch", "tmp_fast_arch"})
        zt::write_file(home + "ARCHIVES/" + f, "0000");
    IdBlock id(3, 1);
    // The SU's request to clear the archives; the poller learns of it from the poll reply.
    id.r[4] = 1;
    id.r[18] = 10;  // ten settings registers: the writer reads them
    su_.respond = su_at({3}, id);
    DataRegs[DW_SU_ADDRESS] = 3;
    // Marked as connected so that the step polls straight away instead of searching, and the next
    // line makes the archive writer due in that same step.
    DataRegs[DW_CONNECTION] = 1;
    poller_.OldArchServerTime = 0;
    testing::internal::CaptureStdout();
    modbus_master_job(poller_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Command:  rm " + home + "ARCHIVES/zrn_arch\nCommand:  rm " + home +
                       "ARCHIVES/old_zrn_arch\nCommand:  rm " + home + "ARCHIVES/fast_arch\n");
    for (const char* f : {"zrn_arch", "old_zrn_arch", "fast_arch"}) EXPECT_FALSE(zt::exists(home + "ARCHIVES/" + f)) << f;
    EXPECT_TRUE(zt::exists(home + "ARCHIVES/tmp_fast_arch"));
    const auto writes = requests(0x16);
    ASSERT_EQ(writes.size(), 1u);
    // The request is acknowledged by writing 0 to the SU's register 4. Otherwise the SU would go
    // on asking, and the next poll would delete the archives again.
    EXPECT_EQ(writes[0], zt::with_crc({0x03, 0x16, 0x00, 0x04, 0x00, 0x00}));
    EXPECT_EQ(DataRegs[DW_ARCHIVE_CLEAR], 0);
    // Ten settings registers fit into one request, since a request takes up to 50.
    EXPECT_EQ(requests(0x14).size(), 1u) << "the archive job ran in the same step";
    EXPECT_EQ(poller_.archive_ready, 1);
}

TEST_F(Poller, WriterReadsTheSettingsInFiftiesAndFindsTheProtocolNumber) {
    struct Case {
        uint16_t type, n;
        std::vector<uint16_t> counts;
        uint16_t protocol;
    };
    // The number is read from a register that depends on the type: 211 for type 1, 178 for type 4,
    // and 0 for an unknown type. Reading 211 registers covers 0 to 210, so it takes 212 to reach
    // register 211 and its value 2; likewise 179 are just enough for register 178 and its 3.
    const Case cases[] = {
        {1, 120, {50, 50, 20}, 0x0777},  // register 211 not there: the number stays
        {1, 211, {50, 50, 50, 50, 11}, 0x0777},
        {1, 212, {50, 50, 50, 50, 12}, 2},
        {4, 179, {50, 50, 50, 29}, 3},
        {0, 1, {1}, 0x5000},  // no known type: register 0
        // Beyond what the board carries only the first 1000 are read.
        {4, 60000, std::vector<uint16_t>(20, 50), 3},
    };
    for (const Case& c : cases) {
        su_.requests.clear();
        DataRegs[DW_SU_ADDRESS] = 3;
        DataRegs[DW_SU_TYPE] = c.type;
        DataRegs[DW_SETTINGS_LEN] = c.n;
        DataRegs[DW_PROTOCOL] = 0x0777;
        su_.respond = [](const Bytes& q) { return settings_reply(q, {{211, 2}, {178, 3}}); };
        ArchiveServer(poller_);
        std::vector<uint16_t> counts;
        for (const Bytes& q : requests(0x14)) counts.push_back(be16(q, 8));
        EXPECT_EQ(counts, c.counts) << "N = " << c.n;
        EXPECT_EQ(DataRegs[DW_PROTOCOL], c.protocol) << "N = " << c.n;
        EXPECT_EQ(poller_.archive_ready, 1);
    }
    // The flag is still 1 from the last case, so this shows that a failed read clears it.
    su_.respond = [](const Bytes&) { return Bytes{}; };
    ArchiveServer(poller_);
    EXPECT_EQ(poller_.archive_ready, 0);
}

TEST_F(Poller, ArchiveJobRunsTheWriterEveryTenSecondsAndClearsAFinalStatus) {
    DataRegs[DW_SU_ADDRESS] = 3;
    DataRegs[DW_SETTINGS_LEN] = 5;
    su_.respond = [](const Bytes& q) { return settings_reply(q); };
    poller_.OldArchServerTime = 0;
    archive_job(poller_);
    EXPECT_EQ(requests(0x14).size(), 1u) << "first call runs at once";
    // Nine seconds is not yet due; the one second added below brings it to exactly ten, which is.
    clock_->advance(9);
    archive_job(poller_);
    EXPECT_EQ(requests(0x14).size(), 1u);
    clock_->advance(1);
    archive_job(poller_);
    EXPECT_EQ(requests(0x14).size(), 2u);
    clock_->advance(-1);
    archive_job(poller_);
    EXPECT_EQ(requests(0x14).size(), 3u) << "a clock set back runs it at once";

    // The SU still reports the end of an export: reset, tell the board, no writer.
    frames();
    DataRegs[DW_ARCHIVE_STATUS] = 102;
    // The writer would be due again by now, so the unchanged number of settings requests shows
    // that the final status took its place in this call.
    clock_->advance(10);
    archive_job(poller_);
    EXPECT_EQ(requests(0x14).size(), 3u);
    EXPECT_EQ(DataRegs[DW_ARCHIVE_STATUS], 0);
    EXPECT_EQ(frames(), (std::vector<Bytes>{zt::with_crc({0x03, 0x03, 0xFF, 0x34, 0xFF, 0x00})}));
    EXPECT_TRUE(requests(0x16).empty()) << "the SU's word is not written for the reset";
}

// A fake clock that moves on by one millisecond at every reading and opens
// the write gate when it reaches a chosen second.
struct GateClock {
    // Static members, because the clock is handed over as plain functions. Each child process
    // starts from its own copy, and the test sets all four before use.
    static inline time_t start = 0;
    static inline long calls = 0;
    static inline long open_at_s = 0;
    static inline sem_t* gate = nullptr;
    static time_t now() {
        // A thousand readings make one second, so a wait that keeps looking at the clock moves it
        // on by itself, and three minutes pass without real sleeping.
        const time_t t = start + calls++ / 1000;
        if (t - start == open_at_s && gate != nullptr) {
            sem_post(gate);
            // Cleared after the first post, as the same second is read a thousand times and the
            // gate may be opened only once.
            gate = nullptr;
        }
        return t;
    }
    // Sleeping does not move this clock; only readings do.
    static void sleep(long) {}
};

TEST_F(Poller, WriteGateClosedFor180sIsWaitedOut181sReboots) {
    for (long seconds : {180L, 181L}) {
        const zt::ChildRun r = zt::run_in_child(root_->dir(), [&] {
            sem_t gate;
            // Starts at 0, a closed gate, so that sem_control has to wait until the clock posts
            // it.
            sem_init(&gate, 0, 0);
            sem2 = &gate;
            GateClock::start = kStart;
            GateClock::calls = 0;
            GateClock::open_at_s = seconds;
            GateClock::gate = &gate;
            plat::set_clock(plat::Clock{GateClock::now, GateClock::sleep});
            sem_control(poller_.gate);
            int value = 0;
            sem_getvalue(&gate, &value);
            printf("returned, gate %d, waited %ld s\n", value, static_cast<long>(poller_.gate.sem_time_end - poller_.gate.sem_time_start));
        });
        if (seconds == 180) {
            EXPECT_FALSE(r.rebooted);
            EXPECT_EQ(r.out, "returned, gate 1, waited 180 s\n") << "the gate is only looked at";
        } else {
            EXPECT_TRUE(r.rebooted);
            EXPECT_NE(r.out.find("Can not get the semaphore \n"), std::string::npos) << r.out;
        }
    }
}

TEST_F(Poller, EmptyScansRebootOnlyPastTheirLimit) {
    struct Case {
        int32_t flag, counter;
        bool found, reboot;
    };
    // The scan that just ended is counted before the comparison. Once an SU has been found, flag
    // 1, the third empty scan reboots: 2 becomes 3. With flag 0 it takes forty: 39 becomes 40,
    // while 38 becomes 39 and goes on.
    const Case cases[] = {
        {1, 1, false, false}, {1, 2, false, true}, {1, 2, true, false},
        {0, 38, false, false}, {0, 39, false, true}, {0, 2, false, false},
    };
    for (const Case& c : cases) {
        const zt::ChildRun r = zt::run_in_child(root_->dir(), [&] {
            poller_.unit_find_flag = c.flag;
            poller_.unit_find_counter = c.counter;
            search_scan_ended(poller_, c.found);
            printf("counter %d\n", poller_.unit_find_counter);
        });
        EXPECT_EQ(r.rebooted, c.reboot) << c.flag << "/" << c.counter;
        if (c.reboot) {
            EXPECT_NE(r.out.find("No response from device \n"), std::string::npos);
        } else {
            // A scan that found the SU leaves the counter as it was in this function.
            EXPECT_EQ(r.out, "counter " + std::to_string(c.counter + (c.found ? 0 : 1)) + "\n");
        }
    }
}

TEST_F(Poller, ALineThatCannotTransmitReboots) {
    // Without the device file the real transaction cannot open the line at all, which is a
    // different matter from an SU that stays silent.
    unlink(root_->path("dev/ttyS2").c_str());
    const zt::ChildRun r = zt::run_in_child(root_->dir(), [this] {
        // Set inside the child only, so the fixture's poller keeps the scripted transaction.
        poller_.seams.device_transaction = rs485_transaction;
        send_find_message(poller_, 1);
    });
    EXPECT_TRUE(r.rebooted);
    EXPECT_NE(r.out.find("RS-485_1 initialization error rs485_error_type = 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error opening /dev/ttyS2"), std::string::npos);
}

// The real transaction over a pseudo-terminal, with the SU answering late or
// in pieces: what the poll makes of what reaches it.
TEST_F(Poller, RealLineRepliesLateOrSplitAcrossTheSilence) {
    zt::Pty line(root_->path("dev/ttyS2"));
    poller_.seams.device_transaction = rs485_transaction;
    DataRegs[DW_SU_ADDRESS] = 3;
    const Bytes reply = ident_reply(3, IdBlock(3, 0));
    struct Case {
        const char* name;
        int first_ms, gap_ms;
        int result;
    };
    // What decides is whether a pause goes past the 0.2 s silence. 50 ms between the pieces is
    // bridged and the reply is whole; 320 ms ends the reception, leaving 20 of 47 bytes in one
    // case and nothing in the other, and both count as no answer.
    const Case cases[] = {
        {"prompt", 5, 0, 1},
        {"in two pieces 50 ms apart", 5, 50, 1},
        {"second piece after the 0.2 s silence", 5, 320, 0},
        {"late", 320, 0, 0},
    };
    for (const Case& c : cases) {
        // The SU needs its own thread, as the poll below blocks while it waits for the reply.
        std::thread su([&] {
            const Bytes q = line.receive(5, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.first_ms));
            if (c.gap_ms == 0) {
                line.send(reply);
                return;
            }
            line.send(Bytes(reply.begin(), reply.begin() + 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
            line.send(Bytes(reply.begin() + 20, reply.end()));
        });
        EXPECT_EQ(send_request_holding_regs(poller_), c.result) << c.name;
        // The thread uses the case, the line and the reply by reference, so it has to end before
        // the loop moves on.
        su.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let a late reply land before the next case
        frames();
    }
    unlink(root_->path("dev/ttyS2").c_str());
}

}  // namespace
