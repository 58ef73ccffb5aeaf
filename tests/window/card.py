"""The disks of the end-to-end window test: a FAT32 card image that held three JPEGs, a PNG and an MP4
(made by ImageMagick and ffmpeg, copied in and then deleted with mtools), attached as a loop device; and
a save location, an ext4 image mounted from a second loop device."""
import hashlib
import os
import shutil
import subprocess

TOOLS = ("losetup", "mount", "umount", "mkfs.vfat", "mkfs.ext4", "mcopy", "mdel", "convert", "ffmpeg", "photorec")


def why_not():
    """Empty when the disks can be made here, otherwise the reason to skip."""
    if os.geteuid() != 0:
        return "needs root to attach loop devices"
    for tool in TOOLS:
        if shutil.which(tool) is None and not os.path.exists("/usr/bin/" + tool):
            return f"needs {tool}"
    if subprocess.run(["losetup", "-f"], capture_output=True).returncode != 0:
        return "no free loop device"
    return ""


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sh(*argv):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True).stdout.strip()


def make_media(folder):
    """The camera's files, each different from the others, as {name: SHA-256}."""
    os.makedirs(folder, exist_ok=True)
    steps = [
        ["convert", "-size", "1024x768", "gradient:navy-orange", "-quality", "92", "IMG_0001.JPG"],
        ["convert", "-size", "800x600", "plasma:fractal", "-seed", "11", "-quality", "90", "IMG_0002.JPG"],
        ["convert", "-size", "640x480", "pattern:checkerboard", "-fill", "red", "-draw", "circle 320,240 320,100",
         "-quality", "88", "IMG_0003.JPG"],
        ["convert", "-size", "400x300", "plasma:fractal", "-seed", "5", "SHOT_0004.PNG"],
        ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=640x360:rate=25",
         "-pix_fmt", "yuv420p", "-movflags", "+faststart", "MVI_0005.MP4"],
    ]
    for argv in steps:
        subprocess.run(argv, cwd=folder, check=True, capture_output=True)
    return {name: sha256(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def make_card(image, media_folder, names, mib=64):
    """A FAT32 image whose files were written and then deleted; returns the image's SHA-256."""
    sh("mkfs.vfat", "-F", "32", "-n", "CAMERA", "-C", image, str(mib * 1024))
    for name in names:
        sh("mcopy", "-i", image, os.path.join(media_folder, name), "::" + name)
    for name in names:
        sh("mdel", "-i", image, "::" + name)
    return sha256(image)


class Loop:
    """An image attached as /dev/loopN, detached on close."""

    def __init__(self, image):
        self.device = sh("losetup", "--find", "--show", image)

    def close(self):
        subprocess.run(["losetup", "-d", self.device], capture_output=True)


class SaveDisk:
    """An ext4 image on a loop device, mounted at `mountpoint` while open."""

    def __init__(self, image, mountpoint, mib=128):
        with open(image, "wb") as f:
            f.truncate(mib << 20)
        sh("mkfs.ext4", "-q", "-F", "-L", "SAVE", image)
        self.loop = Loop(image)
        os.makedirs(mountpoint, exist_ok=True)
        sh("mount", self.loop.device, mountpoint)
        self.mountpoint = mountpoint

    def close(self):
        subprocess.run(["umount", self.mountpoint], capture_output=True)
        self.loop.close()
