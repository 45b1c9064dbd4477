// The board's copy of the SU's archives, end to end: the real zrn_board
// against the simulated SU, read back from the files the writer keeps, and
// through the poller killed while it appends. Things planted where the board
// keeps its archive files, an SU replaced by one of another record length,
// and an SU reporting a fast archive longer than any: records the SU was told
// it may forget must be on flash, records the board already held must stay,
// and the poller must go on polling.
#include <algorithm>
#include <set>
#include <sstream>

#include "archive_pad.h"

namespace {

using namespace zf;

class ArchiveWriter : public ArchivePad {};

TEST_F(ArchiveWriter, CopiesTheSuRecordsAndFastArchiveAndThenAppendsOnlyTheNewRecords) {
    start(archive_su());
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000))
        << arch("zrn_arch").size() << " bytes\n" << diag();
    // The fast archive comes after the records, in the same run.
    EXPECT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }));
    EXPECT_EQ(su_->fast_text().size(), 4u * 600);

    ASSERT_TRUE(su_->command("record 5"));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch").size() > 40u * kRecordChars; }, 25000));
    EXPECT_EQ(arch("zrn_arch"), su_->records_text(0, 45));
    EXPECT_EQ(su_->records().size(), 45u);
    EXPECT_TRUE(zt::eventually([&] { return id_values(3) == std::vector<unsigned>{40, 5}; }))
        << "every fetch acknowledged with its count: " << joined(id_values(3));
}

// What the board's processes did to files, as strace -f -y saw it: the
// calls that write, create, truncate, re-mode, rename or sync, and on which path.
struct FlashCall {
    std::string call, path;
};
std::vector<FlashCall> flash_calls(const std::string& trace, const std::vector<std::string>& places) {
    static const std::set<std::string> on_fd{"write", "pwrite64", "writev", "ftruncate", "fchmod", "fsync",
                                             "fdatasync", "sync_file_range"};
    static const std::set<std::string> on_path{"truncate", "chmod", "fchmodat", "rename", "renameat", "renameat2",
                                               "unlink", "unlinkat", "mkdir", "mkdirat", "creat"};
    std::vector<FlashCall> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const size_t name_at = line.find_first_not_of("0123456789 ");
        const size_t paren = line.find('(', name_at);
        if (name_at == std::string::npos || paren == std::string::npos) continue;
        const std::string call = line.substr(name_at, paren - name_at);
        if (call == "sync" || call == "syncfs") {
            out.push_back({call, ""});
            continue;
        }
        const bool opens_for_change = (call == "openat" || call == "open") &&
                                      (line.find("O_CREAT") != std::string::npos || line.find("O_TRUNC") != std::string::npos);
        if (!on_fd.count(call) && !on_path.count(call) && !opens_for_change) continue;
        // The file an fd call acts on (-y shows it after the fd), or the path
        // a path call names first.
        const bool fd_call = on_fd.count(call) > 0;
        const size_t from = line.find(fd_call ? '<' : '"', paren);
        if (from == std::string::npos) continue;
        const size_t end = line.find(fd_call ? '>' : '"', from + 1);
        const std::string path = line.substr(from + 1, end - from - 1);
        for (const std::string& place : places)
            if (path.rfind(place, 0) == 0) out.push_back({call, path});
    }
    return out;
}
std::string listed(const std::vector<FlashCall>& calls) {
    std::string s;
    for (const auto& c : calls) s += c.call + " " + c.path + "\n";
    return s;
}

// Flash wears with every write. Polling sends frames several times a second
// and syncs nothing; a writer run that brings nothing new leaves every file of
// the home directory and the settings as it was; a run that brings records
// appends them and flushes once.
TEST_F(ArchiveWriter, PollingSyncsNothingAndOnlyARunWithNewRecordsWritesToFlash) {
    const std::string trace = root_.path("board.trace");
    board_wrapper_ = {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e",
                      "trace=sync,syncfs,fsync,fdatasync,sync_file_range,open,openat,creat,truncate,ftruncate,chmod,"
                      "fchmod,fchmodat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,write,pwrite64,writev"};
    start(archive_su({"--records", "3", "--ring-start", "0"}));
    ASSERT_TRUE(zt::eventually([&] { return id_values(3) == std::vector<unsigned>{3}; }, 40000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return arch("fast_arch") == su_->fast_text(); }));
    const std::vector<std::string> flash{root_.app(), root_.path("etc/")};

    // Two whole writer runs with nothing new, after the one that acknowledged.
    const int runs = writer_runs(*su_);
    const size_t quiet_from = zt::read_file(trace).size();
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) >= runs + 3; }, 40000)) << diag();
    const size_t quiet_to = zt::read_file(trace).size();
    const auto quiet = flash_calls(zt::read_file(trace).substr(quiet_from, quiet_to - quiet_from), flash);
    EXPECT_TRUE(quiet.empty()) << listed(quiet);

    ASSERT_TRUE(su_->command("record 2"));
    ASSERT_TRUE(zt::eventually([&] { return id_values(3) == std::vector<unsigned>{3, 2}; }, 40000)) << diag();
    EXPECT_EQ(arch("zrn_arch"), su_->records_text(0, 5));
    const auto fetched = flash_calls(zt::read_file(trace).substr(quiet_to), flash);
    const std::string zrn_arch = root_.app() + "ARCHIVES/zrn_arch";
    const auto on = [&](const std::string& call, const std::string& path) {
        return std::count_if(fetched.begin(), fetched.end(), [&](const FlashCall& c) { return c.call == call && c.path == path; });
    };
    EXPECT_EQ(on("fsync", zrn_arch), 1) << listed(fetched);
    EXPECT_EQ(on("write", zrn_arch), 1) << listed(fetched);

    const auto all = flash_calls(zt::read_file(trace), {"/"});
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const FlashCall& c) { return c.path.empty(); }), 0)
        << "no sync of the whole system, from the start on";
}

TEST_F(ArchiveWriter, AFullArchiveRotatesAndTheOldGenerationStaysCounted) {
    const std::string full = zf::seed_records(49230, kR);
    ASSERT_EQ(full.size(), 5119920u);
    seed("zrn_arch", full);
    start(archive_su({"--records", "3", "--ring-start", "0"}));
    ASSERT_TRUE(zt::eventually([&] { return zt::exists(root_.app() + "ARCHIVES/old_zrn_arch"); }, 30000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return arch("old_zrn_arch").size() == 5120232u; }));
    EXPECT_TRUE(arch("old_zrn_arch") == full + su_->records_text(0, 3)) << "the full generation, unchanged";
    EXPECT_TRUE(zt::exists(root_.app() + "ARCHIVES/zrn_arch"));
    EXPECT_EQ(arch("zrn_arch"), "");

    ASSERT_TRUE(su_->command("record 2"));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch").size() == 2u * kRecordChars; }, 25000)) << diag();
    EXPECT_EQ(arch("zrn_arch"), su_->records_text(3, 5));
    EXPECT_EQ(arch("old_zrn_arch").size(), 5120232u) << "no second rotation";
    EXPECT_EQ(describe(2), (Description{4, 49235, kRecordChars}));
}

TEST_F(ArchiveWriter, PollerKilledWhileFetchingLeavesWholeRecordsAndLosesNoneItHadWritten) {
    start(archive_su({"--capacity", "300", "--ring-start", "280", "--fast-len", "0"}));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 40); }, 30000)) << diag();

    std::vector<std::string> before_kill;
    std::vector<pid_t> killed;
    int mid_fetch = 0;
    for (int round = 0; round < 3; ++round) {
        const size_t asked = su_->requests().size();
        ASSERT_TRUE(su_->command("record 30"));
        // The moment a record is asked for, the fetch is under way.
        const auto fetching = [&] {
            const auto all = su_->requests();
            for (size_t i = asked; i < all.size(); ++i)
                if (all[i].bytes.size() == 12 && all[i].bytes[1] == 0x14 && all[i].bytes[8] == 0 && all[i].bytes[9] == kR)
                    return true;
            return false;
        };
        ASSERT_TRUE(zt::eventually(fetching, 25000)) << diag();
        const pid_t p = poller();
        ASSERT_GT(p, 0);
        before_kill.push_back(arch("zrn_arch"));
        ASSERT_EQ(kill(p, SIGKILL), 0);
        killed.push_back(p);
        // Killed between its first record request and its acknowledgement?
        const auto all = su_->requests();
        size_t last_record = 0, last_ack = 0;
        for (size_t i = asked; i < all.size(); ++i) {
            const auto& b = all[i].bytes;
            if (b.size() == 12 && b[1] == 0x14 && b[8] == 0 && b[9] == kR) last_record = i;
            if (b.size() == 8 && b[1] == 0x16 && b[2] == 0 && b[3] == 3) last_ack = i;
        }
        mid_fetch += last_ack < last_record;
        ASSERT_TRUE(zt::eventually([&] {
            const pid_t q = poller();
            return q > 0 && std::find(killed.begin(), killed.end(), q) == killed.end();
        }, 20000)) << diag();
    }
    EXPECT_GE(mid_fetch, 1) << "no kill fell inside a fetch";

    // The last poller fetches the newest records.
    ASSERT_TRUE(su_->command("record 3"));
    const size_t made = su_->records().size();
    ASSERT_TRUE(zt::eventually([&] {
        const std::string a = arch("zrn_arch");
        const std::string tail = su_->records_text(made - 3, made);
        return a.size() >= tail.size() && a.compare(a.size() - tail.size(), tail.size(), tail) == 0;
    }, 30000)) << diag();

    const std::string now = arch("zrn_arch");
    ASSERT_EQ(now.size() % kRecordChars, 0u) << "whole records only";
    for (size_t k = 0; k < before_kill.size(); ++k)
        EXPECT_EQ(now.compare(0, before_kill[k].size(), before_kill[k]), 0) << "what was there before kill " << k;
    const auto su_records = su_->records();
    const std::set<std::string> known(su_records.begin(), su_records.end());
    for (size_t at = 0; at < now.size(); at += kRecordChars)
        EXPECT_TRUE(known.count(now.substr(at, kRecordChars))) << "record " << at / kRecordChars << " is none of the SU's";
}

// ------------------------------------------------ another record length

// An SU replaced by one with half the record length: what the board kept for
// the first is neither served nor exported as records of the second, however
// its size divides, and goes at the next fetch as a misfit does.
TEST_F(ArchiveWriter, RecordsOfAReplacedSuAreNeitherServedNorExportedAsTheNewOnes) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    start(plain_su({"--record-len", "52", "--records", "5"}));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 5); }, 30000)) << diag();
    EXPECT_EQ(arch("record_len"), "52\n");

    const int runs_before = writer_runs(*su_);
    ASSERT_TRUE(su_->command("replace 26"));
    // 1040 bytes would pass for ten records of 26 registers.
    ASSERT_TRUE(zt::eventually([&] { return describe(2) == Description{4, 0, 104}; }, 30000)) << diag();
    EXPECT_TRUE(read_refused(2, 0, 1));
    EXPECT_EQ(search({24, 3, 5, 14, 7, 0}), (Found{0, 0}));

    // The settings block an export carries is the new SU's once the writer has run for it.
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) > runs_before; }, 30000)) << diag();
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_succeeded()) << joined(id_values(2)) << diag();
    EXPECT_TRUE(rising_progress(id_values(2), {100, 102})) << joined(id_values(2));
    const std::string no_measurements = header_line() + settings_text(kN) + ".:" + ".";
    EXPECT_EQ(export_text(no_measurements), no_measurements) << "no measurements\n" << stick_listing() << diag();

    ASSERT_TRUE(su_->command("record 2"));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 2); }, 40000)) << diag();
    EXPECT_NE(out().find("File 'zrn_arch' - size error: file_size 1040\n"), std::string::npos) << diag();
    EXPECT_EQ(arch("record_len"), "26\n");
    EXPECT_TRUE(zt::eventually([&] { return describe(2) == Description{4, 2, 104}; }, 10000));
}

// An archive kept from before lengths were noted, written with another
// record length, met by an SU with nothing new to offer: the writer does not
// fetch, yet nothing of that archive is served or exported as this SU's, and
// the next fetch deletes it as a misfit.
TEST_F(ArchiveWriter, UnnotedArchiveOfAnotherLengthIsNeitherServedNorExportedBeforeTheNextFetch) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    const std::string foreign = zf::seed_records(30, 52);  // 6240 characters: sixty records of 26 to the eye
    seed("zrn_arch", foreign);
    start(plain_su({"--records", "0"}));
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) >= 1 && describe(1) == Description{4, kN - 20, 4}; }, 40000))
        << diag();
    EXPECT_EQ(describe(2), (Description{4, 0, kRecordChars}));
    EXPECT_TRUE(read_refused(2, 0, 1));
    ASSERT_EQ(arch("zrn_arch"), foreign) << "no fetch, no judgement by the size rule";

    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(export_succeeded()) << joined(id_values(2)) << diag();
    const std::string no_measurements = header_line() + settings_text(kN) + ".:" + ".";
    EXPECT_EQ(export_text(no_measurements), no_measurements) << "no measurements\n" << stick_listing() << diag();

    ASSERT_TRUE(su_->command("record 2"));
    ASSERT_TRUE(zt::eventually([&] { return arch("zrn_arch") == su_->records_text(0, 2); }, 40000)) << diag();
    EXPECT_NE(out().find("File 'zrn_arch' - size error: file_size 6240\n"), std::string::npos) << diag();
    EXPECT_EQ(arch("record_len"), "26\n");
}

// Records longer than one reply carries (its byte count wraps): what comes is
// a piece of a record, never stored or acknowledged as one, and said once.
TEST_F(ArchiveWriter, RecordsLongerThanAReplyCarriesAreNeitherStoredNorAcknowledged) {
    start(plain_su({"--record-len", "129"}));
    ASSERT_TRUE(wait_out("Records of 129 registers arrive cut short", 40000)) << diag();
    const int runs = writer_runs(*su_);
    ASSERT_TRUE(zt::eventually([&] { return writer_runs(*su_) >= runs + 2; }, 40000)) << diag();
    const auto acks = id_values(3);
    ASSERT_FALSE(acks.empty());
    EXPECT_TRUE(std::all_of(acks.begin(), acks.end(), [](unsigned v) { return v == 0; })) << joined(acks);
    EXPECT_EQ(arch("zrn_arch"), "");
    EXPECT_EQ(count_of(out(), "Records of 129 registers arrive cut short"), 1);
}

// ------------------------------------------------ planted at the archive's names

// The archive directory made before the board starts, for something to be
// planted in it.
class ArchivePlanted : public ArchiveWriter {
protected:
    void SetUp() override {
        ArchiveWriter::SetUp();
        fs::create_directories(archive_dir());
    }

    // Record fetches of the thirteen-register SU's length that the SU answered.
    int records_fetched() const {
        int n = 0;
        for (const auto& r : requests(0x14))
            if (r.bytes.size() >= 10 && r.bytes[8] == 0 && r.bytes[9] == kOddRecordLen && r.answered()) ++n;
        return n;
    }
};

// ------------------------------------------------ zrn_arch taken

enum class Planted { Fifo, EmptyDirectory, FullDirectory };
struct Blocked {
    const char* name;
    Planted what;
};
void PrintTo(const Blocked& c, std::ostream* os) { *os << c.name; }

class ArchiveBlocked : public ArchivePlanted, public ::testing::WithParamInterface<Blocked> {};

// Something not a file at zrn_arch: a FIFO or an empty directory the board
// clears away itself; a directory with content it leaves, and the records
// fetched meanwhile cannot be stored. Acknowledged all the same, the SU would
// forget them and they would be gone for good: every record the SU made must
// reach the archive once the name is free.
TEST_P(ArchiveBlocked, RecordsFetchedWhileTheArchiveCannotBeWrittenAreNotLost) {
    const std::string path = archive("zrn_arch");
    if (GetParam().what == Planted::Fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
        fs::create_directory(path);
        if (GetParam().what == Planted::FullDirectory) zt::write_file(path + "/someone's", "kept");
    }
    start(thirteen_register_su({"--records", "4"}));
    ASSERT_TRUE(zt::eventually([&] { return records_fetched() >= 4; }, 40000)) << "the board fetched the records\n" << diag();
    if (GetParam().what == Planted::FullDirectory) {
        // The board cannot have put its file there: the name stays taken
        // until the directory goes. Taken away by rmdir, which can never
        // remove the file the board may make there the moment it is empty.
        EXPECT_FALSE(regular(path));
        ASSERT_EQ(unlink((path + "/someone's").c_str()), 0);
        rmdir(path.c_str());
    }
    EXPECT_TRUE(zt::eventually([&] { return holds(0, 4); }, 45000))
        << "records 0..3 in the archive; it holds: " << held() << "\n" << diag();
}

INSTANTIATE_TEST_SUITE_P(ArchiveWriter, ArchiveBlocked,
                         ::testing::Values(Blocked{"Fifo", Planted::Fifo}, Blocked{"EmptyDirectory", Planted::EmptyDirectory},
                                           Blocked{"FullDirectory", Planted::FullDirectory}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ------------------------------------------------ old_zrn_arch taken

struct Older {
    const char* name;
    bool link;  // a symlink to a foreign file of 10 bytes; else a directory
};
void PrintTo(const Older& c, std::ostream* os) { *os << c.name; }

class ArchiveOlderPlanted : public ArchivePlanted, public ::testing::WithParamInterface<Older> {};

// Something planted at the older generation's name is not the board's file:
// it must not make the board throw away the records it already holds.
TEST_P(ArchiveOlderPlanted, DoesNotCostTheRecordsAlreadyHeld) {
    start(thirteen_register_su({"--records", "3"}));
    ASSERT_TRUE(zt::eventually([&] { return holds(0, 3); }, 40000)) << "the first records stored\n" << diag();
    const std::string path = archive("old_zrn_arch");
    if (GetParam().link) {
        zt::write_file(root_.path("foreign"), "0123456789");
        fs::create_symlink(root_.path("foreign"), path);
    } else {
        fs::create_directory(path);
    }
    ASSERT_TRUE(su_->command("record 2"));
    EXPECT_TRUE(zt::eventually([&] { return holds(0, 5); }, 45000))
        << "records 0..4 in the archive; it holds: " << held() << "\n" << diag();
}

INSTANTIATE_TEST_SUITE_P(ArchiveWriter, ArchiveOlderPlanted,
                         ::testing::Values(Older{"Directory", false}, Older{"LinkToAForeignFile", true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ------------------------------------------------ what the SU counts as new

// A backlog of more records than one run takes, across the end of the SU's
// ring (the board was down for a while, or its flash was full): every one of
// them reaches the archive, in order and once, and the SU forgets only what
// the board has read.
TEST_F(ArchiveWriter, ABacklogLargerThanARunIsCopiedWholeInOrderOnce) {
    start(plain_su({"--capacity", "300", "--records", "250", "--ring-start", "200"}));
    ASSERT_TRUE(zt::eventually([&] { return su_->ring() == std::pair<long, long>{250, 0}; }, 90000))
        << "made and new: " << su_->ring().first << " " << su_->ring().second << "\n" << diag();
    const std::string a = arch("zrn_arch");
    EXPECT_TRUE(a == su_->records_text(0, 250)) << a.size() / kRecordChars << " records held, the first of them "
                                                 << a.substr(0, kRecordChars) << "\n" << diag();
    const auto acks = id_values(3);
    unsigned taken = 0;
    for (unsigned v : acks) {
        EXPECT_LE(v, 100u) << joined(acks);
        taken += v;
    }
    EXPECT_EQ(taken, 250u) << "each record acknowledged once: " << joined(acks);
}

// An SU that claims more new records than it holds (twenty, all taken
// already, 65535 reported): what its ring does not hold is no record, and
// what the board holds already is not stored again.
TEST_F(ArchiveWriter, AnSuClaimingMoreNewRecordsThanItHoldsAddsNothing) {
    start(plain_su({"--capacity", "1000", "--records", "20"}));
    ASSERT_TRUE(zt::eventually([&] { return su_->ring() == std::pair<long, long>{20, 0}; }, 40000)) << diag();
    ASSERT_EQ(arch("zrn_arch"), su_->records_text(0, 20));
    const size_t acks = id_values(3).size();
    ASSERT_TRUE(su_->command("newcount 65535"));
    ASSERT_TRUE(zt::eventually([&] { return id_values(3).size() >= acks + 2; }, 40000)) << "two runs met the count\n" << diag();
    const std::string a = arch("zrn_arch");
    EXPECT_TRUE(a == su_->records_text(0, 20)) << a.size() / kRecordChars << " records held; no zero record, no duplicate\n"
                                                << diag();
    EXPECT_EQ(describe(2), (Description{4, 20, kRecordChars}));
    EXPECT_EQ(count_of(out(), "SU reports 65535 new records but holds 20: at most 20 are new\n"), 1) << diag();
}

// ------------------------------------------------ absurd SU

// An SU of type 3 that reports a fast archive of three million registers: at a
// hundred registers a request the fetch would hold the poller for about an
// hour, and no poll would be answered all that time.
TEST_F(ArchiveWriter, FastArchiveOfAbsurdLengthDoesNotStopPolling) {
    start(thirteen_register_su({"--type", "3", "--records", "2", "--fast-len", "3000000"}));
    const auto fast_reads = [&] {
        int n = 0;
        for (const auto& r : requests(0x14))
            if (r.bytes.size() >= 10 && r.bytes[4] == 3 && r.bytes[8] == 0 && r.bytes[9] == 100) ++n;
        return n;
    };
    ASSERT_TRUE(zt::eventually([&] { return fast_reads() > 0; }, 40000)) << "the fast archive fetch began\n" << diag();
    const int polls = answered_polls();
    EXPECT_TRUE(zt::eventually([&] { return answered_polls() > polls; }, 60000))
        << "polling went on; fast archive reads so far: " << fast_reads() << "\n" << diag();
}

}  // namespace
