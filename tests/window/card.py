"""The disks of the end-to-end window test: a camera card image (an MBR with one FAT32 partition) that held
three JPEGs, a PNG and an MP4 (made by ImageMagick and ffmpeg, copied in and then deleted with mtools),
attached as a loop device; and a save location, an ext4 image mounted from a second loop device.

Both images are sparse. The card is large and its files sit at both ends, so a scan stopped once the first
photos show has not yet reached the others. The save disk is roomier than any other mounted volume, so it
is where the program plans to put the files by itself."""
import errno
import fcntl
import hashlib
import os
import shutil
import struct
import subprocess

# The machine-wide lock of tests/loop_lock.sh: attaching or detaching a loop device renumbers the drives
# under every other test that attaches one.
LOOP_LOCK = "/tmp/lumivor-loop-device.lock"
TOOLS = ("losetup", "mount", "umount", "sfdisk", "mkfs.vfat", "mkfs.ext4", "mcopy", "mdel", "convert", "ffmpeg",
         "photorec")
PARTITION_OFFSET = 1 << 20


def why_not():
    """Empty when the disks can be made here, otherwise the reason to skip."""
    if os.geteuid() != 0:
        return "needs root to attach loop devices"
    for tool in TOOLS:
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            return f"needs {tool}"
    if subprocess.run(["losetup", "-f"], capture_output=True).returncode != 0:
        return "no free loop device"
    return ""


def sha256(path):
    """SHA-256 of a file's bytes; the holes of a sparse image are hashed as the zeros they read as, without
    reading them."""
    h = hashlib.sha256()
    zeros = memoryview(bytes(1 << 20))
    with open(path, "rb") as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                data = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                data = size
            while pos < data:
                n = min(len(zeros), data - pos)
                h.update(zeros[:n])
                pos += n
            if pos >= size:
                break
            end = os.lseek(fd, pos, os.SEEK_HOLE)
            f.seek(pos)
            while pos < end:
                block = f.read(min(1 << 20, end - pos))
                h.update(block)
                pos += len(block)
    return h.hexdigest()


def sh(*argv):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True).stdout.strip()


def make_media(folder, seed=0):
    """The camera's files, each different from the others, as {name: SHA-256}. Another seed gives other
    pictures under the same names, as a second card of the same camera holds."""
    os.makedirs(folder, exist_ok=True)
    colours = ("navy-orange", "darkgreen-khaki", "maroon-lightblue")[seed % 3]
    steps = [
        ["convert", "-size", "1024x768", "gradient:" + colours, "-quality", "92", "IMG_0001.JPG"],
        ["convert", "-seed", str(11 + seed), "-size", "800x600", "plasma:fractal", "-quality", "90", "IMG_0002.JPG"],
        ["convert", "-size", "640x480", "pattern:checkerboard", "-fill", ("red", "blue", "green")[seed % 3],
         "-draw", "circle 320,240 320,100", "-quality", "88", "IMG_0003.JPG"],
        ["convert", "-seed", str(5 + seed), "-size", "400x300", "plasma:fractal", "SHOT_0004.PNG"],
        ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
         f"testsrc=duration={3 + seed}:size=640x360:rate=25", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
         "MVI_0005.MP4"],
    ]
    for argv in steps:
        subprocess.run(argv, cwd=folder, check=True, capture_output=True)
    for name in os.listdir(folder):
        if name.endswith(".JPG"):
            _date_photo(os.path.join(folder, name), "2015:06:01 10:00:00")
    return {name: sha256(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def _date_photo(path, when):
    """Puts the shot's date ("YYYY:MM:DD HH:MM:SS") into a JPEG as a camera does, in an EXIF block after the
    start marker. PhotoRec stamps a product it has closed with that date: the only sign the live preview
    has that the newest product is complete before the next one is found."""
    date = when.encode() + b"\0"
    # Little-endian TIFF: IFD0 holds one entry pointing to the EXIF IFD, which holds the date.
    exif_ifd = 8 + 2 + 12 + 4
    date_at = exif_ifd + 2 + 12 + 4
    tiff = (b"II*\0" + struct.pack("<I", 8) + struct.pack("<HHHII", 1, 0x8769, 4, 1, exif_ifd) + struct.pack("<I", 0) +
            struct.pack("<HHHII", 1, 0x9003, 2, len(date), date_at) + struct.pack("<I", 0) + date)
    body = b"Exif\0\0" + tiff
    with open(path, "rb") as f:
        jpeg = f.read()
    with open(path, "wb") as f:
        f.write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:])


def _set_next_free_cluster(image, cluster):
    """Points the FAT32 partition's next-free hint at `cluster`: mtools allocates what it copies next from
    there."""
    with open(image, "r+b") as f:
        f.seek(PARTITION_OFFSET)
        boot = f.read(512)
        sector_size = struct.unpack_from("<H", boot, 11)[0]
        fsinfo = struct.unpack_from("<H", boot, 48)[0]
        f.seek(PARTITION_OFFSET + fsinfo * sector_size + 0x1EC)
        f.write(struct.pack("<I", cluster))


def _cluster_count(image):
    with open(image, "rb") as f:
        f.seek(PARTITION_OFFSET)
        boot = f.read(512)
    per_cluster, reserved, fats = boot[13], struct.unpack_from("<H", boot, 14)[0], boot[16]
    sectors, fat_sectors = struct.unpack_from("<II", boot, 32)
    return (sectors - reserved - fats * fat_sectors) // per_cluster


def format_card(image, gib=16):
    """An empty camera card image: an MBR with one FAT32 partition labelled CAMERA."""
    with open(image, "wb") as f:
        f.truncate(gib << 30)
    subprocess.run(["sfdisk", "-q", image], input=f"start={PARTITION_OFFSET // 512}, type=c\n", text=True,
                   check=True, capture_output=True)
    kib = ((gib << 30) - PARTITION_OFFSET) // 1024
    sh("mkfs.vfat", "-F", "32", "-n", "CAMERA", "--offset", str(PARTITION_OFFSET // 512), image, str(kib))


def fill_card(image, media_folder, early, late):
    """Writes files onto a formatted card image and deletes them: `early` at the start of the partition,
    `late` nine tenths of the way in. Returns the image's SHA-256."""
    volume = f"{image}@@{PARTITION_OFFSET}"
    for name in early:
        sh("mcopy", "-i", volume, os.path.join(media_folder, name), "::" + name)
    _set_next_free_cluster(image, _cluster_count(image) * 9 // 10)
    for name in late:
        sh("mcopy", "-i", volume, os.path.join(media_folder, name), "::" + name)
    for name in list(early) + list(late):
        sh("mdel", "-i", volume, "::" + name)
    return sha256(image)


def make_card(image, media_folder, early, late, gib=16):
    """A card image whose files were written and then deleted (fill_card). Returns its SHA-256."""
    format_card(image, gib)
    return fill_card(image, media_folder, early, late)


def copy_image(source, target):
    """A copy as sparse as the source: a card formatted alike, the same partition table, volume id and
    label."""
    sh("cp", "--sparse=always", source, target)


class LoopLock:
    """The loop-device lock, held until closed; taken already (and not again, which would wait for ever)
    when this runs under tests/loop_lock.sh."""

    def __init__(self):
        self.file = None
        if not os.environ.get("LUMIVOR_LOOP_LOCKED"):
            self.file = open(LOOP_LOCK, "a")
            fcntl.flock(self.file, fcntl.LOCK_EX)

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None


LOOP_SET_STATUS64, LOOP_GET_STATUS64, LOOP_CHANGE_FD = 0x4C04, 0x4C05, 0x4C06
# struct loop_info64: device, inode, rdevice, offset, sizelimit, number, encrypt type, key size, flags,
# file name, crypt name, key, init.
LOOP_INFO64 = "=QQQQQIIII64s64s32s2Q"


class Loop:
    """An image attached as /dev/loopN, detached on close.

    pull() and put_back() stand for a card taken out of its reader and put back in: the device stays with
    its number and every opener keeps it open, but it holds no bytes, so nothing lists it as a card and
    reads find nothing, until it is put back with the image's bytes as they were. (Detaching would wait
    for the last opener to go; a card reader does not.)"""

    def __init__(self, image, read_only=False):
        """Attached to the first free loop device; read-only, it can take another card (put_in)."""
        self.image = image
        self.device = sh("losetup", "--find", "--show", *(["--read-only"] if read_only else []), image)

    def _start_at(self, offset):
        fd = os.open(self.device, os.O_RDONLY | os.O_CLOEXEC)
        try:
            info = bytearray(struct.calcsize(LOOP_INFO64))
            fcntl.ioctl(fd, LOOP_GET_STATUS64, info)
            fields = list(struct.unpack(LOOP_INFO64, info))
            fields[3] = offset
            fcntl.ioctl(fd, LOOP_SET_STATUS64, struct.pack(LOOP_INFO64, *fields))
        finally:
            os.close(fd)

    def pull(self):
        # A device that starts at the image's end is empty.
        self._start_at(os.path.getsize(self.image))

    def put_back(self):
        self._start_at(0)

    def put_in(self, image):
        """Another card put into the reader while it is out (pull): the device stays attached, so it keeps
        its number, as a card reader keeps its disk; a detached number is anyone's to take meanwhile. The
        kernel swaps the file behind a read-only device only, for one of the same size: empty, both are."""
        fd = os.open(self.device, os.O_RDONLY | os.O_CLOEXEC)
        try:
            with open(image, "rb") as f:
                fcntl.ioctl(fd, LOOP_CHANGE_FD, f.fileno())
        finally:
            os.close(fd)
        self.image = image
        self.put_back()

    def listed(self, devices):
        """This device's disk in a device list (list_devices' answer): by its /dev name, the only thing
        that tells it from other people's disks, which may be of its size or even alike. None when the
        list has it not."""
        return next((d for d in devices.get("disks") or () if d.get("dev") == self.device), None)

    def close(self):
        # Once only: the number may be another card's by the time a second close came.
        if self.image is not None:
            subprocess.run(["losetup", "-d", self.device], capture_output=True)
            self.image = None


def largest_volume_elsewhere():
    """The size of the largest mounted volume on a block device: more than its free space, however the
    free space is counted."""
    best = 0
    with open("/proc/self/mounts") as f:
        for line in f:
            device, mountpoint = line.split()[:2]
            if not device.startswith("/dev/"):
                continue
            try:
                st = os.statvfs(mountpoint.replace("\\040", " "))
            except OSError:
                continue
            best = max(best, st.f_blocks * st.f_frsize)
    return best


class SaveDisk:
    """An ext4 image on a loop device, mounted at `mountpoint` while open; sparse, and with more free space
    than any other mounted volume."""

    def __init__(self, image, mountpoint):
        size = (largest_volume_elsewhere() * 2 + (16 << 30)) >> 30 << 30
        with open(image, "wb") as f:
            f.truncate(size)
        sh("mkfs.ext4", "-q", "-F", "-m", "0", "-O", "^has_journal", "-E", "lazy_itable_init=1,nodiscard",
           "-L", "SAVE", image)
        self.loop = Loop(image)
        os.makedirs(mountpoint, exist_ok=True)
        sh("mount", "-o", "noinit_itable", self.loop.device, mountpoint)
        self.mountpoint = mountpoint

    def close(self):
        subprocess.run(["umount", self.mountpoint], capture_output=True)
        self.loop.close()
