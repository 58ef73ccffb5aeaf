// A card image with a bad block, as the tests attach it: a FUSE volume holding one file, "card", that
// reads as the image does but fails with EIO every read that touches the bytes [from, from + length).
// A read-only loop device over that file is a card whose reads fail there and nowhere else.
//
//   failing_card <image> <from> <length> <mount point>
//
// Stays in the foreground until the volume is unmounted.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int image = -1;
off_t image_bytes = 0;
off_t bad_from = 0, bad_to = 0;
constexpr const char* kName = "/card";

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = image_bytes;
    return 0;
}

int list(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, kName + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int open_card(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    return 0;
}

int read_card(const char*, char* buf, size_t size, off_t at, fuse_file_info*) {
    if (at < bad_to && at + off_t(size) > bad_from) return -EIO;
    const ssize_t n = ::pread(image, buf, size, at);
    return n < 0 ? -errno : int(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <image> <from> <length> <mount point>\n", argv[0]);
        return 2;
    }
    image = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (image < 0 || ::fstat(image, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    image_bytes = st.st_size;
    bad_from = std::strtoll(argv[2], nullptr, 10);
    bad_to = bad_from + std::strtoll(argv[3], nullptr, 10);
    fuse_operations ops{};
    ops.getattr = get_attributes;
    ops.readdir = list;
    ops.open = open_card;
    ops.read = read_card;
    std::string self = argv[0];
    char* args[] = {self.data(), const_cast<char*>("-f"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                    const_cast<char*>("ro,allow_other,fsname=failing_card"), argv[4]};
    return fuse_main(6, args, &ops, nullptr);
}
