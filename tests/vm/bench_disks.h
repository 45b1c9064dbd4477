// The bench's disks, made and read on the host without mounting anything:
// the board's home as an ext4 image (mkfs.ext4 -d, debugfs, e2fsck) and
// sticks as FAT images (mkfs.vfat, mtools).
#pragma once

#include <string>
#include <vector>

namespace zv {

// An ext4 image of `mb` MiB holding what the package puts in the board's home.
bool make_home_image(const std::string& path, int mb = 64);
// An empty FAT stick image of `mb` MiB.
bool make_stick_image(const std::string& path, int mb = 32);
// A file read off a FAT image with mtools ("" when it is not there; *found says which).
std::string stick_file(const std::string& image, const std::string& path, bool* found = nullptr);
// Every file on a FAT image, one path a line, with its size.
std::string stick_listing(const std::string& image);
// A file read off an ext4 image with debugfs, without mounting it.
std::string home_file(const std::string& image, const std::string& path, bool* found = nullptr);
// `text` as the file `path` (absolute) on an ext4 image, its directories made
// as needed, through debugfs: no mount. False when it cannot be read back.
bool put_home_file(const std::string& image, const std::string& path, const std::string& text);
// Every uncompressed file of SYS_LOGS on the image, one after the other.
std::string home_logs(const std::string& image);
// e2fsck -fy on the image: its exit status (0 clean, 1 mended).
int check_home_image(const std::string& image, std::string* output = nullptr);

// Runs a program to its end, its standard output in *out: its exit status, or -1.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace zv
