/*
 * Runs the board's slave job against two pseudo-terminals, one standing for the SCADA master's
 * line and one for the SU's. A test sends a request on the first, calls the job on its own thread
 * and compares the bytes that a background reader gathered; a second background thread plays the
 * SU when a frame is passed on. The fixture points the global semaphores at its own and fills the
 * register pools, while DataRegs is shared by the whole process, so tests that change the SU
 * address put it back before the next frame. The last test works on the write queue alone, without
 * any line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "board_online.h"
#include "jobs/board/dispatcher.h"
#include "jobs/board/scada_link.h"
#include "jobs/board/write_queue.h"
#include "pty.h"
#include "rtu/reception.h"
#include "unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t SU = 7;

// Collects everything that arrives on a pseudo-terminal's master side while it
// runs: the board flushes unread bytes when it reopens a line, as a UART would.
class Collector {
public:
    // The thread starts in the initializer list and uses the other members at once, which is sound
    // because thread_ is declared last and so is constructed after them. Keep it last when adding
    // fields.
    explicit Collector(int fd) : fd_(fd), thread_([this] { run(); }) {}
    // The loop looks at stop_ at least after every poll timeout of 5 ms, so the join is short. The
    // descriptor must stay open until it returns, since the object does not own it.
    ~Collector() {
        stop_ = true;
        thread_.join();
    }
    // Waits for bytes still on their way, then hands over everything since the previous call and
    // leaves the store empty. An empty result therefore means that nothing arrived up to the end
    // of the settling time, 50 ms by default.
    Bytes take(int settle_ms = 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        std::lock_guard<std::mutex> g(m_);
        Bytes b;
        b.swap(bytes_);
        return b;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            uint8_t buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            // The lock is taken after the read, so take() is held up only by the copying and not
            // by the line.
            std::lock_guard<std::mutex> g(m_);
            bytes_.insert(bytes_.end(), buf, buf + n);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    Bytes bytes_;
    std::thread thread_;
};

// A scripted SU on the device line: answers each request it reads with the
// next scripted reply (an empty reply: silence), and keeps the requests.
class FakeSu {
public:
    FakeSu(int fd, std::vector<Bytes> replies) : fd_(fd), replies_(std::move(replies)), thread_([this] { run(); }) {}
    ~FakeSu() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }

private:
    void run() {
        size_t next = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            uint8_t buf[4096];
            // poll returns at the first byte. The short pause lets the rest of the frame arrive,
            // so that one read, and one entry in requests_, holds a whole request.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            {
                // The inner block releases the lock before the reply delay, so requests() does not
                // have to wait for it. The request is recorded before it is answered, and also
                // when the script has run out.
                std::lock_guard<std::mutex> g(m_);
                requests_.emplace_back(buf, buf + n);
            }
            if (next < replies_.size()) {
                const Bytes& r = replies_[next++];
                // Reception of a reply starts by flushing the input, so an answer sent at once
                // could be thrown away before the board listens for it.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // An empty reply uses up its turn in the script without sending anything. A failed
                // write ends the thread, and the destructor can still join it.
                if (!r.empty() && write(fd_, r.data(), r.size()) < 0) return;
            }
        }
    }
    int fd_;
    std::vector<Bytes> replies_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

class ScadaLink : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = &zt::unit_root();
        // Both terminals must exist under the root before reopen_slave_port runs further down,
        // because the board opens its line by path.
        scada_ = std::make_unique<zt::Pty>(root_->path("dev/ttyS1"));
        device_ = std::make_unique<zt::Pty>(root_->path("dev/ttyS2"));
        ASSERT_EQ(sem_init(&lock_, 0, 1), 0);
        ASSERT_EQ(sem_init(&gate_, 0, 1), 0);
        sem = &lock_;
        sem2 = &gate_;
        work_mode = 0;
        clear_pools(board_.pools);
        zt::board_sees_su_online(board_, SU);
        // As if the SU had sent every register of both pools: the map serves
        // only what came from it, and these tests are about serving.
        board_.pools.input_held = {~std::bitset<POOL_SIZE>{}, input_base()};
        board_.pools.holding_held = {~std::bitset<POOL_SIZE>{}, holding_base()};
        board_.rs485_slave_is_working = 0;
        del_queue(board_);
        board_.serial_port_slave = -1;
        reopen_slave_port(board_);
        ASSERT_GE(board_.serial_port_slave, 0);
        collector_ = std::make_unique<Collector>(scada_->master());
    }
    void TearDown() override {
        // The collector goes first: its thread reads from the master side of scada_, so it must be
        // joined before that terminal is destroyed.
        collector_.reset();
        if (board_.serial_port_slave >= 0) close(board_.serial_port_slave);
        board_.serial_port_slave = -1;
        board_.setup_complete = 0;
        // The global pointers are cleared before the semaphores they point to are destroyed, so
        // none is left dangling for a later test.
        sem = nullptr;
        sem2 = nullptr;
        sem_destroy(&lock_);
        sem_destroy(&gate_);
        scada_.reset();
        device_.reset();
    }
    // One request from the SCADA master through one pass of the slave job.
    Bytes exchange(const Bytes& request) {
        scada_->send(request);
        // Gives the bytes time to cross the terminal, so the job finds the whole request waiting.
        // The job then runs on the calling thread, and a test can look at the pools and DataRegs
        // afterwards without locking.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        modbus_slave_job(board_);
        return collector_->take();
    }
    // SetUp starts the gate at 1, so reading 1 after an exchange shows that whatever took it has
    // given it back.
    int gate_value() {
        int v = -1;
        sem_getvalue(&gate_, &v);
        return v;
    }

    zt::SimRoot* root_ = nullptr;
    std::unique_ptr<zt::Pty> scada_;
    std::unique_ptr<zt::Pty> device_;
    std::unique_ptr<Collector> collector_;
    sem_t lock_{};
    sem_t gate_{};
    BoardProcess board_;
};

Bytes f(std::initializer_list<uint8_t> body) { return zt::with_crc(Bytes(body)); }

TEST_F(ScadaLink, ServedFromTheMapOrRefusedWithAnException) {
    // The values name their pool and index: holding register 0x0221 is index 1 and reads 0x1001,
    // input register 0x0105 is index 5 and reads 0x2005. A wrong base or the wrong pool shows in
    // the reply.
    for (int i = 0; i < POOL_SIZE; ++i) {
        board_.pools.Holding_Regs_Pull[i] = static_cast<uint16_t>(0x1000 + i);
        board_.pools.Input_Regs_Pull[i] = static_cast<uint16_t>(0x2000 + i);
    }
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // Quantity limits apply whatever the function: 200 registers with unknown function 2 give code
    // 2, while function 1 with quantity 8 gives code 1. Quantity 0 gives code 3. Register 0x0607
    // is index 999, so asking for two from there needs index 1000, past the pool.
    const Case cases[] = {
        {"holding read at the window base", f({SU, 3, 0x02, 0x20, 0, 2}), f({SU, 3, 4, 0x10, 0x00, 0x10, 0x01})},
        {"input read", f({SU, 4, 0x01, 0x05, 0, 1}), f({SU, 4, 2, 0x20, 0x05})},
        {"broadcast read answered as address 0", f({0, 3, 0x02, 0x21, 0, 1}), f({0, 3, 2, 0x10, 0x01})},
        {"running past the pool's end: passed on, and no SU answers", f({SU, 3, 0x06, 0x07, 0, 2}), Bytes{}},
        {"126 registers", f({SU, 3, 0x02, 0x20, 0, 126}), f({SU, 0x83, 2})},
        {"unknown function, small quantity", f({SU, 1, 0, 0, 0, 8}), f({SU, 0x81, 1})},
        {"function 15", f({SU, 15, 0, 0, 0, 8, 1, 0xFF}), f({SU, 0x8F, 1})},
        {"unknown function, quantity above 125", f({SU, 2, 0, 0, 0, 200}), f({SU, 0x82, 2})},
        {"quantity 0", f({SU, 3, 0x02, 0x20, 0, 0}), f({SU, 0x83, 3})},
        {"0xF000 from the SU's address: passed on, and no SU answers", f({SU, 3, 0xF0, 0x00, 0, 1}), Bytes{}},
    };
    // The address word is itself part of the block read here, so 246 comes back as the third of
    // the five words. It returns to 7 before the cases, whose frames carry that address.
    DataRegs[DW_SU_ADDRESS] = 246;
    const Bytes own = exchange(f({246, 3, 0xF0, 0x0B, 0, 5}));
    EXPECT_EQ(own, f({246, 3, 10, 0, 11, 0, 0, 0, 246, 0, 14, 0, 15})) << "0xF00B..0xF00F: 11, word 11, word 51, 14, 15";
    DataRegs[DW_SU_ADDRESS] = SU;
    for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.reply) << c.what;
    // 125 registers are the most one reply can bring: 3 header bytes, 250 of data and 2 of
    // checksum make 255. The last register, index 124, holds 0x107C and ends up in bytes 251 and
    // 252.
    const Bytes full = exchange(f({SU, 3, 0x02, 0x20, 0, 125}));
    ASSERT_EQ(full.size(), 255u);
    EXPECT_EQ(full[2], 250);
    EXPECT_EQ(full[251], 0x10);
    EXPECT_EQ(full[252], 124);
}

TEST_F(ScadaLink, WritesAreAcknowledgedMirroredAndThenSentToTheSu) {
    const Bytes f6 = f({SU, 6, 0x02, 0x25, 0xBE, 0xEF});
    const Bytes f16 = f({SU, 16, 0x02, 0x30, 0, 2, 4, 0x01, 0x02, 0x03, 0x04});
    // The scripted replies are the same bytes as the acknowledgements the master expects. If the
    // SU's reply were passed on as well, the master would collect two copies and the comparison
    // would fail.
    FakeSu su(device_->master(), {f6, f({SU, 16, 0x02, 0x30, 0, 2})});
    EXPECT_EQ(exchange(f6), f6);
    EXPECT_EQ(board_.pools.Holding_Regs_Pull[5], 0xBEEF);
    EXPECT_EQ(exchange(f16), f({SU, 16, 0x02, 0x30, 0, 2}));
    EXPECT_EQ(board_.pools.Holding_Regs_Pull[16], 0x0102);
    EXPECT_EQ(board_.pools.Holding_Regs_Pull[17], 0x0304);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(su.requests(), (std::vector<Bytes>{f6, f16})) << "the very frames the master sent";
    EXPECT_EQ(board_.Sending.count, 0);
    EXPECT_EQ(gate_value(), 1);
}

TEST_F(ScadaLink, OwnBlockWritesStayOnTheBoard) {
    // With an empty script the SU stays silent but still records what reaches it, which lets the
    // last check show that no write to the block was forwarded.
    FakeSu su(device_->master(), {});
    const Bytes to_own = f({SU, 16, 0xF0, 0x00, 0, 2, 4, 0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(exchange(to_own), f({SU, 16, 0xF0, 0x00, 0, 2}));
    EXPECT_EQ(DataRegs[0], 0x1234);
    EXPECT_EQ(DataRegs[1], 0x5678);
    // 0xF00D is the SU address word, so this write moves the board to address 9. It has to be set
    // back to 7 before the next frame, which is addressed to 7.
    const Bytes single = f({SU, 6, 0xF0, 0x0D, 0, 9});
    EXPECT_EQ(exchange(single), single);
    EXPECT_EQ(DataRegs[DW_SU_ADDRESS], 9);
    DataRegs[DW_SU_ADDRESS] = SU;
    // Runs past the block's end: refused whole, nothing applied or forwarded.
    EXPECT_EQ(exchange(f({SU, 16, 0xF0, 0x0F, 0, 2, 4, 0, 1, 0, 2})), f({SU, 0x90, 2}));
    // Five words from 0xF00C would run to 0xF010, one past the last word 0xF00F. Words 0xF00C and
    // 0xF00D lie inside the block, so their old values show that the range is checked before
    // anything is stored.
    EXPECT_EQ(exchange(f({SU, 16, 0xF0, 0x0C, 0, 5, 10, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5})), f({SU, 0x90, 2}));
    EXPECT_EQ(DataRegs[DW_SU_ADDRESS], SU) << "0xF00D inside the refused write is untouched";
    EXPECT_EQ(DataRegs[DW_POLL_FAILURES], 0) << "0xF00C too";
    // The connection state is not the SCADA master's to set: acknowledged like
    // a constant, and the board goes on answering.
    const Bytes offline = f({SU, 6, 0xF0, 0x09, 0, 0});
    EXPECT_EQ(exchange(offline), offline);
    EXPECT_EQ(DataRegs[DW_CONNECTION], 1);
    EXPECT_EQ(exchange(single), single) << "still answered";
    DataRegs[DW_SU_ADDRESS] = SU;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(su.requests().empty());
}

TEST_F(ScadaLink, UnheldReadsAndBroadcastWritesPassThrough) {
    DataRegs[DW_SU_TYPE] = 0;  // no window: nothing is held
    const Bytes read = f({SU, 4, 0, 0, 0, 1});
    const Bytes su_reply = f({SU, 4, 2, 0xCA, 0xFE});
    const Bytes broadcast = f({0, 6, 0x02, 0x25, 0, 1});
    // The second, empty entry keeps the SU silent for the broadcast, whose write must then leave
    // holding register index 5 at the 0 that SetUp gave it.
    FakeSu su(device_->master(), {su_reply, Bytes{}});
    EXPECT_EQ(exchange(read), su_reply);
    EXPECT_EQ(exchange(broadcast), Bytes{}) << "a silent SU: no reply";
    EXPECT_EQ(board_.pools.Holding_Regs_Pull[5], 0);
    EXPECT_EQ(su.requests(), (std::vector<Bytes>{read, broadcast}));
    EXPECT_EQ(gate_value(), 1);
}

TEST_F(ScadaLink, DeviceIdentificationFromTheCache) {
    const Bytes request = f({SU, 0x2B, 0x0E, 1, 0});
    const Bytes cached = f({SU, 0x2B, 0x0E, 1, 1, 0, 0, 1, 0, 3, 'Z', 'R', 'N'});
    FakeSu su(device_->master(), {cached});
    EXPECT_EQ(exchange(request), cached) << "nothing cached yet: the SU answers itself";
    // The cache is filled with the whole frame, checksum included. The script holds one reply, so
    // the second exchange can succeed only from the cache, and the request count stays at 1.
    update_2b_regs(board_.pools, static_cast<int>(cached.size()), cached.data());
    EXPECT_EQ(exchange(request), cached);
    EXPECT_EQ(su.requests().size(), 1u);
}

TEST_F(ScadaLink, ReceptionFilters) {
    FakeSu su(device_->master(), {});
    // Another slave's frame counts as traffic but is not answered.
    EXPECT_EQ(exchange(f({9, 3, 0x02, 0x20, 0, 1})), Bytes{});
    EXPECT_EQ(board_.rs485_slave_is_working, 1);
    // The SU's address while no SU is polled.
    DataRegs[DW_CONNECTION] = 0;
    // Cleared again so that the 1 checked next comes from this frame and not from the one before.
    board_.rs485_slave_is_working = 0;
    EXPECT_EQ(exchange(f({SU, 3, 0x02, 0x20, 0, 1})), Bytes{});
    EXPECT_EQ(board_.rs485_slave_is_working, 1);
    DataRegs[DW_CONNECTION] = 1;
    // Noise, a damaged frame, and an endless stream.
    EXPECT_EQ(exchange({0x01, 0x02}), Bytes{});
    Bytes damaged = f({SU, 3, 0x02, 0x20, 0, 1});
    // One flipped bit turns register 0x0220 into 0x0221 and leaves the address and function valid,
    // so the checksum is what gives the damage away.
    damaged[3] ^= 1;
    EXPECT_EQ(exchange(damaged), Bytes{});
    EXPECT_EQ(exchange(Bytes(1100, 0x55)), Bytes{});
    // And the next good request is answered.
    EXPECT_EQ(exchange(f({SU, 3, 0x02, 0x20, 0, 1})), f({SU, 3, 2, 0, 0}));
}

// A UART at a low speed may hand a request up a byte at a time, and a line
// may carry a burst of noise just before a request: both are answered.
TEST_F(ScadaLink, RequestsByteByByteAndAfterNoiseAreAnswered) {
    const Bytes request = f({SU, 3, 0x02, 0x20, 0, 1});
    const Bytes reply = f({SU, 3, 2, 0, 0});
    struct Case {
        const char* name;
        Bytes noise;
        int gap_us;  // between the bytes of the request
        bool together = false;  // noise and request in one read, as a busy loop finds them
    };
    // The gaps are one character of ten bits, start and stop bit included: 10 / 1200 s is 8333
    // microseconds and 10 / 9600 s is 1042.
    const Case cases[] = {
        {"1200 baud, one character time apart", {}, 8333},
        {"9600 baud, one character time apart", {}, 1042},
        {"one byte of noise, then the request", {0x7F}, 0},
        {"three bytes of noise, then the request", {0x01, 0xFF, 0x10}, 0},
        {"two bytes of noise, then the request byte by byte", {0x00, 0x55}, 1042},
        {"noise and the request in one piece", {0x3C, 0x00}, 0, true},
    };
    for (const Case& c : cases) {
        if (c.together) {
            Bytes both = c.noise;
            both.insert(both.end(), request.begin(), request.end());
            EXPECT_EQ(exchange(both), reply) << c.name;
            continue;
        }
        // The sender runs beside the job, because the bytes have to arrive while the job is
        // already reading. The 15 ms after the noise make it a separate piece from the request.
        std::thread sender([&] {
            if (!c.noise.empty()) {
                scada_->send(c.noise);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
            for (uint8_t b : request) {
                scada_->send({b});
                if (c.gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.gap_us));
            }
        });
        modbus_slave_job(board_);
        sender.join();
        EXPECT_EQ(collector_->take(), reply) << c.name;
    }
    // A byte of noise after a request of fixed form, and a write whose length
    // its byte count gives, followed by the start of the next request.
    Bytes trailing = request;
    trailing.push_back(0xFF);
    EXPECT_EQ(exchange(trailing), reply) << "noise after the request";
    // The byte count of 4 gives this write its length: 7 bytes up to and including the count, 4 of
    // data and 2 of checksum, 13 in all. The three bytes appended below lie beyond that and must
    // not spoil it.
    Bytes write = f({SU, 16, 0x02, 0x30, 0, 2, 4, 1, 2, 3, 4});
    const Bytes ack = f({SU, 16, 0x02, 0x30, 0, 2});
    write.insert(write.end(), {SU, 3, 0x02});
    EXPECT_EQ(exchange(write), ack) << "a write, then the start of another request";
    // Noise alone is still dropped.
    EXPECT_EQ(exchange({0x01, 0x02}), Bytes{});
}

TEST_F(ScadaLink, FramesInFragmentsAndAnIdleSlaveSide) {
    const Bytes request = f({SU, 3, 0x02, 0x20, 0, 1});
    // Half of the eight bytes come now and half 50 ms later, so a single call of the job has to
    // wait across the gap.
    scada_->send(Bytes(request.begin(), request.begin() + 4));
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        scada_->send(Bytes(request.begin() + 4, request.end()));
    });
    modbus_slave_job(board_);
    rest.join();
    EXPECT_EQ(collector_->take(), f({SU, 3, 2, 0, 0}));

    // While setup is incomplete the job must leave the input unread. The request is sent once, and
    // the second call can answer it only because it is still on the line.
    board_.setup_complete = 0;
    scada_->send(request);
    modbus_slave_job(board_);
    EXPECT_EQ(collector_->take(), Bytes{});
    board_.setup_complete = 1;
    modbus_slave_job(board_);
    EXPECT_EQ(collector_->take(), f({SU, 3, 2, 0, 0})) << "the request waited on the line";
}

TEST(WriteQueue, SlotsAndLimits) {
    BoardProcess board;
    del_queue(board);
    const uint8_t frame[8] = {1, 6, 0, 1, 0, 2, 3, 4};
    for (int i = 0; i < QUEUE_SLOTS; ++i) ASSERT_EQ(enqueue(board, 8, frame), 1) << i;
    // A full queue refuses a frame by returning 0 and keeps its count; after del_queue, filling
    // starts again at slot 0.
    EXPECT_EQ(enqueue(board, 8, frame), 0);
    EXPECT_EQ(board.Sending.count, QUEUE_SLOTS);
    del_queue(board);
    EXPECT_EQ(board.Sending.count, 0);
    EXPECT_EQ(enqueue(board, 8, frame), 1);
    EXPECT_EQ(board.Sending.paket[0].busy, 1u);
    EXPECT_EQ(board.Sending.paket[0].paket_len, 8);
    std::vector<uint8_t> longest(SLOT_BYTES, 1), longer(SLOT_BYTES + 1, 1);
    // A frame of exactly SLOT_BYTES still fits, one byte more is refused.
    EXPECT_EQ(enqueue(board, SLOT_BYTES, longest.data()), 1);
    EXPECT_EQ(enqueue(board, SLOT_BYTES + 1, longer.data()), 0);
    del_queue(board);

    // An empty queue sends nothing and leaves both locks alone.
    sem_t gate;
    // The gate starts at 0, so an attempt to take it would block the test, and releasing it
    // without taking it would leave 1.
    sem_init(&gate, 0, 0);
    sem2 = &gate;
    ReplyBuf buf{};
    EXPECT_EQ(write_regs_in_SU(board, 0, buf), 0);
    EXPECT_EQ(write_regs_in_SU(board, 1, buf), 0);
    int v = -1;
    sem_getvalue(&gate, &v);
    EXPECT_EQ(v, 0);
    sem2 = nullptr;
    sem_destroy(&gate);
}

}  // namespace
