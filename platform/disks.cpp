/*
 * Lists the machine's whole disks from sysfs and answers questions about one of them: number,
 * size, bus, names and SMART data. Nothing is cached, so each call reads the current state under
 * the given roots. table_number decides which block entries count as disks, whole_disks collects
 * those, and find_whole_disk searches that list by drive number or by device number. Text comes
 * through read_sys_file, mostly by way of attr, and an unreadable file looks the same as an empty
 * one, which the callers take as unknown and answer with the next source or with nothing.
 */
#include "platform/disks.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/decimal.h"
#include "platform/fd.h"
#include "platform/io.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDrivePrefix = "\\\\.\\PhysicalDrive";

// Left untrimmed, unlike attr, because a backing file's path may itself begin or end with blanks.
// Without a line end the whole text is returned.
std::string read_first_line(const fs::path& p) {
    std::string text = read_sys_file(p.string());
    return text.substr(0, text.find('\n'));
}

// Compares only the start of the name: dm-0 and md127 match, sda and mmcblk0 do not.
bool is_virtual_kind(const std::string& name) {
    for (std::string_view prefix : {"ram", "zram", "dm-", "md", "sr", "fd", "loop", "nbd"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// Snap package images are loop devices too, but never a card.
bool is_snap_image(const std::string& backing) {
    return backing.starts_with("/var/lib/snapd/") || backing.ends_with(".snap");
}

// Nothing for a name that does not start with loop or whose rest parse_digits refuses; loop3 gives
// 3. Callers here use it only to tell whether the name is a loop device.
std::optional<int> loop_number(const std::string& name) {
    if (!name.starts_with("loop")) return std::nullopt;
    const auto n = lumivor::parse_digits(std::string_view(name).substr(4), 1'000'000'000);
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

std::string trim(std::string s) {
    const char* ws = " \t\r\n\f\v";
    // On a text of blanks alone the search gives npos and this erases everything; the next line
    // then gets npos + 1, which is 0, and erases nothing more.
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

// Attribute files hold one value and a line end; a value is never more than a line.
std::string attr(const fs::path& p) {
    std::string text = read_sys_file(p.string());
    return trim(text.substr(0, text.find('\n')));
}

// udev writes "\x20"-style escapes in its *_ENC properties.
std::string udev_unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The bound lets an escape end exactly at the end of the text: for the four characters of
        // \x20, i is 0 and 3 < 4 holds. An escape cut short or without hex digits is copied as it
        // stands.
        const auto byte = s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x'
                              ? lumivor::parse_digits(std::string_view(s).substr(i + 2, 2), 255, 16)
                              : std::nullopt;
        if (byte) {
            out += static_cast<char>(*byte);
            // Together with the loop's own step this passes the four characters of the escape.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Virtio and some PCI drivers put a numeric vendor id ("0x1af4") where a name belongs.
bool is_numeric_id(const std::string& s) {
    return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
           std::all_of(s.begin() + 2, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The list is built before the call, so every source in it is read even when the first one already
// has a value.
std::string first_nonempty(std::initializer_list<std::string> values) {
    for (const auto& v : values)
        if (!v.empty()) return v;
    return {};
}

// SCSI unit serial number VPD page (0x80): a 4-byte header, then the serial.
std::string vpd_serial(const fs::path& p) {
    std::string page = read_sys_file(p.string(), 512);
    // The size test also protects the substr below, which throws when its start lies past the end
    // of the string.
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return {};
    // The length is big-endian: bytes 00 and 14 hex give 20. A length beyond what was read does no
    // harm, since substr stops at the end.
    size_t len = (static_cast<unsigned char>(page[2]) << 8) | static_cast<unsigned char>(page[3]);
    std::string serial = page.substr(4, len);
    // Some serials are padded with zero bytes, which trim would not remove.
    serial = serial.substr(0, serial.find('\0'));
    return trim(serial);
}

}  // namespace

std::string udev_property(const std::string& dev, const std::string& key, const SystemRoots& roots) {
    // The number becomes part of a file name, b8:17 for 8:17, so a slash would lead out of the
    // database folder.
    if (dev.empty() || dev.find('/') != std::string::npos) return {};
    const std::string text = read_sys_file((fs::path(roots.udev_data) / ("b" + dev)).string(), 64 * 1024);
    auto lookup = [&](const std::string& k) -> std::string {
        // The equals sign belongs to the needle, so a search for ID_MODEL does not stop at
        // ID_MODEL_ENC.
        const std::string needle = "E:" + k + "=";
        for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) {
            // A match counts only at the start of a line; the same text inside another property's
            // value is passed over.
            if (at != 0 && text[at - 1] != '\n') continue;
            const size_t start = at + needle.size();
            return trim(text.substr(start, text.find('\n', start) - start));
        }
        return {};
    };
    // The escaped form keeps blanks and other characters the plain form turns into '_'.
    std::string enc = trim(udev_unescape(lookup(key + "_ENC")));
    return enc.empty() ? lookup(key) : enc;
}

bool is_snap_loop(const std::string& name, const SystemRoots& roots) {
    if (!loop_number(name)) return false;
    return is_snap_image(read_first_line(fs::path(roots.sysfs) / "block" / name / "loop" / "backing_file"));
}

std::string read_sys_file(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return {};
    std::string out;
    (void)append_up_to(fd.get(), limit, out);
    return out;
}

// Looks for the bus in the resolved sysfs path first and asks udev only when the path does not
// resolve or names no known bus.
BusKind bus_of(const std::string& name, const SystemRoots& roots) {
    std::error_code ec, ec2;
    // Only the device's own path counts, not wherever the sysfs root itself lives.
    const fs::path resolved = fs::canonical(fs::path(roots.sysfs) / "block" / name, ec)
                                  .lexically_relative(fs::canonical(roots.sysfs, ec2));
    if (!ec && !ec2) {
        // The outermost transport wins: an SD reader on USB is USB, an NVMe drive in a USB case is USB.
        for (const auto& part : resolved) {
            const std::string c = part.string();
            if (c.starts_with("usb")) return BusKind::Usb;
        }
        // A second pass, because usb must win wherever it stands in the path. The digits test
        // accepts ata1 but not ata_port or a plain ata.
        for (const auto& part : resolved) {
            const std::string c = part.string();
            if (c.starts_with("nvme")) return BusKind::Nvme;
            if (c.size() > 3 && c.starts_with("ata") &&
                std::all_of(c.begin() + 3, c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                return BusKind::Sata;
        }
    }
    const std::string bus =
        udev_property(attr(fs::path(roots.sysfs) / "block" / name / "dev"), "ID_BUS", roots);
    if (bus == "usb") return BusKind::Usb;
    if (bus == "ata") return BusKind::Sata;
    if (bus == "nvme") return BusKind::Nvme;
    return BusKind::Unknown;
}

// Each text takes the first source that has one, the kernel's attributes before udev's record.
// Only the serial has a further fallback, the page read from the SCSI device.
DiskProperties disk_properties(const std::string& name, const SystemRoots& roots) {
    const fs::path block = fs::path(roots.sysfs) / "block" / name;
    const fs::path device = block / "device";
    const std::string dev = attr(block / "dev");
    auto udev = [&](const char* key) { return udev_property(dev, key, roots); };
    DiskProperties p;
    std::string vendor = attr(device / "vendor");
    // Cleared so that udev's ID_VENDOR gets its turn.
    if (is_numeric_id(vendor)) vendor.clear();
    p.vendor = first_nonempty({vendor, udev("ID_VENDOR")});
    // MMC/SD cards name themselves in device/name; SCSI and NVMe in device/model.
    p.model = first_nonempty({attr(device / "model"), attr(device / "name"), udev("ID_MODEL")});
    p.serial = first_nonempty({attr(block / "serial"), attr(device / "serial"), udev("ID_SERIAL_SHORT"),
                               vpd_serial(device / "vpd_pg80")});
    p.bus = bus_of(name, roots);
    p.removable_media = removable_media(name, roots);
    // Read in full 64 bits, while disk_number_of refuses a sequence number beyond 32.
    p.media = lumivor::parse_digits(attr(block / "diskseq"), UINT64_MAX).value_or(0);
    return p;
}

bool removable_media(const std::string& name, const SystemRoots& roots) {
    const fs::path block = fs::path(roots.sysfs) / "block" / name;
    return attr(block / "removable") == "1" || attr(block / "device" / "type") == "SD";
}

std::optional<std::array<uint8_t, 512>> ata_smart_data(const WholeDisk& disk, int fd, const SystemRoots& roots) {
    if (bus_of(disk.name, roots) != BusKind::Sata) return std::nullopt;
    // ATA PASS-THROUGH(16), PIO data-in, one 512-byte block: SMART READ DATA (B0h/D0h) with the
    // 4Fh/C2h signature, sector number 1 and device A0h.
    uint8_t cdb[16] = {0x85, 4 << 1, 0x0E, 0, 0xD0, 0, 1, 0, 1, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0};
    // Starts as zeros, so the checks after the ioctl matter: a short transfer would otherwise pass
    // for a full block with a zero tail.
    std::array<uint8_t, 512> data{};
    uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.dxfer_len = data.size();
    io.dxferp = data.data();
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    // In milliseconds, so a silent drive holds the caller for about five seconds.
    io.timeout = 5000;
    // Success here only says that the request was carried out; the device, host and driver each
    // report their own result in io. A nonzero resid means that fewer than 512 bytes came.
    if (::ioctl(fd, SG_IO, &io) != 0) return std::nullopt;
    if (io.status != 0 || io.host_status != 0 || io.driver_status != 0 ||
        (io.info & SG_INFO_OK_MASK) != SG_INFO_OK || io.resid != 0)
        return std::nullopt;
    return data;
}

std::optional<uint32_t> disk_number_of(const std::string& name, const SystemRoots& roots) {
    const fs::path block = fs::path(roots.sysfs) / "block" / name;
    const std::string seq = attr(block / "diskseq");
    if (!seq.empty()) {
        const auto n = lumivor::parse_digits(seq, UINT32_MAX);
        // A sequence number that is present but does not fit gives nothing. Falling back to the
        // device number here would mix two numberings for a kernel that has diskseq.
        if (!n) return std::nullopt;
        return static_cast<uint32_t>(*n);
    }
    const std::string dev = attr(block / "dev");
    const size_t colon = dev.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The limits are 12 bits for the major and 20 for the minor, so the two never overlap and fit
    // 32 bits together: 8:16 gives 8 * 1048576 + 16 = 8388624.
    const auto major = lumivor::parse_digits(std::string_view(dev).substr(0, colon), 4095);
    const auto minor = lumivor::parse_digits(std::string_view(dev).substr(colon + 1), (1u << 20) - 1);
    if (!major || !minor) return std::nullopt;
    return static_cast<uint32_t>(*major << 20 | *minor);
}

uint64_t disk_size(const std::string& name, const SystemRoots& roots) {
    const std::string sectors = attr(fs::path(roots.sysfs) / "block" / name / "size");
    // The parse limit keeps the multiplication from overflowing. 2048 sectors give 1048576 bytes.
    return lumivor::parse_digits(sectors, UINT64_MAX / 512).value_or(0) * 512;
}

std::optional<uint32_t> table_number(const std::string& name, const SystemRoots& roots) {
    const fs::path entry = fs::path(roots.sysfs) / "block" / name;
    // Loop devices must be handled first: is_virtual_kind would reject them by name. One without a
    // backing file is not attached and gets no number.
    if (loop_number(name)) {
        std::string backing = read_first_line(entry / "loop" / "backing_file");
        if (backing.empty() || is_snap_image(backing)) return std::nullopt;
    } else {
        std::error_code ec;
        if (is_virtual_kind(name) || !fs::exists(entry / "device", ec)) return std::nullopt;
    }
    return disk_number_of(name, roots);
}

std::vector<WholeDisk> whole_disks(const SystemRoots& roots) {
    std::vector<WholeDisk> disks;
    std::error_code ec;
    const fs::path block = fs::path(roots.sysfs) / "block";
    // If the folder cannot be opened, ec takes the error and the loop has no entries, so the list
    // is empty.
    for (const auto& entry : fs::directory_iterator(block, ec)) {
        std::string name = entry.path().filename().string();
        if (const auto n = table_number(name, roots)) disks.push_back({*n, name, (fs::path(roots.dev) / name).string()});
    }
    std::sort(disks.begin(), disks.end(), [](const WholeDisk& a, const WholeDisk& b) { return a.number < b.number; });
    return disks;
}

std::optional<WholeDisk> find_whole_disk(const std::string& path, const SystemRoots& roots) {
    const auto disks = whole_disks(roots);
    if (path.starts_with(kDrivePrefix)) {
        // The rest of the name must parse as a number of at most 32 bits; it is compared as a
        // number, not as text.
        const auto n = lumivor::parse_digits(std::string_view(path).substr(kDrivePrefix.size()), UINT32_MAX);
        if (!n) return std::nullopt;
        for (const auto& d : disks)
            if (d.number == *n) return d;
        return std::nullopt;
    }
    // A block device given by any path: match by device number, not by text.
    struct stat st {};
    // stat follows links, so a link under /dev/disk/by-id works too. A partition has a device
    // number of its own, matches no whole disk and gives nothing.
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    // Written as sysfs writes its dev attribute, such as 8:16.
    const std::string want = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    for (const auto& d : disks)
        if (read_first_line(fs::path(roots.sysfs) / "block" / d.name / "dev") == want) return d;
    return std::nullopt;
}

std::string native_device_path(const std::string& path, const SystemRoots& roots) {
    // Any other path returns at once, without a scan of the disks. A drive name whose number no
    // disk has also comes back as it was.
    if (!path.starts_with(kDrivePrefix)) return path;
    if (auto d = find_whole_disk(path, roots)) return d->dev_path;
    return path;
}

}  // namespace platform
