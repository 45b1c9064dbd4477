// The archive process taken step by step in the test's own process: sticks
// coming and going under $ROOT/dev, their mounting through stand-ins, the
// request for the settings block and the export file on the stick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive_rig.h"
#include "base/archive_files.h"
#include "base/process_env.h"
#include "base/register_map.h"
#include "common/platform.h"
#include "jobs/archive/archive_daemon.h"
#include "jobs/archive/export_file.h"
#include "jobs/archive/usb_sticks.h"
#include "jobs/poller/poller_process.h"
#include "text.h"
#include "unit_root.h"

namespace {

namespace fs = std::filesystem;
using zt::Answer;
using zt::Bytes;
constexpr time_t kStart = 1710505800;

class ArchiveProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = zt::archive_root();
        ASSERT_EQ(pipe2(answers_, O_NONBLOCK), 0);
        ASSERT_EQ(pipe(commands_), 0);
        fresh_archive();
        clock_ = std::make_unique<zt::StampClock>(kStart, answers_[0]);
    }
    void TearDown() override {
        clock_.reset();
        for (int* p : {answers_, commands_}) {
            close(p[0]);
            close(p[1]);
            p[0] = p[1] = -1;
        }
        home.clear();
        root_.reset();
        zt::unit_root();
    }

    // The archive process as at its start, on the test's two pipes.
    void fresh_archive() {
        arch_ = ::ArchiveProcess{};
        arch_.commands_fd = commands_[0];
        arch_.answers_fd = answers_[1];
    }
    // A new archive process's start: the table as at its start, sticks
    // already present taken as known. The stick's writes stay as the test set them.
    void start_archive() {
        const ExportIo io = arch_.io;
        fresh_archive();
        arch_.io = io;
        archive_daemon_init(arch_);
    }
    void plug(const std::string& name) { zt::write_file(root_->path("dev/" + name), ""); }
    void pull(const std::string& name) { unlink(root_->path("dev/" + name).c_str()); }
    std::string stick(const std::string& name) const { return root_->path("usb/" + name); }
    // Entries of the board's own mount point, a directory whenever nothing is mounted.
    size_t board_dir_entries() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_->path("mnt/tmp"))) ++n;
        return n;
    }

    // What the poller sends to confirm a request: the command, then the block.
    void confirm(const Bytes& block, int announced = -1) {
        const int size = announced < 0 ? static_cast<int>(block.size()) : announced;
        const uint8_t cmd[3] = {COPY_FILES_CONFIR, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF)};
        ASSERT_EQ(write(commands_[1], cmd, 3), 3);
        ASSERT_EQ(write(commands_[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    void deny(int times) {
        const uint8_t cmd[3] = {COPY_FILES_DENIED, 0, 0};
        for (int k = 0; k < times; ++k) ASSERT_EQ(write(commands_[1], cmd, 3), 3);
    }
    static std::vector<uint8_t> codes(const std::vector<Answer>& a) {
        std::vector<uint8_t> c;
        for (const Answer& x : a) c.push_back(x.code);
        return c;
    }

    std::unique_ptr<zt::SimRoot> root_;
    std::unique_ptr<zt::StampClock> clock_;
    int answers_[2] = {-1, -1};   // archive process to poller
    int commands_[2] = {-1, -1};  // poller to archive process
    ::ArchiveProcess arch_;
};

struct ExportCase {
    const char* name;
    zt::BlockSpec block;
    size_t old_size, cur_size, fast_size;
    size_t file_size;  // worked out by hand from the file's sections
    const char* tail;  // how the file ends
};

TEST_F(ArchiveProcess, ExportFileHoldsSettingsMeasurementsAndFastArchiveWithTheirMarkers) {
    const ExportCase cases[] = {
        // 1275 settings characters, 208 of measurements, "..".
        {"type 1, no old generation", {1, 300, 26}, 0, 208, 0, 1485, ".."},
        // E = 5,120,024: 49,231 records of 104 characters.
        {"old generation, R 26", {1, 300, 26}, 5120024 + 104 * 7, 208, 0, 1275 + 5120024 + 2, ".."},
        {"type 3 with fast archive", {3, 10, 26}, 0, 312, 2400, 115 + 312 + 2 + 2400 + 2, ".."},
        // Without zrn_arch no marker follows the measurements: the closing "." alone.
        {"empty zrn_arch, old generation", {1, 300, 26}, 5120024, 0, 0, 1275 + 5120024 + 1, "."},
        {"type 2 with fast_arch, which it does not export", {2, 5, 3}, 0, 24, 1020, 95 + 24 + 2, ".."},
    };
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_archive();
        pull("sda");
        fs::remove_all(root_->path("usb"));
        const std::string old_text = zt::register_text(c.old_size, 1), cur_text = zt::register_text(c.cur_size, 2),
                          fast_text = zt::register_text(c.fast_size, 3);
        const std::pair<const char*, const std::string*> files[] = {
            {"old_zrn_arch", &old_text}, {"zrn_arch", &cur_text}, {"fast_arch", &fast_text}};
        for (const auto& [name, text] : files) {
            if (text->empty())
                unlink(archive_path(name).c_str());
            else
                zt::write_file(archive_path(name), *text);
        }
        zt::write_file(archive_path("record_len"), std::to_string(c.block.record_len) + "\n");
        start_archive();
        plug("sda");
        const Bytes block = zt::settings_block(c.block);
        confirm(block);
        const size_t answers_before = zt::StampClock::answers().size();
        const size_t syncs_before = root_->calls("sync").size();
        archive_daemon_step(arch_);

        const std::string dir = stick("sda") + "/VEL/KYCT_31/CKB_556/";
        const std::string file = dir + export_file_name(c.block.type, 24, 0x0305, 14, 0x0709);
        const std::string got = zt::read_file(file);
        ASSERT_EQ(got.size(), c.file_size);
        // The same bytes from the rule: settings from byte 42, the newest E
        // characters of both generations, the markers and the fast archive.
        const uint64_t e = export_measurement_len(c.old_size, c.cur_size, c.block.record_len);
        std::string want(block.begin() + 42, block.end());
        if (c.old_size > 0) want += old_text.substr(c.old_size - (e - c.cur_size));
        want += cur_text;
        const bool fast = c.block.type >= 3 && c.fast_size > 0;
        if (!cur_text.empty()) want += fast ? ".:" : ".";
        if (fast) want += fast_text + ".";
        want += ".";
        EXPECT_TRUE(got == want) << "first difference at " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
        EXPECT_EQ(got.substr(got.size() - strlen(c.tail)), c.tail);
        EXPECT_EQ(e, c.old_size > 0 ? 5120024u : c.cur_size);

        // Request, progress up to 100 with at least 50 ms after each, the end.
        const std::vector<Answer> all = zt::StampClock::answers();
        const std::vector<Answer> a(all.begin() + static_cast<long>(answers_before), all.end());
        ASSERT_GE(a.size(), 3u);
        EXPECT_EQ(a.front().code, COPY_FILES_REQ);
        EXPECT_EQ(a.back().code, COPY_FILES_END);
        int last = 0;
        for (size_t k = 1; k + 1 < a.size(); ++k) {
            EXPECT_EQ(a[k].code, COPY_FILES_PROCESS);
            EXPECT_GT(a[k].d1, last) << "answer " << k;
            EXPECT_LE(a[k].d1, 100);
            last = a[k].d1;
            EXPECT_GE(a[k + 1].at_us - a[k].at_us, 50000) << "answer " << k;
        }
        EXPECT_EQ(last, 100);
        EXPECT_EQ(root_->calls("sync").size() - syncs_before, cur_text.empty() ? 1u : 2u);
        // Released at once: unmounted, its entry free, still counted as served.
        EXPECT_TRUE(zt::sticks_mounted(*root_).empty());
        EXPECT_EQ(board_dir_entries(), 0u) << "the board's own directory again";
        EXPECT_EQ(arch_.archs_already_save, 1);
        pull("sda");
        archive_daemon_step(arch_);
    }
}

TEST_F(ArchiveProcess, ExportFileIsNamedBySuTypeAndTheSuClock) {
    const struct {
        uint16_t type;
        const char* name;
    } cases[] = {
        {0, "CY_VEL_05-03-2024_14-07.arh"},    {1, "CY_VEL01M_05-03-2024_14-07.arh"},
        {2, "CY_VEL06M_05-03-2024_14-07.arh"}, {3, "CY_VEL02M_05-03-2024_14-07.arh"},
        {4, "CY_VEL03M_05-03-2024_14-07.arh"}, {9, "CY_VEL_05-03-2024_14-07.arh"},
    };
    for (const auto& c : cases) EXPECT_EQ(export_file_name(c.type, 24, 0x0305, 14, 0x0709), c.name) << c.type;
    EXPECT_EQ(export_file_name(3, 5, 0x0C1F, 9, 0x3B00), "CY_VEL02M_31-12-2005_09-59.arh");
}

TEST_F(ArchiveProcess, StickPresentAtStartIsServedOnlyAfterItIsPluggedInAgain) {
    plug("sda");
    start_archive();
    archive_daemon_step(arch_);
    EXPECT_TRUE(root_->calls("mount").empty());
    EXPECT_TRUE(zt::StampClock::answers().empty());

    pull("sda");
    archive_daemon_step(arch_);
    EXPECT_EQ(arch_.usb_dev[0].state, USB_FREE);
    plug("sda");
    archive_daemon_step(arch_);
    ASSERT_EQ(root_->calls("mount").size(), 1u);
    EXPECT_EQ(root_->calls("mount")[0], "-t auto " + root_->path("dev/sda") + " " + root_->path("mnt/tmp"));
    EXPECT_EQ(codes(zt::StampClock::answers()), (std::vector<uint8_t>{COPY_FILES_REQ}));
}

TEST_F(ArchiveProcess, SecondStickWhileOneIsMountedIsKnownAndNotServed) {
    start_archive();
    plug("sda");
    archive_daemon_step(arch_);
    ASSERT_EQ(arch_.usb_port_busy, 1);
    plug("sdb");
    archive_daemon_step(arch_);
    EXPECT_EQ(root_->calls("mount").size(), 1u);
    const auto sdb = std::find_if(arch_.usb_dev.begin(), arch_.usb_dev.end(), [](const UsbDev& e) { return std::string(e.name.data()) == "sdb"; });
    ASSERT_NE(sdb, arch_.usb_dev.end());
    EXPECT_EQ(sdb->state, USB_KNOWN);
    EXPECT_EQ(codes(zt::StampClock::answers()), (std::vector<uint8_t>{COPY_FILES_REQ}));
    EXPECT_EQ(arch_.usb_dev_numb, 2);
}

TEST_F(ArchiveProcess, MountFailingElevenTimesLeavesTheStickKnown) {
    zt::add_stick_standins(*root_, 32);
    const std::string log = root_->path("log");
    LogFd = fopen(log.c_str(), "w");
    ASSERT_NE(LogFd, nullptr);
    start_archive();
    plug("sdc");
    testing::internal::CaptureStdout();
    archive_daemon_step(arch_);
    const std::string out = testing::internal::GetCapturedStdout();
    fclose(LogFd);
    LogFd = nullptr;

    const std::string mount = "mount -t auto " + root_->path("dev/sdc") + " " + root_->path("mnt/tmp");
    const std::string umount = "umount " + root_->path("mnt/tmp");
    std::string want;
    for (int k = 0; k < 11; ++k) {
        want += "Command:  " + mount + "\nsdc mounting error.\n";
        if (k < 10) want += "Command:  " + umount + "\n";
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(root_->calls("mount").size(), 11u);
    EXPECT_EQ(root_->calls("umount").size(), 10u);
    // The log carries each command with the 24-character local time.
    const std::string logged = zt::read_file(log);
    const std::string stamp = std::string(time_text(zt::StampClock::peek())).substr(0, 11);
    EXPECT_NE(logged.find("Command:  " + mount + "  " + stamp), std::string::npos) << logged;
    EXPECT_NE(logged.find("sdc mounting error.\n"), std::string::npos);
    EXPECT_EQ(arch_.usb_dev[0].state, USB_KNOWN);
    EXPECT_EQ(arch_.usb_port_busy, 0);
    EXPECT_TRUE(zt::StampClock::answers().empty());
    archive_daemon_step(arch_);
    EXPECT_EQ(root_->calls("mount").size(), 11u) << "not tried again while it stays plugged in";
}

TEST_F(ArchiveProcess, RefusedOrIncompleteBlockFailsWithoutExport) {
    const Bytes block = zt::settings_block({});
    const struct {
        const char* name;
        int announced;
        size_t sent;
    } cases[] = {
        {"announced 5000", 5000, 0},
        {"announced whole, a third sent", static_cast<int>(block.size()), block.size() / 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_archive();
        start_archive();
        plug("sda");
        confirm(Bytes(block.begin(), block.begin() + static_cast<long>(c.sent)), c.announced);
        const size_t before = zt::StampClock::answers().size();
        archive_daemon_step(arch_);
        const std::vector<Answer> all = zt::StampClock::answers();
        ASSERT_EQ(all.size() - before, 2u);
        EXPECT_EQ(all[before].code, COPY_FILES_REQ);
        EXPECT_EQ(all[before + 1].code, COPY_FILES_PROCESS);
        EXPECT_EQ(all[before + 1].d1, EXPORT_FAILED);
        EXPECT_EQ(arch_.archs_already_save, 0);
        EXPECT_FALSE(zt::exists(stick("sda") + "/VEL"));
        EXPECT_EQ(arch_.usb_port_busy, 1) << "the stick stays mounted";
        archive_daemon_step(arch_);
        EXPECT_EQ(zt::StampClock::answers().size(), all.size()) << "not asked for again while plugged in";
        pull("sda");
        archive_daemon_step(arch_);
    }
}

// An archive the board could not copy whole is no export: the stick is
// released and the poller told of the failure and the end, with the reason
// on standard output and in the log.
TEST_F(ArchiveProcess, ArchiveNotCopiedWholeIsRefusedWithItsReason) {
    const std::string log = root_->path("refusal.log");
    LogFd = fopen(log.c_str(), "w");
    ASSERT_NE(LogFd, nullptr);
    zt::write_file(archive_path("zrn_arch"), zt::register_text(208, 2));
    const struct {
        const char* name;
        zt::BlockSpec block;
        const char* why;
    } cases[] = {
        {"1000 registers", {.n = 1000}, nullptr},
        {"1100 registers, 1000 carried", {.n = 1100, .text_regs = 1000},
         "Export refused. Settings of 1100 registers cannot be copied whole: the board carries at most 1000"},
        {"records of 300 registers", {.record_len = 300},
         "Export refused. Records of 300 registers cannot be copied: the archive takes at most 255"},
        {"a block shorter than N says", {.n = 300, .text_regs = 299},
         "Export refused. The settings block holds 1313 bytes where 300 registers make 1317"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_archive();
        fs::remove_all(root_->path("usb"));
        start_archive();
        plug("sda");
        confirm(zt::settings_block(c.block));
        const size_t before = zt::StampClock::answers().size();
        testing::internal::CaptureStdout();
        archive_daemon_step(arch_);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::vector<Answer> all = zt::StampClock::answers();
        const std::vector<Answer> a(all.begin() + static_cast<long>(before), all.end());
        ASSERT_GE(a.size(), 3u);
        EXPECT_EQ(a.front().code, COPY_FILES_REQ);
        EXPECT_EQ(a.back().code, COPY_FILES_END);
        const std::string exported = zt::read_file(stick("sda") + "/VEL/KYCT_31/CKB_556/" + export_file_name(1, 24, 0x0305, 14, 0x0709));
        if (c.why == nullptr) {
            EXPECT_EQ(a[a.size() - 2].d1, 100);
            EXPECT_EQ(exported.size(), 4u * 1000 + 75 + 208 + 2) << "every register and every record";
            EXPECT_EQ(out.find("refused"), std::string::npos) << out;
        } else {
            EXPECT_EQ(codes(a), (std::vector<uint8_t>{COPY_FILES_REQ, COPY_FILES_PROCESS, COPY_FILES_END}));
            EXPECT_EQ(a[1].d1, EXPORT_FAILED);
            EXPECT_FALSE(zt::exists(stick("sda") + "/VEL")) << "nothing written onto the stick";
            EXPECT_NE(out.find(std::string(c.why) + "\n"), std::string::npos) << out;
            fflush(LogFd);
            EXPECT_NE(zt::read_file(log).find(c.why), std::string::npos);
        }
        EXPECT_EQ(arch_.usb_port_busy, 0) << "the stick is released";
        pull("sda");
        archive_daemon_step(arch_);
    }
    fclose(LogFd);
    LogFd = nullptr;
}

// Records kept for an SU of another record length are none of this SU's: an
// export before the next fetch carries no measurements.
TEST_F(ArchiveProcess, ArchiveOfAnotherRecordLengthIsNotExported) {
    zt::write_file(archive_path("zrn_arch"), zt::register_text(416, 2));
    zt::write_file(archive_path("record_len"), "52\n");
    start_archive();
    plug("sda");
    const Bytes block = zt::settings_block({.n = 10});
    confirm(block);
    archive_daemon_step(arch_);
    const std::string got = zt::read_file(stick("sda") + "/VEL/KYCT_31/CKB_556/" + export_file_name(1, 24, 0x0305, 14, 0x0709));
    EXPECT_EQ(got, std::string(block.begin() + 42, block.end()) + ".");
    EXPECT_EQ(codes(zt::StampClock::answers()).back(), COPY_FILES_END);
}

TEST_F(ArchiveProcess, DenialMakesItAskAgainAfterASecond) {
    start_archive();
    plug("sda");
    deny(3);
    archive_daemon_step(arch_);
    const std::vector<Answer> a = zt::StampClock::answers();
    ASSERT_EQ(codes(a), (std::vector<uint8_t>(4, COPY_FILES_REQ)));
    for (size_t k = 0; k + 1 < a.size(); ++k) EXPECT_EQ(a[k + 1].at_us - a[k].at_us, 1000000) << k;
}

TEST_F(ArchiveProcess, SymlinkOnTheStickIsNeverFollowed) {
    const Bytes block = zt::settings_block({});
    const std::string name = export_file_name(1, 24, 0x0305, 14, 0x0709);
    const char* planted[] = {"VEL", "VEL/KYCT_31", "VEL/KYCT_31/CKB_556", ""};
    for (const char* at : planted) {
        const std::string where = std::string(at).empty() ? "VEL/KYCT_31/CKB_556/" + name : at;
        SCOPED_TRACE(where);
        fresh_archive();
        fs::remove_all(root_->path("usb"));
        fs::remove_all(root_->path("outside"));
        fs::create_directories(root_->path("outside"));
        zt::write_file(root_->path("outside/target"), "keep");
        zt::write_file(archive_path("zrn_arch"), zt::register_text(208, 2));
        const fs::path link = stick("sda") + "/" + where;
        fs::create_directories(link.parent_path());
        fs::create_symlink(std::string(at).empty() ? root_->path("outside/target") : root_->path("outside"), link);

        start_archive();
        plug("sda");
        confirm(block);
        const size_t before = zt::StampClock::answers().size();
        archive_daemon_step(arch_);
        const std::vector<Answer> all = zt::StampClock::answers();
        ASSERT_GE(all.size() - before, 3u);
        EXPECT_EQ(all[all.size() - 2].code, COPY_FILES_PROCESS);
        EXPECT_EQ(all[all.size() - 2].d1, EXPORT_FAILED);
        EXPECT_EQ(all.back().code, COPY_FILES_END);
        EXPECT_EQ(zt::read_file(root_->path("outside/target")), "keep");
        size_t outside = 0;
        for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(root_->path("outside"))) ++outside;
        EXPECT_EQ(outside, 1u) << "nothing made through the link";
        EXPECT_TRUE(fs::is_symlink(link));
        pull("sda");
        archive_daemon_step(arch_);
    }
}

// A stick swapped for another before the archive process looked again: the
// one served went away unseen, and the new one still gets its export.
TEST_F(ArchiveProcess, StickSwappedRightAfterAFailedExportIsServed) {
    zt::write_file(archive_path("zrn_arch"), zt::register_text(208, 2));
    start_archive();
    plug("sda");
    confirm(zt::settings_block({}));
    arch_.io = zt::FailingStick::arm(100);
    archive_daemon_step(arch_);
    ASSERT_EQ(zt::StampClock::answers().back().code, COPY_FILES_END);
    const size_t before = zt::StampClock::answers().size();
    pull("sda");
    plug("sdb");
    archive_daemon_step(arch_);
    ASSERT_GT(zt::StampClock::answers().size(), before) << "sdb was asked for";
    EXPECT_EQ(zt::StampClock::answers()[before].code, COPY_FILES_REQ);
    EXPECT_EQ(root_->calls("mount").back(), "-t auto " + root_->path("dev/sdb") + " " + root_->path("mnt/tmp"));
}

// A FIFO the stick carries under the export file's name has no reader: the
// export fails at once instead of waiting for one for good.
TEST_F(ArchiveProcess, FifoAtTheExportNameFailsTheExportWithoutWaiting) {
    zt::write_file(archive_path("zrn_arch"), zt::register_text(208, 2));
    const std::string dir = stick("sda") + "/VEL/KYCT_31/CKB_556";
    fs::create_directories(dir);
    const std::string fifo = dir + "/" + export_file_name(1, 24, 0x0305, 14, 0x0709);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    start_archive();
    plug("sda");
    confirm(zt::settings_block({}));
    archive_daemon_step(arch_);
    const std::vector<Answer> a = zt::StampClock::answers();
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a[a.size() - 2].code, COPY_FILES_PROCESS);
    EXPECT_EQ(a[a.size() - 2].d1, EXPORT_FAILED);
    EXPECT_EQ(a.back().code, COPY_FILES_END);
}

TEST_F(ArchiveProcess, StickFailingUnderTheExportEndsItAfterOneHundredRetries) {
    zt::write_file(archive_path("zrn_arch"), zt::register_text(20800, 2));
    start_archive();
    plug("sda");
    confirm(zt::settings_block({}));
    arch_.io = zt::FailingStick::arm(5000);
    archive_daemon_step(arch_);
    const std::vector<Answer> a = zt::StampClock::answers();
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[a.size() - 2].code, COPY_FILES_PROCESS);
    EXPECT_EQ(a[a.size() - 2].d1, EXPORT_FAILED);
    EXPECT_EQ(a.back().code, COPY_FILES_END);
    for (size_t k = 1; k + 2 < a.size(); ++k) EXPECT_LT(a[k].d1, 100);
    EXPECT_EQ(zt::FailingStick::failures, 101);
    const std::string file = stick("sda") + "/VEL/KYCT_31/CKB_556/" + export_file_name(1, 24, 0x0305, 14, 0x0709);
    EXPECT_EQ(zt::read_file(file).size(), 5000u) << "what was written stays";

    // Released and found again at once, the failed stick is not asked for
    // again: a stick that cannot take the export would otherwise be asked
    // for without end, and the poller would relay answers for ever.
    const size_t answered = zt::StampClock::answers().size();
    const size_t mounts = root_->calls("mount").size();
    for (int k = 0; k < 3; ++k) archive_daemon_step(arch_);
    EXPECT_EQ(root_->calls("mount").size(), mounts + 1) << "mounted again as a stick that is still in";
    EXPECT_EQ(zt::StampClock::answers().size(), answered) << "but not served again";
    // Pulled out and plugged in again, it is served anew.
    pull("sda");
    archive_daemon_step(arch_);
    plug("sda");
    archive_daemon_step(arch_);
    ASSERT_GT(zt::StampClock::answers().size(), answered);
    EXPECT_EQ(zt::StampClock::answers()[answered].code, COPY_FILES_REQ);
}

}  // namespace

namespace {

// The stick asked for is pulled out, and so unmounted, before the poller's
// confirmation arrives; another stick is still in. The export fails instead
// of landing in the board's own /mnt/tmp, on flash.
TEST_F(ArchiveProcess, ExportWithoutTheMountedStickFailsAndWritesNothingOnFlash) {
    zt::write_file(archive_path("zrn_arch"), zt::register_text(208, 2));
    plug("sdc");
    start_archive();
    plug("sda");
    archive_daemon_step(arch_);
    ASSERT_EQ(zt::sticks_mounted(*root_), std::vector<std::string>{"sda"});
    ASSERT_EQ(codes(zt::StampClock::answers()), std::vector<uint8_t>{COPY_FILES_REQ});
    pull("sda");
    archive_daemon_step(arch_);
    ASSERT_TRUE(zt::sticks_mounted(*root_).empty());
    confirm(zt::settings_block({}));
    archive_daemon_step(arch_);

    const std::vector<Answer> a = zt::StampClock::answers();
    ASSERT_EQ(codes(a), (std::vector<uint8_t>{COPY_FILES_REQ, COPY_FILES_PROCESS, COPY_FILES_END}));
    EXPECT_EQ(a[1].d1, EXPORT_FAILED);
    EXPECT_EQ(board_dir_entries(), 0u) << "nothing written on flash";
    EXPECT_EQ(root_->calls("mount").size(), 1u);
}

// A stick known but never mounted (here: plugged while another is mounted)
// goes without an unmount: the mounted one stays, and the port stays busy.
TEST_F(ArchiveProcess, PulledStickThatWasNeverMountedLeavesTheMountedOneAlone) {
    start_archive();
    plug("sda");
    archive_daemon_step(arch_);
    plug("sdb");
    archive_daemon_step(arch_);
    ASSERT_EQ(root_->calls("mount").size(), 1u);
    pull("sdb");
    archive_daemon_step(arch_);
    EXPECT_TRUE(root_->calls("umount").empty());
    EXPECT_EQ(arch_.usb_port_busy, 1);
    EXPECT_EQ(zt::sticks_mounted(*root_), std::vector<std::string>{"sda"});
    // A stick plugged now is not mounted over it.
    plug("sdc");
    archive_daemon_step(arch_);
    EXPECT_EQ(root_->calls("mount").size(), 1u);
    // The mounted one pulled is unmounted.
    pull("sda");
    archive_daemon_step(arch_);
    EXPECT_EQ(root_->calls("umount").size(), 1u);
    EXPECT_TRUE(zt::sticks_mounted(*root_).empty());
}

// An archive process killed left its stick mounted, and another was mounted
// over it: the next one takes both off, each printed and logged with the
// time, before it looks at the sticks.
// An unmount the system refuses (a busy stick) leaves its mount standing: the
// port stays taken and nothing is mounted over it, until the leftover can be
// released before the next stick is mounted.
TEST_F(ArchiveProcess, RefusedUnmountLeavesThePortTakenAndNothingIsMountedOverIt) {
    const std::string umount = root_->path("bin/umount");
    const std::string working = zt::read_file(umount);
    root_->add_standin("umount", 32);
    start_archive();
    plug("sda");
    confirm(zt::settings_block({}));
    archive_daemon_step(arch_);  // served, then released: refused
    ASSERT_EQ(codes(zt::StampClock::answers()).back(), COPY_FILES_END);
    EXPECT_EQ(zt::sticks_mounted(*root_), std::vector<std::string>{"sda"});
    EXPECT_EQ(arch_.usb_port_busy, 1);
    archive_daemon_step(arch_);  // sda found again, and not mounted over itself
    plug("sdb");
    archive_daemon_step(arch_);
    EXPECT_EQ(root_->calls("mount").size(), 1u) << "nothing mounted over the mount left standing";
    EXPECT_EQ(zt::sticks_mounted(*root_), std::vector<std::string>{"sda"});

    zt::write_file(umount, working);
    pull("sdb");
    archive_daemon_step(arch_);
    plug("sdb");
    archive_daemon_step(arch_);
    EXPECT_EQ(zt::sticks_mounted(*root_), std::vector<std::string>{"sdb"}) << "released first, then mounted";
    EXPECT_EQ(root_->calls("mount").size(), 2u);
}

TEST_F(ArchiveProcess, StartUnmountsEveryMountLeftOnTheMountPoint) {
    zt::write_file(root_->path("mnt/tmp/on-flash"), "x");
    for (const char* s : {"sdb", "sdc"}) {
        plug(s);
        const std::string dev = root_->path(std::string("dev/") + s), mnt = root_->path("mnt/tmp");
        ASSERT_EQ(zt::run_to_end({root_->path("bin/mount"), "-t", "auto", dev, mnt}), 0);
    }
    ASSERT_EQ(zt::sticks_mounted(*root_), (std::vector<std::string>{"sdb", "sdc"}));
    const std::string log = root_->path("log");
    LogFd = fopen(log.c_str(), "w");
    ASSERT_NE(LogFd, nullptr);
    testing::internal::CaptureStdout();
    start_archive();
    const std::string out = testing::internal::GetCapturedStdout();
    fclose(LogFd);
    LogFd = nullptr;

    const std::string umount = "Command:  umount " + root_->path("mnt/tmp");
    EXPECT_EQ(out, umount + "\n" + umount + "\nArchive daemon started...\n");
    EXPECT_TRUE(zt::sticks_mounted(*root_).empty());
    EXPECT_EQ(zt::read_file(root_->path("mnt/tmp/on-flash")), "x") << "the board's own directory is back";
    const std::string stamp = std::string(time_text(zt::StampClock::peek())).substr(0, 11);
    EXPECT_EQ(zt::count_of(zt::read_file(log), umount + "  " + stamp), 2) << zt::read_file(log);
    // Both sticks are still in: known, neither mounted nor served.
    archive_daemon_step(arch_);
    EXPECT_EQ(root_->calls("mount").size(), 2u);
    EXPECT_TRUE(zt::StampClock::answers().empty());
}

}  // namespace
