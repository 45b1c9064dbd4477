#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/archive_files.h"
#include "jobs/board/board_process.h"
#include "base/ipc.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "fake_clock.h"
#include "frame_stamps.h"
#include "jobs/board/poller_watch.h"
#include "jobs/poller/archive_writer.h"
#include "jobs/poller/device_transaction.h"
#include "jobs/poller/poller_process.h"
#include "process.h"
#include "pty.h"
#include "unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An SU with archives, played by the test: settings, a ring of measurement
// records, the two counter pseudo-addresses and a fast archive, answered the
// way the SU lays out its function-20 replies. Every request is kept.
struct ArchiveSu {
    uint8_t address = 3;
    std::vector<uint16_t> settings;
    uint32_t total = 1234;  // what the record-count pseudo-address reports
    bool total_silent = false;
    uint32_t next = 52;     // L: where the next record will go
    uint16_t fresh = 3;     // K: new records
    bool next_silent = false;
    int records_answered = -1;  // record reads answered before silence; -1: all
    int record_regs = -1;       // registers a record reply carries; -1: all asked
    std::vector<uint16_t> fast;
    int32_t fast_counter = 7;
    int fast_answered = -1;  // fast-archive data reads answered before silence
    std::map<uint32_t, std::vector<uint16_t>> planted;  // slots that read as given instead
    std::vector<Bytes> requests;

    static uint32_t start_of(const Bytes& q) { return static_cast<uint32_t>(q[5] << 16 | q[6] << 8 | q[7]); }
    static uint16_t count_of(const Bytes& q) { return static_cast<uint16_t>(q[8] << 8 | q[9]); }

    // Register j of the record stored at address a; register 0 is never 0,
    // so that the writer's own zero shows, and registers 1 to 4 are a time
    // stamp in the SU's clock layout (year, month and day, hour, minute and
    // second), one that names a time.
    static uint16_t record_reg(uint32_t a, int j) {
        switch (j) {
            case 0: return 0xAAAA;
            case 1: return 24;
            case 2: return static_cast<uint16_t>((a % 12 + 1) << 8 | (a % 28 + 1));
            case 3: return static_cast<uint16_t>(a % 24);
            case 4: return static_cast<uint16_t>((a % 60) << 8 | (a / 60 % 60));
            default: return static_cast<uint16_t>(a * 7 + static_cast<uint32_t>(j));
        }
    }

    Bytes reply(const std::vector<uint16_t>& regs) const {
        Bytes f{address, 0x14, static_cast<uint8_t>(2 * regs.size() + 2), static_cast<uint8_t>(2 * regs.size() + 1), 0x06};
        for (uint16_t w : regs) {
            f.push_back(static_cast<uint8_t>(w >> 8));
            f.push_back(static_cast<uint8_t>(w & 0xFF));
        }
        return zt::with_crc(f);
    }

    Bytes answer(const Bytes& q) {
        if (q[1] == 0x16) return q;
        if (q[1] != 0x14) return {};
        const uint16_t type = DataRegs[DW_SU_TYPE];
        const bool long_form = type == 3 || type == 4;
        const uint8_t settings_file = long_form ? 1 : 0, records_file = long_form ? 2 : 1;
        const uint32_t start = start_of(q);
        const uint16_t count = count_of(q);
        std::vector<uint16_t> regs;
        if (q[4] == settings_file) {
            for (uint32_t k = start; k < start + count && k < settings.size(); ++k) regs.push_back(settings[k]);
        } else if (q[4] == records_file) {
            if (start == (long_form ? 0xFFFFFDu : 0xFFFDu)) {
                if (total_silent) return {};
                regs = {static_cast<uint16_t>(total >> 16), static_cast<uint16_t>(total)};
            } else if (start == (long_form ? 0xFFFFFBu : 0xFFFBu)) {
                if (next_silent) return {};
                regs = {static_cast<uint16_t>(next >> 16), static_cast<uint16_t>(next), fresh};
            } else {
                if (records_answered == 0) return {};
                if (records_answered > 0) --records_answered;
                const int carried = record_regs < 0 ? count : std::min<int>(count, record_regs);
                const auto slot = planted.find(start);
                for (int j = 0; j < carried; ++j)
                    regs.push_back(slot == planted.end() ? record_reg(start, j) : slot->second.at(static_cast<size_t>(j)));
            }
        } else if (q[4] == 3) {
            if (start == 0xFFFFFD) {
                regs = {static_cast<uint16_t>(fast.size() >> 16), static_cast<uint16_t>(fast.size())};
            } else if (start == 0xFFFFFB) {
                regs = {static_cast<uint16_t>(static_cast<uint32_t>(fast_counter) >> 16), static_cast<uint16_t>(fast_counter)};
            } else {
                if (fast_answered == 0) return {};
                if (fast_answered > 0) --fast_answered;
                for (uint32_t k = start; k < start + count && k < fast.size(); ++k) regs.push_back(fast[k]);
            }
        }
        return reply(regs);
    }

    // The record reads, as their addresses, in order.
    std::vector<uint32_t> record_reads() const {
        std::vector<uint32_t> out;
        const bool long_form = DataRegs[DW_SU_TYPE] == 3 || DataRegs[DW_SU_TYPE] == 4;
        const uint32_t count_at = long_form ? 0xFFFFFD : 0xFFFD, next_at = long_form ? 0xFFFFFB : 0xFFFB;
        for (const Bytes& q : requests)
            if (q[1] == 0x14 && q[4] == (long_form ? 2 : 1) && start_of(q) != count_at && start_of(q) != next_at)
                out.push_back(start_of(q));
        return out;
    }
    std::vector<std::pair<uint32_t, uint16_t>> fast_reads() const {
        std::vector<std::pair<uint32_t, uint16_t>> out;
        for (const Bytes& q : requests)
            if (q[1] == 0x14 && q[4] == 3 && start_of(q) < 0xFFFB) out.emplace_back(start_of(q), count_of(q));
        return out;
    }
    std::vector<Bytes> writes() const {
        std::vector<Bytes> out;
        for (const Bytes& q : requests)
            if (q[1] == 0x16) out.push_back(q);
        return out;
    }
};
ArchiveSu* g_asu = nullptr;

int archive_su_transaction(const uint8_t* request, int len, std::span<uint8_t, REPLY_BUF_SIZE> reply) {
    const Bytes q(request, request + len);
    g_asu->requests.push_back(q);
    const Bytes r = g_asu->answer(q);
    std::fill(reply.begin(), reply.end(), 0);
    if (r.empty()) return 0;
    std::copy(r.begin(), r.end(), reply.begin());
    return static_cast<int>(r.size());
}

std::string hex4(uint16_t w) {
    char t[5];
    snprintf(t, sizeof t, "%04x", w);
    return t;
}

// A record of r registers read at address a, as the archive must hold it.
std::string record_text(uint32_t a, int r) {
    std::string s = "0000";
    for (int j = 1; j < r; ++j) s += hex4(ArchiveSu::record_reg(a, j));
    return s;
}

std::string regs_text(const std::vector<uint16_t>& regs) {
    std::string s;
    for (uint16_t w : regs) s += hex4(w);
    return s;
}

class ArchiveWriter : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = &zt::unit_root();
        poller_ = ::Poller{};
        init_regs();
        work_mode = 0;
        mq_id = -1;
        home = root_->app();
        std::filesystem::remove_all(home + "ARCHIVES");
        mkdir((home + "ARCHIVES").c_str(), 0777);
        poller_.seams.device_transaction = archive_su_transaction;
        g_asu = &su_;
        su_.settings = {0x1111, 0x2222, 0x3333};
        DataRegs[DW_SU_ADDRESS] = su_.address;
        DataRegs[DW_SU_TYPE] = 1;
        DataRegs[DW_SETTINGS_LEN] = 3;
        DataRegs[DW_NEW_RECORDS] = 1;
        DataRegs[DW_RECORD_LEN] = 26;
        DataRegs[DW_ARCHIVE_CAPACITY] = 1000;
    }
    void TearDown() override {
        poller_.seams.device_transaction = rs485_transaction;
        g_asu = nullptr;
        mq_id = -1;
        home.clear();
    }
    static std::string file(const char* name) { return archive_path(name); }
    static std::string content(const char* name) { return zt::read_file(file(name)); }
    // One writer run; what it printed.
    std::string run() {
        testing::internal::CaptureStdout();
        ArchiveServer(poller_);
        return testing::internal::GetCapturedStdout();
    }
    // One run into an empty zrn_arch, the SU's requests counted from it on.
    std::string run_afresh() {
        std::filesystem::remove(file("zrn_arch"));
        su_.requests.clear();
        return run();
    }

    zt::SimRoot* root_ = nullptr;
    ArchiveSu su_;
    ::Poller poller_;
};

TEST_F(ArchiveWriter, SettingsBlockAndBoardMessage) {
    // Identity words as in the header-line example.
    DataRegs[DW_IDENTITY_1] = 1;
    DataRegs[DW_IDENTITY_2] = 2;
    DataRegs[DW_WELL_PAD] = 0x1F;
    DataRegs[DW_WELL] = 0x22C;
    DataRegs[DW_IDENTITY_6] = 0xABCD;
    DataRegs[DW_NEW_RECORDS] = 0;
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    mq_id = q;
    struct Case {
        int reported, kept;
    };
    // An SU that reports more than the board carries has the first 1000 kept.
    for (const Case c : {Case{300, 300}, Case{1000, 1000}, Case{60000, 1000}}) {
        SCOPED_TRACE(c.reported);
        su_.settings.clear();
        for (int k = 0; k < c.kept; ++k) su_.settings.push_back(static_cast<uint16_t>(0xF000 + 3 * k));
        DataRegs[DW_SETTINGS_LEN] = static_cast<uint16_t>(c.reported);
        run();
        ASSERT_EQ(poller_.Settings_blok_size, 4 * c.kept + 117);
        ASSERT_EQ(poller_.Settings_blok.size(), static_cast<size_t>(poller_.Settings_blok_size));
        for (int k = 0; k < 21; ++k) {
            EXPECT_EQ(poller_.Settings_blok[2 * k], DataRegs[50 + k] >> 8) << k;
            EXPECT_EQ(poller_.Settings_blok[2 * k + 1], DataRegs[50 + k] & 0xFF) << k;
        }
        const std::string text(poller_.Settings_blok.begin() + 42, poller_.Settings_blok.end());
        EXPECT_EQ(text, "A0-0001-0002-001F-022C-0000-0000-0000-0000-0000-ABCD-0000-0000-0000-0002:" +
                            regs_text(su_.settings) + ".:");
        EXPECT_EQ(poller_.archive_ready, 1);

        BoardMsg got{};
        ASSERT_EQ(msgrcv(q, &got, sizeof got.mtext, 0, IPC_NOWAIT), MSG_TEXT_SIZE);
        EXPECT_EQ(got.mtype, 1);
        const std::string sent = regs_text(su_.settings);
        EXPECT_EQ(std::string(got.mtext, sent.size()), sent);
        EXPECT_TRUE(std::all_of(got.mtext + sent.size(), got.mtext + MSG_TEXT_SIZE, [](char ch) { return ch == 0; }));
    }
    msgctl(q, IPC_RMID, nullptr);
}

TEST_F(ArchiveWriter, NoNewRecordsReadsOnlyTheSettings) {
    DataRegs[DW_NEW_RECORDS] = 0;
    run();
    EXPECT_EQ(poller_.archive_ready, 1);
    ASSERT_EQ(su_.requests.size(), 1u);
    EXPECT_EQ(su_.requests[0][4], 0) << "settings file only";
    EXPECT_TRUE(su_.writes().empty());
    EXPECT_FALSE(zt::exists(file("zrn_arch")));
}

// The addresses of `count` consecutive slots of a ring of 1000 records of 26
// registers, from slot `first` on, across the ring's end.
std::vector<uint32_t> slots_from(int first, int count) {
    std::vector<uint32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<uint32_t>((first + i + 1000) % 1000 * 26));
    return out;
}

// The oldest of the new records first, as many as a run takes, and exactly
// those acknowledged: what the SU still counts as new is what was not read.
// The count the SU reports is bounded by what it says it holds and by its ring.
TEST_F(ArchiveWriter, OldestNewRecordsFirstThenAcknowledged) {
    struct Case {
        const char* name;
        uint16_t type;
        uint32_t next;
        uint16_t fresh;
        int64_t total;  // what the SU says it holds; -1: no answer
        bool next_silent;
        int answered;
        std::vector<uint32_t> reads;
    };
    const Case cases[] = {
        {"K 3 across the ring's end", 1, 52, 3, 1234, false, -1, {25974, 0, 26}},
        {"long pseudo-addresses, records file 2", 4, 52, 3, 1234, false, -1, {25974, 0, 26}},
        {"K 100 across the ring's end", 1, 520, 100, 1234, false, -1, slots_from(920, 100)},
        {"K 250: the oldest 100, across the ring's end", 1, 5200, 250, 1234, false, -1, slots_from(950, 100)},
        {"K 250 within the ring", 1, 0, 250, 1234, false, -1, slots_from(750, 100)},
        {"the last two slots", 1, 26000, 2, 1234, false, -1, {25948, 25974}},
        {"no next-record answer: nothing, 0 acknowledged", 1, 52, 3, 1234, true, -1, {}},
        {"silence after one record: that one is kept", 1, 52, 3, 1234, false, 1, {25974, 0}},
        {"65535 new, 20 held: the 20", 1, 520, 65535, 20, false, -1, slots_from(0, 20)},
        {"3 new, 2 held: the 2", 1, 52, 3, 2, false, -1, {0, 26}},
        {"65535 new, more held than the ring: the ring's oldest 100", 1, 520, 65535, 5000, false, -1, slots_from(20, 100)},
        {"65535 new, what is held not said: the ring's oldest 100", 1, 520, 65535, -1, false, -1, slots_from(20, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataRegs[DW_SU_TYPE] = c.type;
        su_.next = c.next;
        su_.fresh = c.fresh;
        su_.total = static_cast<uint32_t>(std::max<int64_t>(c.total, 0));
        su_.total_silent = c.total < 0;
        su_.next_silent = c.next_silent;
        su_.records_answered = c.answered;
        su_.fast_counter = 0;  // no fast archive fetch in this test
        run_afresh();
        EXPECT_EQ(su_.record_reads(), c.reads);
        const size_t acked = c.answered < 0 ? c.reads.size() : static_cast<size_t>(c.answered);
        std::string expected;
        for (size_t k = 0; k < acked; ++k) expected += record_text(c.reads[k], 26);
        EXPECT_EQ(content("zrn_arch"), expected);
        ASSERT_EQ(su_.writes().size(), 1u);
        EXPECT_EQ(su_.writes()[0], zt::with_crc({3, 0x16, 0x00, 0x03, static_cast<uint8_t>(acked >> 8), static_cast<uint8_t>(acked)}));
        EXPECT_EQ(su_.requests.back()[1], c.type == 4 ? 0x14 : 0x16) << "the acknowledgement ends the record part";
        // The two counter reads come first, each in the type's own form.
        const uint8_t file_no = c.type == 4 ? 2 : 1;
        const uint8_t wide = c.type == 4 ? 0xFF : 0x00;
        EXPECT_EQ(su_.requests[1], zt::with_crc({3, 0x14, 7, 6, file_no, wide, 0xFF, 0xFD, 0, 2}));
        EXPECT_EQ(su_.requests[2], zt::with_crc({3, 0x14, 7, 6, file_no, wide, 0xFF, 0xFB, 0, 3}));
        struct stat st {};
        ASSERT_EQ(stat(file("zrn_arch").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0777u);
    }
}

std::string filler_records(size_t records, int r) {
    std::string s;
    s.reserve(records * 4 * static_cast<size_t>(r));
    for (size_t k = 0; k < records; ++k) s += "0000" + std::string(4 * static_cast<size_t>(r) - 4, 'b');
    return s;
}

TEST_F(ArchiveWriter, RotationKeepsEitherGenerationAndPrintsBothCommands) {
    struct Case {
        size_t records_before;
        bool old_before;
        bool rotates;
    };
    su_.next = 52;
    su_.fresh = 1;
    for (const Case c : {Case{49230, false, true}, Case{49230, true, true}, Case{49229, true, false}}) {
        SCOPED_TRACE(c.records_before);
        std::filesystem::remove(file("old_zrn_arch"));
        const std::string before = filler_records(c.records_before, 26);
        zt::write_file(file("zrn_arch"), before);
        if (c.old_before) zt::write_file(file("old_zrn_arch"), filler_records(3, 26));
        const std::string out = run();
        const std::string rm = "Command: rm " + file("old_zrn_arch") + "\n";
        const std::string mv = "Command: mv " + file("zrn_arch") + " " + file("old_zrn_arch") + "\n";
        if (c.rotates) {
            EXPECT_EQ(out, rm + mv);
            EXPECT_EQ(zt::read_file(file("old_zrn_arch")), before + record_text(26, 26));
            EXPECT_EQ(archive_file_size(file("old_zrn_arch")), 5120024u);
            EXPECT_TRUE(zt::exists(file("zrn_arch")));
            EXPECT_EQ(archive_file_size(file("zrn_arch")), 0u);
            struct stat st {};
            ASSERT_EQ(stat(file("zrn_arch").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0777u);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(archive_file_size(file("zrn_arch")), 5119920u);
            EXPECT_EQ(archive_file_size(file("old_zrn_arch")), 312u);
        }
    }
}

TEST_F(ArchiveWriter, SizeRuleCutsATornRecordAndDeletesWhatIsNoRecordOfThisLength) {
    enum Outcome { Deleted, Cut, Kept };
    struct Case {
        const char* name;
        std::string zrn, old;
        const char* note;  // the record length noted beside the archive; nullptr: none
        Outcome outcome;
        std::string kept;  // zrn_arch before the new record when not deleted
    };
    const std::string three = record_text(1, 26) + record_text(2, 26) + record_text(3, 26);
    // Two records of 52 registers whose second halves start with "0000" too:
    // read as records of 26 they would be four, two of them torn out of others.
    std::string twice_as_long = record_text(1, 52) + record_text(2, 52);
    twice_as_long.replace(104, 4, "0000");
    twice_as_long.replace(312, 4, "0000");
    const Case cases[] = {
        {"torn record after three", three + record_text(4, 26).substr(0, 50), "", "26\n", Cut, three},
        {"torn in its first characters", three + "00", filler_records(1, 26), "26\n", Cut, three},
        {"old generation not whole", three, filler_records(2, 26) + "0000", "26\n", Deleted, ""},
        {"noted with another length, whatever its size divides by", twice_as_long, "", "52\n", Deleted, ""},
        {"noted with another length, torn", twice_as_long + "0000", "", "52\n", Deleted, ""},
        // A damaged note costs no records: the archive is judged as one without.
        {"a note that is none of the board's, records of this length", three, "", "26 records\n", Kept, three},
        {"a note that is none of the board's, no records", std::string(312, '\0'), "", "0\n", Deleted, ""},
        {"no note: whole records of this length all through", three, filler_records(2, 26), nullptr, Kept, three},
        {"no note: another length, torn", twice_as_long + "0000", "", nullptr, Deleted, ""},
        {"no note: 100 bytes that are no record", std::string(100, '7'), "", nullptr, Deleted, ""},
        {"no note: zero bytes of whole-record size", std::string(312, '\0'), "", nullptr, Deleted, ""},
        // Written by an SU with records of 10 registers: 160 bytes whose
        // second 104-byte "record" starts inside the third of them.
        {"no note: record starts that do not line up",
         record_text(1, 10) + record_text(2, 10) + record_text(3, 10) + record_text(4, 10), "", nullptr, Deleted, ""},
    };
    su_.next = 52;
    su_.fresh = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file("old_zrn_arch"));
        std::filesystem::remove(file("record_len"));
        zt::write_file(file("zrn_arch"), c.zrn);
        if (!c.old.empty()) zt::write_file(file("old_zrn_arch"), c.old);
        if (c.note != nullptr) zt::write_file(file("record_len"), c.note);
        zt::write_file(file("fast_arch"), "abcd");
        const std::string out = run();
        EXPECT_EQ(content("record_len"), "26\n") << "the archive goes on noted with the length of its records";
        if (c.outcome == Deleted) {
            const bool old_misfit = c.outcome == Deleted && c.note != nullptr && std::string(c.note) == "26\n";
            const std::string line = old_misfit ? "File 'old_zrn_arch' - size error: file_size " + std::to_string(c.old.size())
                                                : "File 'zrn_arch' - size error: file_size " + std::to_string(c.zrn.size());
            EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Command:  rm " + file("fast_arch")), std::string::npos) << out;
            EXPECT_FALSE(zt::exists(file("fast_arch")));
            EXPECT_FALSE(zt::exists(file("old_zrn_arch")));
            EXPECT_EQ(content("zrn_arch"), record_text(26, 26)) << "the fetch goes on into a new archive";
            continue;
        }
        EXPECT_EQ(out.find("size error"), std::string::npos) << out;
        const std::string cut = "torn record cut off: file_size " + std::to_string(c.zrn.size()) + ", kept " +
                                std::to_string(c.kept.size());
        EXPECT_EQ(out.find(cut) != std::string::npos, c.outcome == Cut) << out;
        EXPECT_EQ(content("zrn_arch"), c.kept + record_text(26, 26));
        EXPECT_EQ(content("fast_arch"), "abcd");
        EXPECT_EQ(content("old_zrn_arch"), c.old);
    }
    // The wording of the delete for a zrn_arch of 100 bytes.
    std::filesystem::remove(file("old_zrn_arch"));
    zt::write_file(file("zrn_arch"), std::string(100, '7'));
    EXPECT_EQ(run().substr(0, 44), "File 'zrn_arch' - size error: file_size 100\n");
}

// A reply that carries less than the record asked for is no record: nothing
// of it is stored or acknowledged, and the reason is given once per length.
TEST_F(ArchiveWriter, RecordCutShortIsNeitherStoredNorAcknowledged) {
    su_.next = 52;
    su_.fresh = 3;
    su_.record_regs = 1;
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first run" : "second run");
        su_.requests.clear();
        const std::string out = run();
        EXPECT_EQ(su_.record_reads(), (std::vector<uint32_t>{25974})) << "the fetch stops at the first short reply";
        EXPECT_EQ(content("zrn_arch"), "");
        ASSERT_EQ(su_.writes().size(), 1u);
        EXPECT_EQ(su_.writes()[0], zt::with_crc({3, 0x16, 0x00, 0x03, 0, 0})) << "nothing acknowledged";
        EXPECT_EQ(out.find("Records of 26 registers arrive cut short (1 registers): none is copied\n") != std::string::npos, first)
            << out;
    }
}

// The log stream for the length of a test, in a file of the unit root.
class LogScope {
public:
    LogScope() : path_(zt::unit_root().path("writer.log")) { LogFd = fopen(path_.c_str(), "w"); }
    ~LogScope() {
        if (LogFd != nullptr) fclose(LogFd);
        LogFd = nullptr;
    }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;
    // What was logged since the last call.
    std::string take() {
        fflush(LogFd);
        const std::string all = zt::read_file(path_);
        const std::string added = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return added;
    }

private:
    std::string path_;
    size_t seen_ = 0;
};

// An SU whose records are longer than the archive takes keeps them: nothing
// is fetched or acknowledged, and the reason is given once per length.
TEST_F(ArchiveWriter, RecordsLongerThanTheArchiveTakesStayWithTheSu) {
    LogScope log;
    struct Step {
        uint16_t r;
        bool told;
        std::vector<uint32_t> reads;
    };
    const Step steps[] = {{300, true, {}}, {300, false, {}}, {0, false, {}}, {300, true, {}},
                          {256, true, {}}, {26, false, {25974, 0, 26}}, {300, true, {}}};
    su_.next = 52;
    su_.fresh = 3;
    su_.fast_counter = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.r);
        DataRegs[DW_RECORD_LEN] = st.r;
        const std::string out = run_afresh();
        const std::string why = "Records of " + std::to_string(st.r) + " registers cannot be copied: the archive takes at most 255";
        EXPECT_EQ(out.find(why) != std::string::npos, st.told) << out;
        EXPECT_EQ(log.take().find(why) != std::string::npos, st.told);
        EXPECT_EQ(su_.record_reads(), st.reads);
        EXPECT_EQ(su_.writes().size(), st.reads.empty() ? 0u : 1u) << "acknowledged only what was fetched";
        EXPECT_EQ(zt::exists(file("zrn_arch")), !st.reads.empty());
        EXPECT_EQ(poller_.archive_ready, 1) << "the settings are read all the same";
    }
}

// The record of the fake SU at address a with registers 1 to 4, its time
// stamp, replaced.
std::vector<uint16_t> stamped(uint32_t a, uint16_t year, uint16_t month_day, uint16_t hour, uint16_t min_sec) {
    std::vector<uint16_t> rec;
    for (int j = 0; j < 26; ++j) rec.push_back(ArchiveSu::record_reg(a, j));
    rec[1] = year;
    rec[2] = month_day;
    rec[3] = hour;
    rec[4] = min_sec;
    return rec;
}

// A slot of the ring that holds no record, the second of three new ones:
// neither it nor what follows is stored or acknowledged, and the reason is
// given. Time stamps at the edges of the calendar are times.
TEST_F(ArchiveWriter, ASlotThatHoldsNoRecordEndsTheFetch) {
    const std::string empty = "SU record at address 0 is empty (all zero): it and the records after it are neither stored nor acknowledged";
    const std::string no_time = "SU record at address 0 has no valid time stamp";
    struct Case {
        const char* name;
        std::vector<uint16_t> slot;
        std::string told;  // "" when the slot is a record
    };
    const Case cases[] = {
        {"all zero", std::vector<uint16_t>(26, 0), empty},
        {"only register 0", [] { std::vector<uint16_t> v(26, 0); v[0] = 0x8001; return v; }(), no_time},
        {"month 0", stamped(0, 24, 0x0001, 10, 0), no_time},
        {"month 13", stamped(0, 24, 0x0D01, 10, 0), no_time},
        {"day 0", stamped(0, 24, 0x0300, 10, 0), no_time},
        {"31 April", stamped(0, 24, 0x041F, 10, 0), no_time},
        {"29 February 2023", stamped(0, 23, 0x021D, 10, 0), no_time},
        {"hour 24", stamped(0, 24, 0x0301, 24, 0), no_time},
        {"minute 60", stamped(0, 24, 0x0301, 10, 0x3C00), no_time},
        {"second 60", stamped(0, 24, 0x0301, 10, 0x003C), no_time},
        {"29 February 2024", stamped(0, 24, 0x021D, 10, 0), ""},
        {"31 December, 23:59:59", stamped(0, 99, 0x0C1F, 23, 0x3B3B), ""},
        {"1 January 2000, midnight", stamped(0, 0, 0x0101, 0, 0), ""},
    };
    su_.next = 52;
    su_.fresh = 3;
    su_.fast_counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        su_.planted = {{0, c.slot}};
        poller_.fetch_doubts_told = 0;
        const std::string out = run_afresh();
        const bool record = c.told.empty();
        const std::vector<uint32_t> reads = record ? std::vector<uint32_t>{25974, 0, 26} : std::vector<uint32_t>{25974, 0};
        EXPECT_EQ(su_.record_reads(), reads);
        std::string slot_text = "0000";
        for (size_t j = 1; j < c.slot.size(); ++j) slot_text += hex4(c.slot[j]);
        EXPECT_EQ(content("zrn_arch"), record ? record_text(25974, 26) + slot_text + record_text(26, 26) : record_text(25974, 26));
        const uint8_t acked = record ? 3 : 1;
        ASSERT_EQ(su_.writes().size(), 1u);
        EXPECT_EQ(su_.writes()[0], zt::with_crc({3, 0x16, 0x00, 0x03, 0, acked}));
        if (record)
            EXPECT_EQ(out.find("SU record at"), std::string::npos) << out;
        else
            EXPECT_NE(out.find(c.told), std::string::npos) << out;
    }
}

// Each reason a fetch takes less than the SU offers is said once while it
// lasts, on standard output and in the log, and again once it comes back.
TEST_F(ArchiveWriter, WhyAFetchTookLessIsSaidOnceWhileItLasts) {
    LogScope log;
    const std::string count = "SU reports 65535 new records but holds 20: at most 20 are new";
    const std::string empty = "SU record at address 468 is empty (all zero)";
    struct Step {
        const char* name;
        uint16_t fresh;
        bool empty_slot;
        std::vector<std::string> told;
    };
    const Step steps[] = {
        {"false count", 65535, false, {count}},
        {"false count again", 65535, false, {}},
        {"true count", 20, false, {}},
        {"false count back", 65535, false, {count}},
        {"empty slot", 3, true, {empty}},
        {"empty slot again", 3, true, {}},
        {"no empty slot", 3, false, {}},
        {"empty slot back", 3, true, {empty}},
    };
    su_.next = 520;
    su_.total = 20;
    su_.fast_counter = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        su_.fresh = st.fresh;
        su_.planted.clear();
        if (st.empty_slot) su_.planted[468] = std::vector<uint16_t>(26, 0);  // the second of the three newest
        const std::string out = run_afresh();
        const std::string logged = log.take();
        for (const std::string& line : {count, empty}) {
            const bool told = std::find(st.told.begin(), st.told.end(), line) != st.told.end();
            EXPECT_EQ(out.find(line) != std::string::npos, told) << line << " in\n" << out;
            EXPECT_EQ(logged.find(line) != std::string::npos, told) << line << " in the log\n" << logged;
        }
    }
}

TEST_F(ArchiveWriter, FastArchiveReplacedWholeOnlyWhenItsCounterMoves) {
    DataRegs[DW_SU_TYPE] = 4;
    su_.fresh = 0;  // the record part acknowledges 0 and appends nothing
    for (int k = 0; k < 250; ++k) su_.fast.push_back(static_cast<uint16_t>(0xC000 + k));
    su_.fast_counter = 7;
    const std::string rm = "Command: rm " + file("fast_arch") + "\n";
    const std::string mv = "Command: mv " + file("tmp_fast_arch") + " " + file("fast_arch") + "\n";

    EXPECT_EQ(run(), rm + mv);
    using Reads = std::vector<std::pair<uint32_t, uint16_t>>;
    EXPECT_EQ(su_.fast_reads(), (Reads{{0, 100}, {100, 100}, {200, 50}}));
    const std::string first = regs_text(su_.fast);
    EXPECT_EQ(content("fast_arch"), first);
    EXPECT_FALSE(zt::exists(file("tmp_fast_arch")));
    EXPECT_EQ(poller_.old_fast_arch_counter, 7);

    // Counter unchanged: tmp_fast_arch made empty, fast_arch left alone.
    zt::write_file(file("tmp_fast_arch"), "left over from a broken fetch");
    su_.requests.clear();
    su_.fast[0] = 0x1234;
    EXPECT_EQ(run(), "");
    EXPECT_TRUE(su_.fast_reads().empty());
    EXPECT_TRUE(zt::exists(file("tmp_fast_arch")));
    EXPECT_EQ(content("tmp_fast_arch"), "");
    struct stat st {};
    ASSERT_EQ(stat(file("tmp_fast_arch").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_EQ(content("fast_arch"), first);

    // A fetch that breaks off half-way keeps fast_arch and forgets the counter.
    su_.fast_counter = 8;
    su_.fast_answered = 1;
    su_.requests.clear();
    EXPECT_EQ(run(), "");
    EXPECT_EQ(su_.fast_reads().size(), 2u);
    EXPECT_EQ(content("fast_arch"), first);
    EXPECT_EQ(poller_.old_fast_arch_counter, 0);

    // The next run fetches it whole although the counter has not moved.
    su_.fast_answered = -1;
    su_.requests.clear();
    EXPECT_EQ(run(), rm + mv);
    EXPECT_EQ(su_.fast_reads().size(), 3u);
    EXPECT_EQ(content("fast_arch"), regs_text(su_.fast));
    EXPECT_EQ(poller_.old_fast_arch_counter, 8);

    // Types without a fast archive never ask for one.
    DataRegs[DW_SU_TYPE] = 2;
    su_.fast_counter = 9;
    su_.requests.clear();
    run();
    for (const Bytes& q : su_.requests) EXPECT_NE(q[4], 3);
}

// An SU reporting more fast-archive registers than a 16-bit start reaches
// gets only those fetched: beyond them the reads would start over at 0.
TEST_F(ArchiveWriter, FastArchiveFetchStopsWhereItsAddressesEnd) {
    DataRegs[DW_SU_TYPE] = 3;
    su_.fresh = 0;
    su_.fast.assign(70000, 0xBEEF);
    run();
    const auto reads = su_.fast_reads();
    ASSERT_EQ(reads.size(), 656u);
    EXPECT_EQ(reads.back(), (std::pair<uint32_t, uint16_t>{65500, 36}));
    EXPECT_EQ(zt::read_file(file("fast_arch")).size(), 4u * 65536u);
}

TEST_F(ArchiveWriter, DiagnosticLinesOnlyWithDiagnostics) {
    DataRegs[DW_SU_TYPE] = 4;
    DataRegs[DW_RECORD_LEN] = 3;
    su_.total = 0x00012345;
    su_.next = 0x00010020;
    su_.fresh = 1;
    su_.fast = {1, 2, 3, 4, 5};
    su_.fast_counter = 0x20001;
    const std::vector<std::string> lines = {
        "measure_regs_num[0] = 1\n", "measure_regs_num[1] = 2345\n", "last_record_addr[0] = 1\n",
        "last_record_addr[1] = 20\n", "last_record_addr[2] = 1\n", "measure_regs_num = 74565\n",
        // the record at 0x1001D: register 0 as stored, then 7a + j
        "0 " + [] {
            char t[32];
            snprintf(t, sizeof t, "%x %x \n", ArchiveSu::record_reg(0x1001D, 1), ArchiveSu::record_reg(0x1001D, 2));
            return std::string(t);
        }(),
        "zrn_arch SIZE = 12\n", "fast_arch_regs_num[0] = 0\n", "fast_arch_regs_num[1] = 5\n", "fast_arch_regs_num = 5\n",
        "fast_arch_counter[0] = 2\n", "fast_arch_counter[1] = 1\n", "fast_arch_counter = 131073\n",
        "FAST ARCH BLOCK RECEIVED!!!!! all_reg_number = 5\n"};
    work_mode = 1;
    const std::string out = run();
    for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    EXPECT_LT(out.find("Command: mv"), out.find("FAST ARCH BLOCK RECEIVED"));

    work_mode = 0;
    su_.fast_counter = 0x20002;
    const std::string quiet = run();
    for (const std::string& line : lines) EXPECT_EQ(quiet.find(line), std::string::npos) << line;
    EXPECT_NE(quiet.find("Command: mv"), std::string::npos);
}

TEST_F(ArchiveWriter, ALinkAtAnArchiveNameIsReplacedNeverFollowed) {
    const std::string target = root_->app() + "not-an-archive";
    zt::write_file(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), file("zrn_arch").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), file("tmp_fast_arch").c_str()), 0);
    DataRegs[DW_SU_TYPE] = 3;
    su_.fresh = 1;
    su_.fast = {0xBEEF};
    run();
    EXPECT_EQ(zt::read_file(target), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(file("zrn_arch").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(content("zrn_arch"), record_text(26, 26));
    EXPECT_EQ(content("fast_arch"), "beef");
}

TEST_F(ArchiveWriter, ARunOverTheRealDeviceLine) {
    zt::Pty line(root_->path("dev/ttyS2"));
    poller_.seams.device_transaction = rs485_transaction;
    DataRegs[DW_SU_TYPE] = 4;
    su_.fast = {0xCAFE, 0xF00D, 0x0001};
    std::atomic<bool> done{false};
    // The SU answers each request on the line as it comes.
    std::thread su([&] {
        while (!done) {
            const Bytes q = line.receive(5, 200);
            if (q.empty()) continue;
            su_.requests.push_back(q);
            const Bytes r = su_.answer(q);
            if (!r.empty()) line.send(r);
        }
    });
    const std::string out = run();
    done = true;
    su.join();
    unlink(root_->path("dev/ttyS2").c_str());

    EXPECT_EQ(poller_.archive_ready, 1);
    EXPECT_EQ(content("zrn_arch"), record_text(25974, 26) + record_text(0, 26) + record_text(26, 26));
    ASSERT_EQ(su_.writes().size(), 1u);
    EXPECT_EQ(su_.writes()[0], zt::with_crc({3, 0x16, 0x00, 0x03, 0x00, 0x03}));
    EXPECT_EQ(content("fast_arch"), "cafef00d0001");
    EXPECT_EQ(out, "Command: rm " + file("fast_arch") + "\nCommand: mv " + file("tmp_fast_arch") + " " + file("fast_arch") + "\n");
}

TEST_F(ArchiveWriter, TheBoardHearsThePollerThroughTheLongestRunAtASlowSu) {
    // The most one run reads, each request answered two seconds after it was
    // sent (a slow line or SU): 1000 settings registers 50 at a time, 100
    // records of 120 registers (about the most one read can carry), a fast
    // archive of 6000 registers 100 at a time.
    static constexpr long kRequestS = 2;
    zt::FakeClock clock(1700000000);
    poller_.seams.device_transaction = [](const uint8_t* request, int len, std::span<uint8_t, REPLY_BUF_SIZE> reply) {
        plat::sleep_s(kRequestS);
        return archive_su_transaction(request, len, reply);
    };
    int channel[2];
    ASSERT_EQ(pipe2(channel, O_NONBLOCK), 0);
    poller_.to_server_fifo = channel[1];
    DataRegs[DW_CONNECTION] = 1;
    DataRegs[DW_SU_TYPE] = 3;
    DataRegs[DW_SETTINGS_LEN] = 1000;
    su_.settings.assign(1000, 0x1234);
    DataRegs[DW_RECORD_LEN] = 120;
    su_.fresh = 250;
    su_.next = 120 * 200;
    su_.fast.assign(6000, 0x5678);
    const zt::FrameStamps frames(poller_);
    const time_t begun = plat::monotonic_now();
    run();
    const time_t ended = plat::monotonic_now();
    close(channel[0]);
    close(channel[1]);
    poller_.to_server_fifo = -1;

    EXPECT_EQ(su_.record_reads().size(), 100u);
    EXPECT_EQ(su_.fast_reads().size(), 60u);
    EXPECT_GE(ended - begun, 300) << "a long run, as meant";
    const time_t longest = zt::FrameStamps::longest_silence(begun, ended);
    // A frame is timed at the next look, which comes after the next request.
    EXPECT_LE(longest, CHANNEL_KEEPALIVE_S + 2 * kRequestS);
    EXPECT_LT(longest, POLLER_SILENCE_LIMIT_S);
}

// Runs fn in a child and gives its exit status.
template <typename Fn>
int in_child(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ArchiveWriter, AnAppendCutShortByAFullFlashLeavesTheFileAsItWas) {
    const std::string before = filler_records(2, 26);
    zt::write_file(file("zrn_arch"), before);
    const std::string records = record_text(1, 26) + record_text(2, 26) + record_text(3, 26);
    // The file may grow by 150 bytes only: the write of three records stops
    // inside the second one.
    const int status = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{before.size() + 150, before.size() + 150};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return archive_append({records.data(), records.size()}, 104) == -1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "the append reports its failure";
    EXPECT_EQ(content("zrn_arch"), before);
}

// Records the flash cannot take stay the SU's: nothing is acknowledged.
TEST_F(ArchiveWriter, RecordsThatCannotBeStoredAreNotAcknowledged) {
    const std::string before = filler_records(2, 26);
    zt::write_file(file("zrn_arch"), before);
    su_.fresh = 3;
    const int acknowledged = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{before.size() + 150, before.size() + 150};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 200;
        run();
        const std::vector<Bytes> w = su_.writes();
        if (w.size() != 1 || w[0][3] != 3) return 201;  // identification word 3
        return w[0][4] << 8 | w[0][5];
    });
    EXPECT_EQ(acknowledged, 0);
    EXPECT_EQ(content("zrn_arch"), before) << "nothing half-written stays";
}

// One record of the kill test: number k, r registers.
std::string numbered_record(uint32_t k, int r) {
    std::string s = "0000" + hex4(static_cast<uint16_t>(k >> 16)) + hex4(static_cast<uint16_t>(k));
    while (s.size() < 4 * static_cast<size_t>(r)) s += hex4(static_cast<uint16_t>(k * 31 + s.size()));
    return s;
}

TEST_F(ArchiveWriter, KilledAppendsLoseNoWholeRecord) {
    constexpr int R = 255;
    constexpr uint32_t BATCH = 100;
    constexpr uint32_t BATCHES = 8;
    constexpr int ROUNDS = 16;
    int torn_seen = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        const uint64_t size = archive_file_size(file("zrn_arch"));
        ASSERT_EQ(size % (4 * R), 0u);
        const auto have = static_cast<uint32_t>(size / (4 * R));
        // Built before the child starts, so that the child spends its time in
        // the appends themselves, where the kill is meant to land.
        std::string text;
        for (uint32_t k = have; k < have + BATCH * BATCHES; ++k) text += numbered_record(k, R);
        const size_t batch_len = 4 * R * BATCH;
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            // Appends the batches, telling the test how many records are on
            // flash after each, then waits to be killed.
            for (uint32_t b = 0; b < BATCHES; ++b) {
                if (archive_append({text.data() + b * batch_len, batch_len}, 4 * R) < 0) _exit(1);
                const uint32_t done = have + (b + 1) * BATCH;
                if (write(report[1], &done, sizeof done) != sizeof done) _exit(1);
            }
            pause();
            _exit(0);
        }
        close(report[1]);
        // Killed as soon as it reports a round-dependent number of batches:
        // by then it is inside the next append.
        uint32_t reported = have;
        const uint32_t target = have + BATCH * static_cast<uint32_t>(1 + round % 4);
        uint32_t v = 0;
        while (reported < target && read(report[0], &v, sizeof v) == sizeof v) reported = v;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child appended without a failure until killed";
        while (read(report[0], &v, sizeof v) == sizeof v) reported = v;
        close(report[0]);
        EXPECT_GE(reported, target);

        if (archive_file_size(file("zrn_arch")) % (4 * R) != 0) ++torn_seen;
        testing::internal::CaptureStdout();
        archive_size_rule(4 * R);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("size error"), std::string::npos) << out;

        const std::string all = content("zrn_arch");
        ASSERT_EQ(all.size() % (4 * R), 0u);
        const auto kept = static_cast<uint32_t>(all.size() / (4 * R));
        EXPECT_GE(kept, reported) << "every record reported on flash is kept";
        EXPECT_LE(kept, reported + BATCH);
        for (uint32_t k = 0; k < kept; ++k)
            ASSERT_EQ(all.compare(4 * R * k, 4 * R, numbered_record(k, R)), 0) << "record " << k;
    }
    printf("kill rounds that left a torn record: %d of %d\n", torn_seen, ROUNDS);
}

}  // namespace

// Records offered again after their acknowledgement was lost are the ones the
// archive ends with, in the same order, followed by newer ones: only that run
// counts as held. A record made after the SU's clock was set back differs in
// its stamp from every held one and is new, whatever its time.
TEST_F(ArchiveWriter, RecordsAlreadyHeldAreTheRunTheArchiveEndsWith) {
    // Records of two registers: "0000" and a stamp-like word.
    const auto rec = [](const char* w) { return std::string("0000") + w; };
    const std::string a = rec("0a01"), b = rec("0a02"), c = rec("0a03"), x = rec("0900"), earlier = rec("0100");
    const struct {
        const char* name;
        std::string old_gen, current, offered;
        size_t held;
    } cases[] = {
        {"empty archive", "", "", a + b, 0},
        {"all offered again", "", x + a + b, a + b, 2},
        {"offered again, then newer", "", x + a + b, a + b + c, 2},
        {"the last one again, then newer", "", x + a + b, b + c, 1},
        {"only newer", "", a + b, c, 0},
        {"across the rotation", x + a, b, a + b + c, 2},
        {"just rotated, the new generation empty", x + a + b, "", a + b + c, 2},
        {"clock set back: an earlier stamp, new", "", a + b, earlier + c, 0},
        {"not the end of the archive", "", a + b, a, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        zt::write_file(file("old_zrn_arch"), k.old_gen);
        zt::write_file(file("zrn_arch"), k.current);
        EXPECT_EQ(archive_already_held({k.offered.data(), k.offered.size()}, 8), k.held);
    }
}

// The writer stores only what it does not hold yet, and acknowledges all it
// took, so that the SU moves on.
TEST_F(ArchiveWriter, RecordsOfferedAgainAreAcknowledgedButNotStoredTwice) {
    su_.next = 52;
    su_.fresh = 3;
    run();
    const std::string three = record_text(25974, 26) + record_text(0, 26) + record_text(26, 26);
    ASSERT_EQ(content("zrn_arch"), three);
    // The acknowledgement was lost: the same three are offered again, and one more.
    su_.requests.clear();
    su_.next = 78;
    su_.fresh = 4;
    const std::string out = run();
    EXPECT_EQ(content("zrn_arch"), three + record_text(52, 26));
    ASSERT_EQ(su_.writes().size(), 1u);
    EXPECT_EQ(su_.writes()[0], zt::with_crc({3, 0x16, 0x00, 0x03, 0, 4})) << "all four taken";
    EXPECT_NE(out.find("Records already held: 3 of 4 offered"), std::string::npos) << out;
}
