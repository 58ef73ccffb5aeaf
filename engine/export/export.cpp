#include "engine/export/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errortext.h"
#include "base/exitcodes.h"
#include "base/utf8.h"
#include "engine/base/jsonutil.h"
#include "engine/base/console.h"
#include "engine/card/device.h"
#include "engine/card/scannedcard.h"
#include "engine/card/seal.h"
#include "engine/card/sha256.h"
#include "engine/card/winio.h"
#include "engine/organize/organize.h"
#include "platform/asuser.h"
#include "platform/blockdev.h"
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/exportfs.h"
#include "platform/io.h"
#include "platform/files.h"
#include "platform/iobuffer.h"
#include "platform/rootrights.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrameGap = std::chrono::milliseconds(150);
constexpr size_t kHashBlock = 1 << 20;
// Written files are flushed together, up to this many files or bytes at a time: one flush per small file
// costs more than writing it. A file counts as exported only once its batch is flushed and the file read
// back from the device.
constexpr size_t kBatchFiles = 256;
constexpr uint64_t kBatchBytes = 64ull << 20;
// Batches read back at the same time while the next one is written: one batch's read-back waits on the
// device behind the writes that follow it, and the next ones' flushes and reads go on meanwhile.
constexpr size_t kBatchesChecked = 3;
// Files of a batch flushed at the same time, at most. Each file's flush ends with an emptying of the
// device's own cache, which takes longer than writing a small file; flushes asked for together are
// served by one.
constexpr size_t kFlushers = 16;
// What the page cache holds of a file being written, or read back, at most: the rest goes to the device,
// or is asked for, while the writer or reader works through these bytes. Memory the cache has held before
// costs far less than fresh memory (a virtual machine's host may have to provide each fresh page on its
// first use), and the device is kept busy all the same.
constexpr uint64_t kCacheWindow = 32ull << 20;

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The name a file gets in the destination: its own, except that control characters (they would split a
// line of the protocol or of the manifest) and separators become "_", and invalid UTF-8 becomes U+FFFD.
std::string dest_file_name(const std::string& name) {
    std::string out = lumivor::utf8_lossy(name);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/') c = '_';
    if (out.empty() || out == "." || out == "..") out = "_";
    return out;
}

// The notes of a file whose read-back failed or differed; `gone` tells whether it could be deleted.
std::string readback_note(bool gone, const std::string& error) {
    if (gone) return fmt::format("读回失败: {}（已删除这份不完整的文件）", error);
    return fmt::format("读回失败: {}（目标残留不完整文件，删不掉）", error);
}

std::string mismatch_note(bool gone) {
    if (gone) return "哈希不一致（写出去的和读到的不一样），已删除这份不完整的文件";
    return "哈希不一致（写出去的和读到的不一样），目标残留不完整文件，删不掉";
}

lumivor::Result<std::string> hash_fd(int fd, std::span<uint8_t> buffer, const std::string& shown) {
    Sha256 h;
    for (;;) {
        const platform::ReadOutcome r = platform::read_some(fd, buffer.data(), buffer.size());
        if (r.error) return lumivor::fail(fmt::format("读取失败 {}: {}", shown, lumivor::error_text(r.error)));
        if (r.bytes == 0) break;
        h.update(buffer.data(), r.bytes);
    }
    return to_hex(h.finish());
}

// The destination folder, held open for the whole export so that every file is created in the folder
// that was checked, by one exclusive creation per name. A file is written and read back without a name
// (where the file system makes such files) and gets its own name only once it is verified: nothing in
// the folder can be opened by anyone before that, so bytes the card gave that do not match what the
// scan recorded never reach a place where a program of hers could keep them. Elsewhere it is written
// under a temporary name, and only bytes already proven go into it. Either way an export ended at any
// point (the window's quit kills the engine) never leaves a partial file that looks finished.
class DestFolder {
public:
    fs::path path;
    platform::Fd fd;
    bool unnamed = false;  // files are made without a name until they are verified

    int create(const std::string& name, platform::Fd& out) const {
        if (unnamed) return platform::create_unnamed_file(fd.get(), out);
        return platform::create_new_file(fd.get(), export_temp_name(name), out);
    }
    // True when nothing of the file is left (an unnamed file goes with its descriptor).
    bool discard(const std::string& name) const {
        if (unnamed) return true;
        const std::string temp = export_temp_name(name);
        const int e = platform::remove_file(fd.get(), temp);
        return e == 0 || !platform::name_taken(fd.get(), temp);
    }
    // The digest of the file as the device returns it now, read through the descriptor that wrote it
    // (its pages were dropped from the cache after the flush). What is read is dropped again once hashed,
    // and the window after it asked for, so that the cache holds a window of the file at a time.
    lumivor::Result<std::string> read_back(const std::string& name, int file, std::span<uint8_t> buffer) const {
        const std::string shown = (path / (unnamed ? name : export_temp_name(name))).string();
        if (int e = platform::rewind_file(file)) return lumivor::fail(fmt::format("读取失败 {}: {}", shown, lumivor::error_text(e)));
        Sha256 h;
        for (uint64_t at = 0;;) {
            const platform::ReadOutcome r = platform::read_some(file, buffer.data(), buffer.size());
            if (r.error) return lumivor::fail(fmt::format("读取失败 {}: {}", shown, lumivor::error_text(r.error)));
            if (r.bytes == 0) break;
            h.update(buffer.data(), r.bytes);
            platform::forget_pages(file, at, r.bytes);
            platform::read_ahead(file, at + kCacheWindow, r.bytes);
            at += r.bytes;
        }
        return to_hex(h.finish());
    }
    // The verified file takes its own name, never over a file that took that name meanwhile: another
    // export into the same folder may have, and the file then takes the next free name, as it would
    // have had that file been there first. `name` is the name it took; `file` the file's descriptor.
    // The name must then lead to the very file read back: the folder is hers, and a program of hers may
    // have put a file of its own under the temporary name, or under the new one, in the meantime.
    std::optional<std::string> commit(std::string& name, int file) const {
        int e = 0;
        const auto placed = first_free_name(name, [&](const std::string& n) {
            e = unnamed ? platform::link_unnamed_file(file, fd.get(), n)
                        : platform::rename_no_replace(fd.get(), export_temp_name(name), n);
            return e == EEXIST;
        });
        if (!placed || e != 0) {
            discard(name);
            return fmt::format("改成正式文件名失败（{}）: {}，已删除这份临时文件", name, lumivor::error_text(e));
        }
        if (!platform::names_file(fd.get(), *placed, file)) {
            // A name given by renaming the temporary file holds whatever was there: the engine's to give,
            // so it goes. One linked from the descriptor was our file; what replaced it is someone else's.
            const bool removed = !unnamed && platform::remove_regular_file(fd.get(), *placed) == 0;
            return fmt::format("保存好的文件在取名字的时候被别的程序换掉了（{}），没法确认它就是核对过的那份{}。"
                               "请关掉正在改动这个文件夹的程序，再恢复一次。",
                               *placed, removed ? "，已删除它" : "");
        }
        name = *placed;
        return std::nullopt;
    }
};

// Opens the checked destination, as the user the engine runs for (the caller acts as them). The folder
// must still be the one the checks measured: entered without following a link, as a link swapped in
// between would lead the export somewhere unchecked, and on the file system they measured. What an
// earlier export into it left under temporary names when it was ended is removed: none of it was
// verified.
std::optional<ExportError> open_dest(const DestinationInfo& info, DestFolder& folder) {
    folder.path = info.dest_dir;
    std::error_code ec;
    const fs::path absolute = fs::absolute(info.dest_dir, ec);
    int e = ec ? ec.value() : platform::open_folder_no_links(absolute.string(), false, folder.fd);
    if (e == 0 && info.folder_device && platform::device_of(folder.fd.get()) != info.folder_device) e = EXDEV;
    if (e == 0) platform::remove_files_with_prefix(folder.fd.get(), std::string(kExportTempPrefix));
    if (e == 0) {
        // Whether the folder's file system makes files without a name; one made to ask goes at once.
        platform::Fd probe;
        folder.unnamed = platform::create_unnamed_file(folder.fd.get(), probe) != EOPNOTSUPP;
    }
    return destination_unusable(info.dest_dir.string(), e);
}

// ---- Batches ----

// The export's lines in the order the shell reads them: each file's start, frames and row together,
// rows in read order. Batches are numbered as they are written; a batch's rows go out from the thread
// that reads it back, once every batch before it is out, and the lines of a batch still being written
// wait behind the rows of the batches before it.
class OrderedLines {
public:
    // A line of batch `batch`: out at once when every batch before it is out, else after their rows.
    void print(uint64_t batch, const ExportEvent& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (batch == next_)
            print_export_event(event);
        else
            waiting_[batch] += export_event_text(event);
    }
    // Batch `batch`'s rows, after the rows of every batch before it; then what the batch after it has
    // shown meanwhile.
    void release(uint64_t batch, std::string text) {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return next_ == batch; });
        ++next_;
        if (auto after = waiting_.extract(next_)) text += after.mapped();
        print_export_text(text);
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;  // the first batch whose rows are not out
    std::map<uint64_t, std::string> waiting_;
};

// One file of an export from its name to its row. The lines of one file go out together, as the shell
// reads them: the first file of a batch shows its start and progress while it is written, the others
// theirs once the batch is read back, each followed by its row.
struct BatchFile {
    ExportedFile row;
    size_t slot = 0;                     // where its row goes in the result table
    uint64_t batch = 0;                  // the batch it is written in
    OrderedLines* live = nullptr;        // where its Start and Bytes lines go while it is written, if they do
    bool started = false;                // it got a destination name (and a Start line)
    std::optional<uint64_t> done_bytes;  // all of it was written: its last Bytes line
    std::string expect;                  // the digest its read-back must give; empty once it failed
    platform::Fd out;                    // open until it is read back
    uint64_t sent = 0;                   // bytes sent to the device so far
    uint64_t settled = 0;                // bytes on the device and out of the page cache
    Clock::time_point last_frame;

    void start(const std::string& name) {
        row.name = name;
        started = true;
        last_frame = Clock::now();
        if (live) live->print(batch, export_event::Start{row.name, row.rel, row.size});
    }
    // After each block written: a Bytes frame at most every 150 ms. A big file goes to the device block
    // by block while the rest of it is read, and leaves the page cache once the device has it, a window
    // behind: the flush then finds little of it left to write, and the next blocks take the memory the
    // last ones had. Small files are left to the flush, which writes them together. 0, or the errno of a
    // block the device failed to take.
    int wrote(uint64_t bytes) {
        if (bytes >= kExportBlock) {
            platform::start_writeback(out.get(), sent, bytes - sent);
            sent = bytes;
            if (bytes - settled >= kCacheWindow + kExportBlock) {
                if (int err = platform::settle_and_forget(out.get(), settled, bytes - kCacheWindow - settled)) return err;
                settled = bytes - kCacheWindow;
            }
        }
        if (live && Clock::now() - last_frame >= kFrameGap) {
            live->print(batch, export_event::Bytes{row.name, bytes, row.size});
            last_frame = Clock::now();
        }
        return 0;
    }
    void written(uint64_t bytes) {
        done_bytes = bytes;
        if (live) live->print(batch, export_event::Bytes{row.name, bytes, row.size});
    }
    // Failed: the row says why; nothing of it waits for the flush.
    void failed(std::string note) {
        row.note = std::move(note);
        expect.clear();
        out.reset();
    }
    // Failed once its temporary file was made: that file goes too.
    void abandon(const DestFolder& folder, std::string note) {
        out.reset();
        folder.discard(row.name);
        failed(std::move(note));
    }
};

}  // namespace

std::string card_read_failure(const DeviceHandle& card, uint64_t end, const std::string& error) {
    // A card pulled out fails the reads under way before the system takes its disk away: that moment is
    // let pass, so that a pull is told the same way whenever during a read it comes.
    constexpr auto kPullSeen = std::chrono::seconds(2);
    constexpr auto kLook = std::chrono::milliseconds(50);
    const auto gone = [&] { return platform::device_length(card.fd.get()) < std::min(end, card.length); };
    for (auto waited = Clock::duration::zero(); !gone() && waited < kPullSeen; waited += kLook)
        std::this_thread::sleep_for(kLook);
    if (gone()) return "读不到源设备：卡在恢复的途中被拔出了。请把卡插回电脑，再点「重试」；已经恢复好的文件不会丢。";
    if (error.empty()) return "卡没有给出这个文件的全部数据，没能恢复。请把卡重新插好，再点「重试」。";
    return "读卡失败：" + error;
}

namespace {

// Why a write to the destination failed, in her words: the system's reason tells a full disk from one
// that went read-only or away.
std::string write_failure(int err) {
    // The system's code closes the text, for the log; the page leaves it out.
    const std::string code = fmt::format(" (os error {})", err);
    if (err == ENOSPC || err == EDQUOT)
        return "写目标失败：保存位置空间不足，这个文件没写完。请腾出空间或换一个位置，再恢复一次。" + code;
    if (err == EROFS)
        return "写目标失败：保存位置变成了只读，写不进去了（它可能被拔出，或者出了错）。请把它重新接好，或换一个位置。" + code;
    if (err == EIO || err == ENODEV || err == ENXIO)
        return "写目标失败：保存位置读写出错，可能被拔出了。请把它重新接好，再恢复一次。" + code;
    return "写目标失败：" + lumivor::error_text(err);
}

// The files written since the last flush. A full batch goes to a thread of its own, which makes each of
// its files durable, drops them from the page cache and reads each one back; a verified file then takes
// its own name, and the rows of the batch go out in order. Meanwhile the next batch is written, while up
// to kBatchesChecked batches are read back. An export ended at any point has reported as done only files
// that were verified under their own names.
class ExportBatch {
public:
    // The note of a file whose flush failed (the file is deleted by it).
    using FlushNote = std::function<std::string(const std::string& name, int err)>;

    ExportBatch(const DestFolder& folder, FlushNote flush_note, std::vector<ExportedFile>& rows)
        : folder_(folder), flush_note_(std::move(flush_note)), rows_(rows) {
        for (size_t i = 0; i < kBatchesChecked; ++i) check_buffers_.emplace_back(kHashBlock);
    }
    ~ExportBatch() { wait_all(); }

    // The next file, of `size` bytes, for `slot` of the result table: a batch it would overfill is
    // flushed first, so a big file always leads a batch of its own and shows its progress.
    BatchFile next(ExportedFile row, size_t slot) {
        if (!files_.empty() && (files_.size() >= kBatchFiles || add_saturating(bytes_, row.size) > kBatchBytes))
            flush();
        BatchFile f;
        f.row = std::move(row);
        f.slot = slot;
        f.batch = written_batches_;
        if (files_.empty()) f.live = &lines_;
        return f;
    }

    // A free name in the destination that no file of this batch or of those being read back waits to
    // take either.
    std::optional<std::string> free_name(const std::string& wanted) const {
        return first_free_name(wanted, [&](const std::string& n) {
            if (taken_.count(n) > 0 || platform::name_taken(folder_.fd.get(), n)) return true;
            return std::any_of(checking_.begin(), checking_.end(), [&](const Checking& c) { return c.names.count(n) > 0; });
        });
    }

    // Creates `f`'s temporary file. Another export writing into the same folder may take the name
    // between the look and the create: the file then goes under the next free name for `wanted`.
    int create(const std::string& wanted, BatchFile& f) {
        for (;;) {
            const int err = folder_.create(f.row.name, f.out);
            if (err != EEXIST) return err;
            taken_.insert(f.row.name);
            const auto next = free_name(wanted);
            if (!next) return err;
            f.start(*next);
        }
    }

    void add(BatchFile f) {
        if (f.live && f.expect.empty()) {
            lines_.print(f.batch, export_event::Row{f.row});  // a failed first file holds nothing up
            rows_[f.slot] = std::move(f.row);
            ++reported_;
            return;
        }
        if (!f.expect.empty()) taken_.insert(f.row.name);
        bytes_ = add_saturating(bytes_, f.row.size);
        files_.push_back(std::move(f));
    }

    // Hands the batch written so far to a reading-back thread, once there is room for one more.
    void flush() {
        if (files_.empty()) return;
        // A crash between writing and flushing, for tests: earlier batches stay as reported.
        if (fault_injected("export-mid-batch")) {
            wait_all();
            if (reported_ > 0) {
                std::fflush(nullptr);
                std::_Exit(9);
            }
        }
        if (checking_.size() >= kBatchesChecked) wait_oldest();
        const uint64_t batch = written_batches_++;
        Checking& c = checking_.emplace_back();
        c.names = std::move(taken_);
        taken_.clear();
        bytes_ = 0;
        c.thread = std::thread([this, batch, files = std::move(files_)]() mutable { check(batch, files); });
        files_.clear();
    }

    // Every batch flushed and read back, every row out.
    void finish() {
        flush();
        wait_all();
    }

private:
    // A batch being read back: its thread, and the names its files wait to take.
    struct Checking {
        std::thread thread;
        std::set<std::string> names;
    };

    void wait_oldest() {
        checking_.front().thread.join();
        checking_.pop_front();
    }
    void wait_all() {
        while (!checking_.empty()) wait_oldest();
    }

    void check(uint64_t batch, std::vector<BatchFile>& files) {
        // Names are given and files removed in the user's folder: as the user, like every step there.
        platform::ActingAsUser as_user(platform::invoking_user());
        flush_files(files);
        // Out of the page cache, then all asked for again at once (the first window of each): the device
        // serves the whole batch's read-backs together instead of one small file after another.
        for (auto& f : files)
            if (!f.expect.empty()) platform::read_ahead(f.out.get(), 0, kCacheWindow);
        // At most kBatchesChecked batches are read back at a time, and they come in turn: batch n's
        // buffer is free again by the time batch n + kBatchesChecked starts.
        const std::span<uint8_t> buffer = check_buffers_[batch % kBatchesChecked].span();
        for (auto& f : files)
            if (!f.expect.empty()) verify(f, buffer);
        const bool named = std::any_of(files.begin(), files.end(), [](const BatchFile& f) { return f.row.ok; });
        // The verified files' names are made durable too before their rows say they are there. A disk
        // that would not keep them may lose them at the next unplugging: those files are not recovered,
        // and their names go, so that what is left in the folder is what the rows say.
        if (named) {
            const int err = fault_injected("export-folder-flush") ? EIO : platform::flush_folder(folder_.fd.get());
            if (err != 0) {
                for (auto& f : files) {
                    if (!f.row.ok) continue;
                    // Its row says it failed either way; a copy that cannot even be removed is what the
                    // flush failure left, and nothing more can be done for it here.
                    (void)platform::remove_file(folder_.fd.get(), f.row.name);
                    f.row.ok = false;
                    f.failed(flush_note_(f.row.name, err));
                }
            }
        }
        std::string text;
        for (auto& f : files) {
            if (!f.live) {
                if (f.started) text += export_event_text(export_event::Start{f.row.name, f.row.rel, f.row.size});
                if (f.done_bytes) text += export_event_text(export_event::Bytes{f.row.name, *f.done_bytes, f.row.size});
            }
            text += export_event_text(export_event::Row{f.row});
            rows_[f.slot] = std::move(f.row);
        }
        reported_ += files.size();
        lines_.release(batch, std::move(text));
    }

    // Every written file of the batch on the device and out of the page cache. All of them are sent to
    // the device before the first is waited for, so that one commit of the file system's journal takes
    // the whole batch; a file whose flush fails fails alone. Up to kFlushers files are flushed at once,
    // by this thread and helpers (fewer when the system gives no more threads): a batch of small files
    // one after another waited for the device's cache once per file.
    void flush_files(std::vector<BatchFile>& files) {
        std::vector<BatchFile*> waiting;
        for (auto& f : files)
            if (!f.expect.empty()) waiting.push_back(&f);
        for (BatchFile* f : waiting) platform::start_writeback(f->out.get());
        std::vector<int> errors(waiting.size(), 0);
        std::atomic<size_t> next = 0;
        auto flush_some = [&] {
            for (size_t i; (i = next++) < waiting.size();) errors[i] = platform::flush_and_forget(waiting[i]->out.get());
        };
        std::vector<std::thread> flushers;
        for (size_t i = 1; i < std::min(kFlushers, waiting.size()); ++i) {
            try {
                flushers.emplace_back(flush_some);
            } catch (const std::system_error&) {
                break;
            }
        }
        flush_some();
        for (auto& t : flushers) t.join();
        for (size_t i = 0; i < waiting.size(); ++i)
            if (errors[i] != 0) waiting[i]->failed(flush_note_(waiting[i]->row.name, errors[i]));
    }

    void verify(BatchFile& f, std::span<uint8_t> buffer) {
        auto back = folder_.read_back(f.row.name, f.out.get(), buffer);
        // A file without a name is named through its descriptor; it is closed after.
        std::optional<std::string> not_named;
        if (back && *back == f.expect) not_named = folder_.commit(f.row.name, f.out.get());
        f.out.reset();
        if (!back) {
            f.failed(readback_note(folder_.discard(f.row.name), back.error()));
        } else if (*back != f.expect) {
            f.failed(mismatch_note(folder_.discard(f.row.name)));
        } else if (not_named) {
            f.failed(*not_named);
        } else {
            f.row.ok = true;
            f.row.sha256 = f.expect;
        }
    }

    const DestFolder& folder_;
    FlushNote flush_note_;
    std::vector<ExportedFile>& rows_;
    OrderedLines lines_;
    // The batch being written (this thread's): its number, files, the names they take and their bytes
    uint64_t written_batches_ = 0;
    std::vector<BatchFile> files_;
    std::set<std::string> taken_;
    uint64_t bytes_ = 0;
    // The batches being read back, oldest first, and their readers' buffers
    std::deque<Checking> checking_;
    std::vector<platform::IoBuffer> check_buffers_;
    std::atomic<uint64_t> reported_ = 0;
};

// ---- Indexed mode ----

struct CardReader {
    const DeviceHandle& card;
    const IndexFile& index;
};

// Hashes blocks on a thread of its own, one after another: a block read from the card is hashed while
// it is written and while the next one is read.
class BlockHasher {
public:
    BlockHasher() : thread_([this] { run(); }) {}
    ~BlockHasher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Adds `data` to `h` once the block before it is in. `data` must stay as it is until the next call
    // or wait() returns.
    void hash(Sha256& h, std::span<const uint8_t> data) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !job_; });
        job_ = Job{&h, data};
        changed_.notify_all();
    }
    // Every block handed over is in its digest.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !job_; });
    }

private:
    struct Job {
        Sha256* h;
        std::span<const uint8_t> data;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return job_ || stop_; });
            if (!job_) return;
            const Job job = *job_;
            lock.unlock();
            job.h->update(job.data);
            lock.lock();
            job_.reset();
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Job> job_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is there
};

// The two blocks an entry is copied through, in turn, and the thread that hashes them.
struct CopyBlocks {
    platform::IoBuffer block[2] = {platform::IoBuffer(kExportBlock), platform::IoBuffer(kExportBlock)};
    BlockHasher hasher;
    std::vector<uint8_t> held;  // a file proven in memory before it is written
};

// The manifest of the files in `s`, and where it went (or why it could not be written) noted in `s`.
void write_manifest(const DestFolder& folder, ManifestFacts m, ExportSummary& s) {
    m.files = s.files;
    const ManifestWrite w = write_export_manifest(folder.fd.get(), folder.path, m);
    s.manifest_path = w.path;
    s.manifest_error = w.error;
}

// Reads the entry from the card at its recorded address, block by block (in the two buffers in turn),
// handing each block to `take` as it arrives. "" when every byte arrived, else the row's note: of a read
// that failed, of a card that ended inside the file, or the note `take` gave to stop.
std::string read_card_entry(const CardReader& src, const IndexEntry& e, CopyBlocks& blocks,
                            const std::function<std::string(std::span<const uint8_t>)>& take) {
    const uint64_t ss = src.index.sector_size;
    const uint64_t start = src.index.partition_start_sector;
    // Addresses come from a file on disk: nothing outside the card as recorded is read, whatever the
    // entry says (and the card is never read past its end).
    const uint64_t extent =
        src.index.device_bytes != 0 ? std::min(src.index.device_bytes, src.card.length) : src.card.length;
    const auto address = byte_address(e.sector, start, ss);
    if (!address || *address > extent || e.len > extent - *address)
        return "这个文件记下的位置超出了卡的范围（记录不对），没有去读卡。";
    uint64_t offset = *address;
    size_t turn = 0;
    for (uint64_t done = 0; done < e.len;) {
        const uint64_t chunk = std::min<uint64_t>(e.len - done, kExportBlock);
        std::string stop;
        auto got = read_at_each(src.card, src.index.sector_size, offset, chunk, blocks.block[turn++ % 2].span(),
                                [&](std::span<const uint8_t> piece) {
                                    if (!stop.empty()) return;
                                    stop = take(piece);
                                    // A piece the same buffer is read into again is hashed first.
                                    if (piece.size() < chunk) blocks.hasher.wait();
                                });
        if (!got) return card_read_failure(src.card, offset + chunk, got.error());
        if (!stop.empty()) return stop;
        if (*got < chunk) return card_read_failure(src.card, offset + chunk, "");
        done += chunk;
        offset += (chunk + ss - 1) / ss * ss;
    }
    return "";
}

// The note of a file whose bytes read from the card do not match the digest the scan recorded. No digit
// of what was read goes into it: a refusal must not tell what lies on the card.
std::string card_mismatch_note(const IndexEntry& e) {
    return e.verified ? "这次读到的和扫描时不一样。这张卡在这之后被写过、或者中途拔插换过卡，这个文件没法还原。插回扫描时那张卡再试一次。"
                      : "导出内容与扫描时记录的校验值不一致，没法确定是哪一段的问题。为了不留一份内容不确定的文件，这一份没有写出。";
}

// Files up to this size are read from the card into memory and proven there before a byte of them is
// written, where the destination cannot hold a file without a name; larger ones are read twice.
constexpr uint64_t kProvenInMemory = 64ull << 20;

// Writes `bytes` into `f`'s file as the card gave them, with its progress frames: "" or the note.
std::string write_block(BatchFile& f, std::span<const uint8_t> bytes, uint64_t& written) {
    if (int err = platform::write_fully(f.out.get(), bytes.data(), bytes.size())) return write_failure(err);
    written += bytes.size();
    if (int err = f.wrote(written)) return write_failure(err);
    return "";
}

// The entry read from the card into a file without a name: its bytes are hashed as they are written, and
// a file whose digest does not match is closed without ever having had a name. "" or the note.
std::string card_into_unnamed(const CardReader& src, const IndexEntry& e, BatchFile& f, CopyBlocks& blocks,
                              Sha256& h, uint64_t& written) {
    return read_card_entry(src, e, blocks, [&](std::span<const uint8_t> piece) {
        blocks.hasher.hash(h, piece);
        return write_block(f, piece, written);
    });
}

// The entry read from the card and proven before anything of it is written into the named temporary file:
// in memory when it is small enough, else by a first read that takes the digest of the whole and of each
// block, and a second read that writes a block only once it matches the first read's. "" or the note; a
// note before `f` has a file means nothing was written.
std::string card_proven_first(const CardReader& src, const IndexEntry& e, BatchFile& f, ExportBatch& batch,
                              CopyBlocks& blocks, const std::string& wanted, uint64_t& written) {
    Sha256 h;
    const bool in_memory = e.len <= kProvenInMemory && !fault_injected("export-read-twice");
    std::vector<uint8_t>& held = blocks.held;
    held.clear();
    std::vector<Digest> block_digests;
    std::string failure = read_card_entry(src, e, blocks, [&](std::span<const uint8_t> piece) {
        h.update(piece.data(), piece.size());
        if (in_memory) {
            held.insert(held.end(), piece.begin(), piece.end());
        } else {
            Sha256 b;
            b.update(piece.data(), piece.size());
            block_digests.push_back(b.finish());
        }
        return std::string();
    });
    if (!failure.empty()) return failure;
    if (to_hex(h.finish()) != e.sha256) return card_mismatch_note(e);

    if (int err = batch.create(wanted, f)) return "创建目标文件失败: " + lumivor::error_text(err);
    if (in_memory) {
        const std::span<const uint8_t> all(held);
        for (uint64_t at = 0; at < all.size() && failure.empty(); at += kExportBlock)
            failure = write_block(f, all.subspan(at, std::min<uint64_t>(kExportBlock, all.size() - at)), written);
        return failure;
    }
    size_t block = 0;
    return read_card_entry(src, e, blocks, [&](std::span<const uint8_t> piece) -> std::string {
        Sha256 b;
        b.update(piece.data(), piece.size());
        if (block >= block_digests.size() || b.finish() != block_digests[block++])
            return "第二遍从卡上读到的和第一遍不一样（卡可能被拔插或换过），这个文件没有写出。插回扫描时那张卡再试一次。";
        return write_block(f, piece, written);
    });
}

// Writes one entry into the batch: read from the card (or, for an entry whose carved copy the index
// keeps, from that copy) and checked against its recorded digest; the read-back comes with the flush.
// Bytes of the card reach a place she can open only once their digest matched.
void write_entry(const CardReader& src, const fs::path& session, const IndexEntry& e, size_t slot,
                 const DestFolder& folder, ExportBatch& batch, CopyBlocks& blocks) {
    BatchFile f = batch.next(ExportedFile{e.name, e.rel, "", "", e.len, false, e.kept_copy}, slot);
    auto done = [&] { batch.add(std::move(f)); };

    // A kept copy is the only whole copy of a file the card holds in pieces: read it, not the card.
    platform::Fd copy;
    if (e.kept_copy) {
        if (int err = platform::open_regular_beneath(session.string(), e.rel, copy)) {
            f.failed(fmt::format("读源文件失败: 打开失败 {}: {}", (session / e.rel).string(), lumivor::error_text(err)));
            return done();
        }
    }

    const std::string wanted = dest_file_name(e.name);
    const auto name = batch.free_name(wanted);
    if (!name) {
        f.failed("同名文件已超过 9999 份，为避免覆盖已跳过：" + e.name);
        return done();
    }
    f.start(*name);

    if (e.sha256.empty()) {
        // Nothing recorded to compare with: such a file can never be shown as verified, and nothing of
        // it is read.
        f.failed("扫描时没有记下这个文件的校验值，没法确定读到的内容和扫描时一样。为了不留一份内容不确定的文件，这一份没有写出。");
        return done();
    }

    uint64_t written = 0;
    std::string failure;
    std::string computed;
    if (!e.kept_copy && !folder.unnamed) {
        failure = card_proven_first(src, e, f, batch, blocks, wanted, written);
        if (!failure.empty()) {
            // Before its file was made, nothing was written; after, only proven bytes, which go too.
            if (f.out.valid()) f.abandon(folder, failure);
            else f.failed(failure);
            return done();
        }
        computed = e.sha256;
    } else {
        if (int err = batch.create(wanted, f)) {
            f.failed("创建目标文件失败: " + lumivor::error_text(err));
            return done();
        }
        Sha256 h;
        if (e.kept_copy) {
            // Blocks are read into the two buffers in turn: one is hashed while the next is read into the other.
            size_t turn = 0;
            while (written < e.len) {
                const platform::IoBuffer& buffer = blocks.block[turn++ % 2];
                const size_t want = static_cast<size_t>(std::min<uint64_t>(e.len - written, kExportBlock));
                const platform::ReadOutcome r = platform::read_some(copy.get(), buffer.data(), want);
                if (r.error) {
                    failure = fmt::format("读源文件失败: 读取失败 {}: {}", (session / e.rel).string(), lumivor::error_text(r.error));
                    break;
                }
                if (r.bytes == 0) break;  // shorter than recorded: the digest tells
                blocks.hasher.hash(h, std::span<const uint8_t>(buffer.data(), r.bytes));
                failure = write_block(f, std::span<const uint8_t>(buffer.data(), r.bytes), written);
                if (!failure.empty()) break;
            }
        } else {
            failure = card_into_unnamed(src, e, f, blocks, h, written);
        }
        blocks.hasher.wait();
        if (!failure.empty()) {
            f.abandon(folder, failure);
            return done();
        }
        computed = to_hex(h.finish());
    }
    f.written(written);

    if (computed != e.sha256) {
        f.abandon(folder, card_mismatch_note(e));
    } else {
        // Only a verified file carries the digest of what was read; a copy says in its note what it is.
        if (e.kept_copy) f.row.note = std::string(kCopyNote) + std::string(kKeptCopyWhy);
        f.expect = computed;
    }
    done();
}

// ---- Copy mode ----

std::string copy_failure_note(const DestFolder& folder, const std::string& name, const std::string& error) {
    if (folder.discard(name)) return "复制失败: " + error;
    return fmt::format("复制失败: {}（目标残留不完整文件，删不掉）", error);
}

// Writes one carved file into the batch; its row carries the source's digest whatever happens later.
void write_product(const fs::path& session, const ProductFile& p, size_t slot, const DestFolder& folder,
                   ExportBatch& batch, const platform::IoBuffer& buffer, const platform::IoBuffer& hash_buffer) {
    const std::string base = p.rel.substr(p.rel.rfind('/') == std::string::npos ? 0 : p.rel.rfind('/') + 1);
    BatchFile f = batch.next(ExportedFile{base, p.rel, "", "", p.size, false, true}, slot);
    auto done = [&] { batch.add(std::move(f)); };
    const std::string source = (session / p.rel).string();

    const auto name = batch.free_name(dest_file_name(base));
    if (!name) {
        f.failed("同名文件已超过 9999 份，为避免覆盖已有文件已跳过：" + base);
        return done();
    }
    f.start(*name);

    // The product is opened beneath the session folder without following any link.
    auto open_source = [&](platform::Fd& fd) { return platform::open_regular_beneath(session.string(), p.rel, fd); };
    {
        platform::Fd in;
        lumivor::Result<std::string> digest = lumivor::fail("");
        if (int err = open_source(in))
            digest = lumivor::fail(fmt::format("打开失败 {}: {}", source, lumivor::error_text(err)));
        else
            digest = hash_fd(in.get(), hash_buffer.span(), source);
        if (!digest) {
            f.failed("读源文件失败: " + digest.error());
            return done();
        }
        f.row.sha256 = *digest;
    }

    platform::Fd in;
    if (int err = open_source(in)) {
        f.failed("复制失败: " + lumivor::error_text(err));
        return done();
    }
    if (int err = batch.create(dest_file_name(base), f)) {
        f.failed("复制失败: " + lumivor::error_text(err));
        return done();
    }
    uint64_t written = 0;
    std::string failure;
    for (;;) {
        const platform::ReadOutcome r = platform::read_some(in.get(), buffer.data(), buffer.size());
        if (r.error) {
            failure = lumivor::error_text(r.error);
            break;
        }
        if (r.bytes == 0) break;
        if (int err = platform::write_fully(f.out.get(), buffer.data(), r.bytes)) {
            failure = lumivor::error_text(err);
            break;
        }
        written += r.bytes;
        if (int err = f.wrote(written)) {
            failure = lumivor::error_text(err);
            break;
        }
    }
    if (!failure.empty()) {
        f.out.reset();
        f.failed(copy_failure_note(folder, f.row.name, failure));
        return done();
    }
    f.written(written);
    f.expect = f.row.sha256;
    // Intact as the scan left it, but not read back from the card: its row says so.
    f.row.note = std::string(kCopyNote) + std::string(kCarvedCopyWhy);
    done();
}

ExportResult<ExportSummary> export_copy_mode(const fs::path& session, const ExportSelection& selection,
                                             const std::string& dest) {
    using K = ExportErrorKind;
    auto recorded = read_session_json(session);
    if (!recorded) return export_error(K::Other, recorded.error());
    const auto dirs = list_recovered_dirs(session);
    if (dirs.empty())
        return export_error(K::Other,
                            fmt::format("这个 session 里没有恢复产物目录（recovered / recovered.N）：{}", session.string()));
    auto products = collect_products(session, dirs);
    if (!products) return export_error(K::Other, products.error());
    if (products->empty()) return export_error(K::Other, "这个 session 没有可导出的文件");
    auto chosen = select_products(*products, selection, session);
    if (!chosen) return chosen.failure();
    const auto& picked = *chosen;

    const DeviceIdentity card = current_card_identity(*recorded);
    uint64_t total = 0;
    for (const auto& p : picked.items) total = add_saturating(total, p.size);
    auto checked = check_destination(card, dest, need_bytes(total), picked.items.size(), total, true);
    if (!checked) return checked.failure();
    const auto& info = *checked;
    // From here on every file operation is in the user's folders (the carved copies and the
    // destination): made as the user, so the kernel decides what is allowed.
    platform::ActingAsUser as_user(platform::invoking_user());
    DestFolder folder;
    if (auto err = open_dest(info, folder)) return *err;

    print_export_event(export_event::Total{picked.items.size(), total});
    const platform::IoBuffer buffer(kExportBlock), hash_buffer(kHashBlock);
    ExportSummary s;
    s.source_device = recorded->device;
    s.source_disk = recorded->disk_number;
    s.dest_dir = info.dest_dir;
    s.dest_disk = info.dest_disk;
    s.skipped_by_cleanup = picked.skipped;
    s.files.resize(picked.items.size());
    ExportBatch batch(
        folder, [&](const std::string& name, int err) { return copy_failure_note(folder, name, lumivor::error_text(err)); },
        s.files);
    for (size_t i = 0; i < picked.items.size(); ++i)
        write_product(session, picked.items[i], i, folder, batch, buffer, hash_buffer);
    batch.finish();

    ManifestFacts m;
    m.indexed = false;
    m.session_id = recorded->session_id;
    m.source_device = recorded->device;
    m.source_disk = recorded->disk_number;
    m.dest_disk = info.dest_disk;
    m.selection = selection;
    m.skipped_by_cleanup = picked.skipped;
    write_manifest(folder, std::move(m), s);
    return s;
}

std::string some_or_none(const std::optional<uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

std::string null_or(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "null"; }

std::string card_missing(const std::string& device, const std::string& error) {
    return fmt::format("读不到源设备（卡插着吗？）：{}\n{}", device_name_for_user(device), error);
}

std::string other_card(const DeviceIdentity& index, const DeviceIdentity& now) {
    return fmt::format("现在插着的不是原来那张卡\n\n这次恢复是在 {}（{}）上做的，现在这块是 {}（{}）。\n请把原来那张卡插回来再恢复——按地址读的是**原卡**，换一块盘读出来的只会是别人的数据。",
                       index.fingerprint, human_size(index.device_bytes), now.fingerprint, human_size(now.device_bytes));
}

// The card the session names, found, checked and open: every byte the export reads of the card is
// read through this one handle, so the card read is the card checked.
ExportResult<ScannedCard> session_card(const SessionIdentity& recorded, bool dry_run) {
    using K = ExportErrorKind;
    if (!readable_for_user(recorded.device))
        return export_error(K::Card, fmt::format("不能从这里读：{}\n{}", device_name_for_user(recorded.device), kNotHersToRead));
    // The card is looked for before anything is said of the name it had: put back, it has another. A
    // disk is taken for it only for what it holds, and nothing more of one that is not is read.
    auto card = open_scanned_card(recorded);
    if (!card) {
        const CardProblem& why = card.failure();
        switch (why.fault) {
        case CardFault::Edited: return export_error(K::Other, why.text);
        case CardFault::NotSame: return export_error(K::Card, other_card(recorded, why.now));
        case CardFault::Changed:
            return export_error(K::Card, fmt::format("现在插着的不是原来那张卡，或者它已经不是扫描时的样子。\n\n{}", why.text));
        case CardFault::Missing:
            if (dry_run)
                return export_error(K::Card, card_missing(recorded.device, why.text) +
                                                 "\n\n恢复要回卡上按地址重新读一遍，所以卡必须插着。");
            return export_error(K::Other, card_missing(recorded.device, why.text));
        default: return export_error(K::Card, why.text);
        }
    }
    return std::move(*card);
}

// The index, as the export holds it, read only once the card is checked. Root reading the card for her
// holds only an index it sealed, read by read_sealed_index, so an index she made as large as the reader
// allows, or put in place of the one checked, is refused for the price of reading it, whatever number
// the card has now. An image file is read with her rights, and so is its index.
ExportResult<IndexFile> held_index(const fs::path& session, const ScannedCard& card) {
    auto index = [&]() -> lumivor::Result<IndexFile> {
        if (!card.as_root) return read_index_json(session);
        const auto key = platform::read_root_key(false);
        if (!key) return lumivor::fail(std::string(kIndexEdited));
        return read_sealed_index(*key, session);
    }();
    if (!index) return export_error(ExportErrorKind::Other, index.error());
    return std::move(*index);
}

// Whether the index is of the card checked: it must carry its fingerprint and name the device the
// session records; root reads by addresses only on the card of the size it sealed (a size of 0 is no
// card's).
std::optional<ExportError> index_of_card(const IndexFile& index, const SessionIdentity& recorded,
                                         const ScannedCard& card) {
    using K = ExportErrorKind;
    if (index.fingerprint.empty())
        return export_error(K::Card, "索引里没有记下卡的指纹，没法确认读的是原来那张卡，不能按地址导出。");
    if (recorded.device != index.device || recorded.fingerprint != index.fingerprint)
        return export_error(K::Card, fmt::format("索引记下的卡（{}，{}）和会话记录的（{}，{}）对不上，不能按地址导出。",
                                                 index.device, index.fingerprint, recorded.device,
                                                 recorded.fingerprint));
    if (card.identity.fingerprint != index.fingerprint ||
        (card.as_root && (index.device_bytes == 0 || card.identity.device_bytes != index.device_bytes)))
        return export_error(K::Card, other_card(recorded, card.identity));
    return std::nullopt;
}

// The session's checked card and the index of it, in that order.
struct IndexedCard {
    ScannedCard card;
    IndexFile index;
};

ExportResult<IndexedCard> indexed_card(const fs::path& session, bool dry_run) {
    auto recorded = read_session_json(session);
    if (!recorded) return export_error(ExportErrorKind::Other, recorded.error());
    auto card = session_card(*recorded, dry_run);
    if (!card) return card.failure();
    auto index = held_index(session, *card);
    if (!index) return index.failure();
    if (auto wrong = index_of_card(*index, *recorded, *card)) return *wrong;
    return IndexedCard{std::move(*card), std::move(*index)};
}

}  // namespace

ExportResult<ExportSummary> export_files_indexed(const fs::path& session, ScannedCard card, const IndexFile& index,
                                                 const ExportSelection& selection, const std::string& dest) {
    auto chosen = select_entries(index.entries, selection, true);
    if (!chosen) return chosen.failure();
    const auto& picked = *chosen;

    uint64_t total = 0;
    for (const auto& e : picked.items) total = add_saturating(total, e.len);
    const DeviceIdentity id = load_session_identity(card.identity.device, session, card.identity);
    auto checked = check_destination(id, dest, need_bytes(total), picked.items.size(), total, true);
    if (!checked) return checked.failure();
    const auto& info = *checked;
    // From here on every file operation is in the user's folders (the destination, kept copies in the
    // session): made as the user, so the kernel decides what is allowed. The card stays open with root's
    // rights.
    platform::ActingAsUser as_user(platform::invoking_user());
    DestFolder folder;
    if (auto err = open_dest(info, folder)) return *err;

    // One pass over the card in one direction; rows stay in selection order.
    std::vector<size_t> order(picked.items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return picked.items[a].sector < picked.items[b].sector; });

    print_export_event(export_event::Total{picked.items.size(), total});
    CopyBlocks blocks;
    std::vector<ExportedFile> rows(picked.items.size());
    const CardReader reader{card.handle, index};
    ExportBatch batch(
        folder,
        [&](const std::string& name, int err) {
            folder.discard(name);
            return write_failure(err);
        },
        rows);
    for (size_t i : order) write_entry(reader, session, picked.items[i], i, folder, batch, blocks);
    batch.finish();
    card.handle.fd.reset();

    ExportSummary s;
    // The card that was read, under the name it has now: put back, it may have another than the index's.
    s.source_device = card.identity.device;
    s.source_disk = device_disk_number(card.identity.device);
    s.dest_dir = info.dest_dir;
    s.dest_disk = info.dest_disk;
    s.skipped_by_cleanup = picked.skipped;
    s.files = std::move(rows);

    ManifestFacts m;
    m.indexed = true;
    m.session_id = index.session_id;
    m.source_device = s.source_device;
    m.source_disk = s.source_disk;
    m.dest_disk = info.dest_disk;
    m.partition_start_sector = index.partition_start_sector;
    m.sector_size = index.sector_size;
    m.selection = selection;
    m.skipped_by_cleanup = picked.skipped;
    write_manifest(folder, std::move(m), s);
    return s;
}

ExportResult<ExportSummary> export_session(const fs::path& session, const ExportSelection& selection,
                                           const std::string& dest) {
    if (auto gate = organize_gate(session)) return *gate;
    if (has_index_file(session)) {
        auto indexed = indexed_card(session, false);
        if (!indexed) return indexed.failure();
        return export_files_indexed(session, std::move(indexed->card), indexed->index, selection, dest);
    }
    return export_copy_mode(session, selection, dest);
}

std::string dry_run_success_line(uint64_t files, uint64_t bytes, uint64_t skipped, const DestinationInfo& info,
                                 const std::optional<uint32_t>& source_disk, bool card_ok) {
    return fmt::format(
        "{{\"ok\": true, \"files\": {}, \"bytes\": {}, \"skipped\": {}, \"dest_dir\": \"{}\", \"dest_disk\": {}, "
        "\"source_disk\": {}, \"card_ok\": {}}}",
        files, bytes, skipped, json_escape(info.dest_dir.string()), null_or(info.dest_disk), null_or(source_disk),
        card_ok ? "true" : "false");
}

std::string dry_run_failure_line(const ExportError& e) {
    return fmt::format("{{\"ok\": false, \"kind\": \"{}\", \"code\": {}, \"error\": \"{}\"}}", export_kind_json(e.kind),
                       export_kind_code(e.kind), json_escape(e.message));
}

namespace {

// The dry run: every check of the real run, nothing written.
ExportResult<std::string> dry_run(const fs::path& session, const ExportSelection& selection, const std::string& dest) {
    using K = ExportErrorKind;
    if (auto gate = organize_gate(session)) return *gate;
    std::vector<IndexEntry> entries;
    bool indexed_mode = false;
    DeviceIdentity card;
    bool card_ok = false;
    if (has_index_file(session)) {
        auto indexed = indexed_card(session, true);
        if (!indexed) return indexed.failure();
        entries = std::move(indexed->index.entries);
        indexed_mode = true;
        const DeviceIdentity& current = indexed->card.identity;
        card = load_session_identity(current.device, session, current);
        card_ok = true;
    } else {
        auto recorded = read_session_json(session);
        if (!recorded) return export_error(K::Other, recorded.error());
        const auto dirs = list_recovered_dirs(session);
        if (dirs.empty())
            return export_error(K::Other, fmt::format("这个 session 里没有恢复产物目录（recovered / recovered.N）：{}",
                                                      session.string()));
        auto products = collect_products(session, dirs);
        if (!products) return export_error(K::Other, products.error());
        if (products->empty()) return export_error(K::Other, "这个 session 没有可导出的文件");
        for (const auto& p : *products) {
            IndexEntry e;
            e.rel = p.rel;
            const size_t slash = p.rel.rfind('/');
            e.name = slash == std::string::npos ? p.rel : p.rel.substr(slash + 1);
            e.len = p.size;
            e.cleaned = true;
            e.decoded = true;
            entries.push_back(std::move(e));
        }
        card = current_card_identity(*recorded);
    }
    auto chosen = select_entries(entries, selection, indexed_mode);
    if (!chosen) return chosen.failure();
    const auto& picked = *chosen;
    uint64_t total = 0;
    for (const auto& e : picked.items) total = add_saturating(total, e.len);
    auto checked = check_destination(card, dest, need_bytes(total), picked.items.size(), total, false);
    if (!checked) return checked.failure();
    return dry_run_success_line(picked.items.size(), total, picked.skipped, *checked,
                                card.disk_number, card_ok);
}

void put_line(FILE* stream, const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

constexpr const char* kUsage = "用法: salvor export --session <session目录> --files <all|清单> --dest <目标目录> [--dry-run]";

struct ExportRequest {
    std::string session;
    ExportSelection selection;
    std::string dest;
    bool dry_run = false;
};

// The request the options make, or the line that says what is wrong with them.
lumivor::Result<ExportRequest> parse_export_args(const Args& args) {
    if (args.empty()) return lumivor::fail(kUsage);
    std::optional<std::string> session, files, dest;
    bool dry = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<std::string>* slot = a == "--session" ? &session : a == "--files" ? &files : a == "--dest" ? &dest : nullptr;
        if (a == "--dry-run") {
            dry = true;
        } else if (slot) {
            *slot = i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::nullopt;
        } else {
            return lumivor::fail("未知参数: " + a);
        }
    }
    if (!session || !files || !dest) return lumivor::fail(kUsage);
    // Her list, her session and her destination are read with her rights (the dispatch table's mode for
    // this verb); only the card and the disks the destination stores on are read with root's.
    auto selection = parse_files_option(*files);
    if (!selection) return lumivor::fail(selection.error());
    return ExportRequest{std::move(*session), std::move(*selection), std::move(*dest), dry};
}

// The dry run, told by its one verdict line on standard output.
int report_dry_run(const ExportRequest& r) {
    auto verdict = dry_run(r.session, r.selection, r.dest);
    if (!verdict) {
        put_line(stdout, dry_run_failure_line(verdict.failure()));
        return export_kind_code(verdict.failure().kind);
    }
    put_line(stdout, *verdict);
    return lumivor::kExitDone;
}

void print_heading(const ExportRequest& r) {
    put_line(stdout, "=== salvor export ===");
    put_line(stdout, "会话    : " + r.session);
    put_line(stdout, "目标    : " + r.dest);
    put_line(stdout, "");
}

int report_refusal(const ExportError& e) {
    // The verdict line of a dry run too, on standard output: the exit code alone does not tell a card
    // refused from a place refused, and the shell shows each with its own reason and way on.
    put_line(stdout, dry_run_failure_line(e));
    put_line(stderr, "✗ " + e.message);
    return export_kind_code(e.kind);
}

struct ExportTally {
    uint64_t bytes = 0;
    uint64_t ok = 0;
    uint64_t read_back = 0;  // written and checked against the card
    uint64_t copies() const { return ok - read_back; }
};

ExportTally tally(const ExportSummary& s) {
    ExportTally t;
    for (const auto& f : s.files) {
        t.bytes = add_saturating(t.bytes, f.size);
        t.ok += f.ok ? 1 : 0;
        t.read_back += read_back_from_card(f) ? 1 : 0;
    }
    return t;
}

void print_summary(const ExportSummary& s, const ExportTally& t) {
    put_line(stdout, "");
    put_line(stdout, fmt::format("源设备  : {}（物理磁盘 {}）", s.source_device, some_or_none(s.source_disk)));
    put_line(stdout, fmt::format("目标盘  : {}（物理磁盘 {}）", s.dest_dir.string(), some_or_none(s.dest_disk)));
    if (s.skipped_by_cleanup > 0)
        put_line(stdout, fmt::format("清理视图 : 跳过 {} 个（重复/无效碎片/垃圾），只导出剩下的", s.skipped_by_cleanup));
    // Only a file read back from the card and matching counts as checked; a copy the scan left is intact,
    // but nothing proves it is what the card holds.
    if (t.copies() == 0)
        put_line(stdout, fmt::format("\n合计 {} 个文件，{}；校验一致 {}/{}\n", s.files.size(), human_size(t.bytes), t.ok,
                                     s.files.size()));
    else
        put_line(stdout, fmt::format("\n合计 {} 个文件，{}；校验一致 {}/{}；另有 {} 个是{}\n", s.files.size(),
                                     human_size(t.bytes), t.read_back, s.files.size(), t.copies(), kCopyNote));
    // Only a manifest that exists is announced: the shell takes the export's folder and history from it.
    if (s.manifest_error.empty())
        put_line(stdout, "清单: " + s.manifest_path.string());
    else
        put_line(stdout, fmt::format("⚠ 导出清单没写成（{}）：{}", s.manifest_error, s.manifest_path.string()));
}

// The result line, and the exit code it stands for.
int print_verdict(const ExportSummary& s, const ExportTally& t) {
    if (!s.files.empty() && t.read_back == s.files.size()) {
        put_line(stdout, "结果: 导出成功，所有文件哈希与 session 产物一致 ✓");
        return lumivor::kExitDone;
    }
    if (!s.files.empty() && t.ok == s.files.size()) {
        put_line(stdout, fmt::format("结果: 文件都已导出，其中 {} 个是{} ⚠", t.copies(), kCopyNote));
        return lumivor::kExitDone;
    }
    if (s.files.empty()) {
        put_line(stdout, "结果: 没有导出任何文件：这次扫描的记录里没有可以导出的文件 ✗");
        return lumivor::kExitFailed;
    }
    put_line(stdout, "结果: 有文件校验失败 ✗（见上面 ✗ 行）");
    return lumivor::kExitFailed;
}

}  // namespace

int cmd_export(const Args& args) {
    auto request = parse_export_args(args);
    if (!request) {
        put_line(stderr, request.error());
        return lumivor::kExitUsage;
    }
    if (request->dry_run) return report_dry_run(*request);
    print_heading(*request);
    auto result = export_session(request->session, request->selection, request->dest);
    if (!result) return report_refusal(result.failure());
    const ExportTally t = tally(*result);
    print_summary(*result, t);
    return print_verdict(*result, t);
}

}  // namespace salvor
