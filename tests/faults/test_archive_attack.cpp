// The archive against a hostile neighbour and an SU with absurd answers, run
// on the real binaries: things planted where the board keeps its archive
// files, a FIFO where the export file goes on a stick, and an SU reporting a
// fast archive longer than any. Records the SU was told it may forget must be
// on flash, records the board already held must stay, the archive process
// must serve the next stick, and the poller must go on polling.
#include <sys/stat.h>

#include "pad.h"
#include "usb_stick.h"

namespace {

using namespace zf;

// 13 registers: 52 characters a record, no divisor of a directory's size.
constexpr int kRecordLen = 13;

std::vector<std::string> archive_su(const std::vector<std::string>& more) {
    std::vector<std::string> args{"--record-len", std::to_string(kRecordLen), "--capacity", "50"};
    args.insert(args.end(), more.begin(), more.end());
    return online_su(args);
}

bool regular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class ArchiveAttack : public Pad {
protected:
    void SetUp() override {
        Pad::SetUp();
        fs::create_directories(archive_dir());
    }
    std::string archive_dir() const { return root_.app() + "ARCHIVES/"; }
    std::string archive(const char* name) const { return archive_dir() + name; }

    // What the board holds as measurement records: both generations, the
    // older first, as far as they are its own regular files.
    std::string held() const {
        std::string text;
        for (const char* name : {"old_zrn_arch", "zrn_arch"})
            if (regular(archive(name))) text += zt::read_file(archive(name));
        return text;
    }
    bool holds(size_t from, size_t to) const {
        const std::string want = su_->records_text(from, to);
        return !want.empty() && held().find(want) != std::string::npos;
    }

    // Record fetches of the SU's length that the SU answered.
    int records_fetched() const {
        int n = 0;
        for (const auto& r : requests(0x14))
            if (r.bytes.size() >= 10 && r.bytes[8] == 0 && r.bytes[9] == kRecordLen && r.answered()) ++n;
        return n;
    }
};

// ------------------------------------------------------------ zrn_arch taken

enum class Planted { Fifo, EmptyDirectory, FullDirectory };
struct Blocked {
    const char* name;
    Planted what;
};
void PrintTo(const Blocked& c, std::ostream* os) { *os << c.name; }

class ArchiveBlocked : public ArchiveAttack, public ::testing::WithParamInterface<Blocked> {};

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
    start(archive_su({"--records", "4"}));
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

INSTANTIATE_TEST_SUITE_P(Archive, ArchiveBlocked,
                         ::testing::Values(Blocked{"Fifo", Planted::Fifo}, Blocked{"EmptyDirectory", Planted::EmptyDirectory},
                                           Blocked{"FullDirectory", Planted::FullDirectory}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ------------------------------------------------------------ old_zrn_arch taken

struct Older {
    const char* name;
    bool link;  // a symlink to a foreign file of 10 bytes; else a directory
};
void PrintTo(const Older& c, std::ostream* os) { *os << c.name; }

class ArchiveOlderPlanted : public ArchiveAttack, public ::testing::WithParamInterface<Older> {};

// Something planted at the older generation's name is not the board's file:
// it must not make the board throw away the records it already holds.
TEST_P(ArchiveOlderPlanted, DoesNotCostTheRecordsAlreadyHeld) {
    start(archive_su({"--records", "3"}));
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

INSTANTIATE_TEST_SUITE_P(Archive, ArchiveOlderPlanted,
                         ::testing::Values(Older{"Directory", false}, Older{"LinkToAForeignFile", true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ------------------------------------------------------------ the stick

// The SU's clock held still, so that the export file's name is known: type 2,
// 21 March 2024, 10:30, well pad 31, well 5.
std::vector<std::string> clock_held_su() {
    return archive_su({"--records", "3", "--reg", "5=24", "--reg", "6=0x0315", "--reg", "7=10", "--reg", "8=0x1E00",
                       "--well-pad", "31", "--well", "5"});
}
constexpr const char* kExportDir = "VEL/KYCT_31/CKB_5";
constexpr const char* kExportName = "CY_VEL06M_21-03-2024_10-30.arh";

// Regular export files in the export directory of a stick's content.
int exports_on(const std::string& content) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(content + "/" + kExportDir, ec))
        if (e.path().extension() == ".arh" && regular(e.path().string())) ++n;
    return n;
}

// A FIFO the stick carries under the export file's name has no reader: an
// open that waits for one holds the archive process for good, and no stick
// is ever served again.
TEST_F(ArchiveAttack, FifoAtTheExportFileNameDoesNotEndExportsToLaterSticks) {
    zt::UsbSticks sticks(root_);
    ASSERT_TRUE(sticks.ok());
    ASSERT_TRUE(sticks.plug("sdb"));
    const std::string planted_dir = sticks.content("sdb") + "/" + kExportDir;
    fs::create_directories(planted_dir);
    const std::string fifo = planted_dir + "/" + kExportName;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(sticks.pull("sdb"));

    start(clock_held_su());
    ASSERT_TRUE(wait_out("Archive daemon started", 40000)) << diag();
    ASSERT_TRUE(zt::eventually([&] { return holds(0, 3); }, 40000)) << "records stored before the stick\n" << diag();
    ASSERT_TRUE(sticks.plug("sdb"));
    ASSERT_TRUE(zt::eventually([&] { return su_->archive_status() > 0; }, 40000))
        << "an export began on the first stick\n" << diag();
    ASSERT_TRUE(sticks.pull("sdb"));
    ASSERT_TRUE(sticks.plug("sdc"));
    EXPECT_TRUE(zt::eventually([&] { return exports_on(sticks.content("sdc")) == 1; }, 150000))
        << "the second stick got its export file\n" << diag();
}

// ------------------------------------------------------------ absurd SU

// An SU of type 3 that reports a fast archive of three million registers: at a
// hundred registers a request the fetch would hold the poller for about an
// hour, and no poll would be answered all that time.
TEST_F(ArchiveAttack, FastArchiveOfAbsurdLengthDoesNotStopPolling) {
    start(archive_su({"--type", "3", "--records", "2", "--fast-len", "3000000"}));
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
