// A session folder is the user's, so every file the engine, elevated for her, reads back there is hers to
// edit. One card image is scanned and organized by the real salvor for the user nobody; each row then
// changes one file of a copy of that session as she could, and runs salvor on it: it ends with the value
// a JSON reader reads there, or refuses with a message naming the file, within seconds, and the folder
// is hers afterwards, also when the engine is ended by a signal or killed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/card/index.h"
#include "engine/card/session.h"
#include "engine/card/sha256.h"
#include "platform/disks.h"
#include "platform/rootrights.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::has;
using testsupport::kElevatedFor;
using testsupport::kUser;
using testsupport::owner_of;
using testsupport::q;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Every row ends within this; a reader that waits on a FIFO or reads a sparse terabyte does not.
constexpr auto kWithin = 20s;

std::string why_not() {
    if (auto r = testsupport::why_no_root(); !r.empty()) return r;
    if (auto r = testsupport::why_no_loop(); !r.empty()) return r;
    return testsupport::why_no_tools(
        {"runuser", "photorec", "mkfs.vfat", "mkfs.ext4", "mcopy", "mdel", "sfdisk", "convert", "timeout"});
}

struct Outcome {
    RunResult run;
    std::chrono::duration<double> took{};
    std::string all() const { return run.out + run.err; }
};

// salvor as the shell runs it for her, ended by force if it ever hangs.
Outcome elevated(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"timeout", "-s", "KILL", "60", SALVOR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto t0 = std::chrono::steady_clock::now();
    Outcome o{testsupport::run(argv, kElevatedFor), {}};
    o.took = std::chrono::steady_clock::now() - t0;
    return o;
}

struct Photo {
    std::string rel, name, sha256;
    uint64_t sector = 0, len = 0;
};

// The scanned, organized session every row starts from, and what its index says.
struct Scanned {
    TempDir t;
    fs::path home, card, session;
    // The card as root reads it for her: a loop device over the image, and its name in the device list.
    std::unique_ptr<testsupport::LoopDevice> loop;
    std::string drive;
    // A disk of its own to save to (the card's and the machine's disks are refused), mounted at `save`.
    testsupport::Disks disks;
    fs::path save;
    std::vector<Photo> photos;  // what the index can serve, in its order
};

Scanned* g_scanned = nullptr;

// What she makes in her folder is hers.
void hers(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; }

void replace_in(const fs::path& p, const std::string& from, const std::string& to) {
    std::string text = read_file(p);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << p;
    text.replace(at, from.size(), to);
    write_file(p, text);
    hers(p);
}

// The index line of an entry, from its opening brace.
std::string entry_head(const Photo& p) { return "{\"rel\": \"" + p.rel + "\""; }

// A break-point file of PhotoRec's, at `sector`, for the card.
void resume_file(const fs::path& session, uint64_t sector) {
    write_file(session / "engine" / "photorec.ses",
               fmt::format("#1797169009\n{} partition_none,blocksize,512,search,status=ext2_off,{},inter\n0-262143\n",
                           g_scanned->loop->device(), sector));
    hers(session / "engine" / "photorec.ses");
}

// A FIFO, a link to a root-only file or a sparse file past any cap in place of a file of hers.
void fifo(const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    hers(p);
}
void link_to_roots(const fs::path& p, const std::string& content) {
    const fs::path secret = g_scanned->t / "root-only" / p.filename();
    write_file(secret, content);
    fs::remove(p);
    fs::create_symlink(secret, p);
    hers(p);
}
void sparse(const fs::path& p, uint64_t bytes) {
    write_file(p, "{");
    fs::resize_file(p, bytes);
    hers(p);
}

// Every entry of the folder, the folder too, is hers, and she may go into it.
void expect_hers(const fs::path& session) {
    EXPECT_EQ(owner_of(session), kUser) << session;
    EXPECT_NE(fs::status(session).permissions() & fs::perms::owner_exec, fs::perms::none);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(session, ec), end; !ec && it != end; it.increment(ec))
        EXPECT_EQ(owner_of(it->path()), kUser) << it->path();
}

class HostileSessionFiles : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!why_not().empty()) return;
        auto s = std::make_unique<Scanned>();
        fs::permissions(s->t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        s->home = s->t / "home";
        fs::create_directories(s->home / "sessions");
        fs::create_directories(s->t / "root-only");
        fs::permissions(s->t / "root-only", fs::perms::owner_all);
        // A card image whose path ends in "fingerprint, for a session that records it escaped.
        s->card = s->home / "card\"fingerprint";
        sh("cd " + q(s->t.path()) +
           " && convert -size 640x480 gradient:navy-orange -quality 90 a.jpg"
           " && convert -seed 3 -size 320x240 plasma:fractal -quality 90 b.jpg"
           " && convert -seed 7 -size 300x200 plasma:fractal -define png:exclude-chunks=date,time c.png");
        sh(fmt::format("truncate -s 128M {0} && printf 'start=2048, type=c\\n' | sfdisk -q {0} && "
                       "mkfs.vfat -F 32 --offset 2048 {0} >/dev/null 2>&1",
                       q(s->card)));
        for (const char* f : {"a.jpg", "b.jpg", "c.png"})
            sh(fmt::format("cd {} && mcopy -i {}@@1M {} ::{} && mdel -i {}@@1M ::{}", q(s->t.path()), q(s->card), f, f,
                           q(s->card), f));
        sh("chown -R 65534:65534 " + q(s->home));
        s->loop = std::make_unique<testsupport::LoopDevice>(s->card);
        const auto disk = platform::find_whole_disk(s->loop->device());
        ASSERT_TRUE(disk.has_value()) << s->loop->device() << " is not listed";
        s->drive = fmt::format("\\\\.\\PhysicalDrive{}", disk->number);
        sh("truncate -s 300M " + q(s->t / "save.img") + " && mkfs.ext4 -q " + q(s->t / "save.img"));
        s->save = s->disks.mount(s->disks.attach(s->t / "save.img", {}), s->t / "save");

        Outcome scan = elevated({"scan", "--device", s->drive, "--sessions-root", (s->home / "sessions").string()});
        ASSERT_EQ(scan.run.exit_code, 0) << scan.all();
        s->session = testsupport::session_of(scan.run.out);
        ASSERT_FALSE(s->session.empty()) << scan.run.out;
        Outcome preview = elevated({"preview", "--dir", s->session.string()});
        ASSERT_EQ(preview.run.exit_code, 0) << preview.all();
        auto index = salvor::read_index_json(s->session);
        ASSERT_TRUE(index.ok()) << index.error();
        for (const auto& e : index->entries)
            if (salvor::indexed(e)) s->photos.push_back({e.rel, e.name, e.sha256, e.sector, e.len});
        ASSERT_GE(s->photos.size(), 3u) << read_file(s->session / "index.json");
        g_scanned = s.release();
    }
    static void TearDownTestSuite() {
        delete g_scanned;
        g_scanned = nullptr;
    }

    void SetUp() override {
        SKIP_UNLESS(why_not());
        ASSERT_NE(g_scanned, nullptr) << "the card was not scanned";
    }

    // A copy of the organized session, hers, beside the original.
    fs::path copy_session(const std::string& name) {
        const fs::path to = g_scanned->home / "rows" / name;
        fs::create_directories(to.parent_path());
        sh(fmt::format("cp -a {} {}", q(g_scanned->session), q(to)));
        sh("chown 65534:65534 " + q(to.parent_path()));
        return to;
    }

    fs::path dest(const std::string& name) {
        const fs::path d = g_scanned->save / "out" / name;
        fs::create_directories(d);
        sh("chown -R 65534:65534 " + q(g_scanned->save / "out"));
        return d;
    }

    const Photo& photo(size_t i) const { return g_scanned->photos.at(i); }
};

// One row: what she changes, what salvor is asked, and what it must end with.
struct Row {
    std::string name;
    std::function<void(const fs::path& session)> plant;
    std::function<std::vector<std::string>(const fs::path& session, const fs::path& dest)> args;
    std::function<void(const Outcome&, const fs::path& session, const fs::path& dest)> check;
};

std::vector<std::string> export_all(const fs::path& s, const fs::path& d) {
    return {"export", "--session", s.string(), "--files", "all", "--dest", d.string()};
}
std::vector<std::string> dry_run(const fs::path& s, const fs::path& d) {
    return {"export", "--session", s.string(), "--files", "all", "--dest", d.string(), "--dry-run"};
}
std::vector<std::string> status(const fs::path& s, const fs::path&) {
    return {"organize-status", "--session", s.string()};
}
std::vector<std::string> resume(const fs::path& s, const fs::path&) {
    return {"scan", "--device", g_scanned->drive, "--resume-session", s.string()};
}
std::vector<std::string> resume_live(const fs::path& s, const fs::path&) {
    return {"scan", "--device", g_scanned->drive, "--resume-session", s.string(), "--live-preview"};
}

// What the engine says of a file of hers it reads that is a link, and of one that is no plain file.
constexpr const char* kLink = "这是一个链接";
constexpr const char* kNotPlain = "这不是普通文件";

// A refusal that names the file and says why.
auto refused(const std::string& file, const std::string& why) {
    return [file, why](const Outcome& o, const fs::path&, const fs::path& d) {
        EXPECT_NE(o.run.exit_code, 0) << o.all();
        EXPECT_TRUE(has(o.all(), file)) << o.all();
        EXPECT_TRUE(has(o.all(), why)) << o.all();
        if (fs::exists(d)) {
            EXPECT_TRUE(fs::is_empty(d)) << "exported anyway";
        }
    };
}

// The organize-status line, parsed as the shell parses it.
nlohmann::json status_line(const Outcome& o) {
    const auto line = nlohmann::json::parse(o.run.out, nullptr, false);
    EXPECT_FALSE(line.is_discarded()) << o.run.out;
    return line;
}

}  // namespace

TEST_F(HostileSessionFiles, EachRowEndsWithTheRightValueOrAClearRefusal) {
    const Photo& a = photo(0);
    const Photo& b = photo(1);
    const std::vector<Row> rows = {
        // ---- session.json
        {"a card path ending in \"fingerprint",
         [](const fs::path& s) {
             replace_in(s / "session.json", nlohmann::json(g_scanned->drive).dump(),
                        nlohmann::json(g_scanned->card.string()).dump());
         },
         status,
         [](const Outcome& o, const fs::path&, const fs::path&) {
             const auto line = status_line(o);
             EXPECT_EQ(line["phase"], "done") << o.all();
             EXPECT_EQ(line["ok"], true);
         }},
        {"a session_id holding the word fingerprint",
         [](const fs::path& s) {
             const auto id = nlohmann::json::parse(read_file(s / "session.json"))["session_id"].get<std::string>();
             replace_in(s / "session.json", "\"session_id\": \"" + id + "\"", "\"session_id\": \"fingerprint\"");
         },
         // Root's seal covers the session id: the card is not looked for under an edited record.
         dry_run,
         [](const Outcome& o, const fs::path&, const fs::path&) {
             EXPECT_EQ(o.run.exit_code, 1) << o.all();
             EXPECT_TRUE(has(o.run.out, std::string(salvor::kCardRecordEdited))) << o.all();
         }},
        {"a fingerprint twice in session.json",
         [&](const fs::path& s) { replace_in(s / "session.json", "\"fingerprint\": ", "\"fingerprint\": \"00000000\",\n  \"fingerprint\": "); },
         export_all, refused("session.json", "\"fingerprint\" 出现了不止一次")},
        {"organize_flow as text", [](const fs::path& s) { replace_in(s / "session.json", "\"organize_flow\": 1", "\"organize_flow\": \"1\""); },
         status,
         [](const Outcome& o, const fs::path&, const fs::path&) {
             EXPECT_EQ(o.run.exit_code, 1);
             const auto line = status_line(o);
             EXPECT_EQ(line["phase"], "error");
             EXPECT_TRUE(has(line["reason"].get<std::string>(), "session.json：\"organize_flow\" 应是整数")) << o.all();
         }},
        // ---- index.json
        {"another photo's address nested before an entry's own",
         [&](const fs::path& s) {
             replace_in(s / "index.json", entry_head(a),
                        fmt::format("{{\"x\": {{\"sector\": {}, \"len\": {}, \"sha256\": \"{}\"}}, \"rel\": \"{}\"", b.sector,
                                    b.len, b.sha256, a.rel));
         },
         [&](const fs::path& s, const fs::path& d) {
             return std::vector<std::string>{"export", "--session", s.string(), "--files", a.name, "--dest", d.string()};
         },
         [&](const Outcome& o, const fs::path&, const fs::path& d) {
             EXPECT_EQ(o.run.exit_code, 0) << o.all();
             EXPECT_EQ(salvor::sha256_hex(read_file(d / a.name)), a.sha256) << "another photo's bytes under its name";
         }},
        {"a sector twice in an entry",
         [&](const fs::path& s) {
             replace_in(s / "index.json", entry_head(a), fmt::format("{}, \"sector\": {}", entry_head(a), b.sector));
         },
         export_all, refused("index.json 第", "\"sector\" 出现了不止一次")},
        {"an escaped key",
         [](const fs::path& s) { replace_in(s / "index.json", "\"sector_size\": 512", "\"sector_\\u0073ize\": 4096"); },
         [&](const fs::path& s, const fs::path& d) {
             return std::vector<std::string>{"export", "--session", s.string(), "--files", a.name, "--dest", d.string()};
         },
         [&](const Outcome& o, const fs::path&, const fs::path& d) {
             // Read as written: sectors of 4096 bytes, which would aim root's reads of the card at other
             // bytes, so the index is no longer the one root recorded.
             EXPECT_NE(o.run.exit_code, 0) << o.all();
             EXPECT_TRUE(has(o.all(), std::string(salvor::kIndexEdited))) << o.all();
             EXPECT_FALSE(fs::exists(d / a.name)) << "exported anyway";
         }},
        {"a partition start written with a fraction",
         [](const fs::path& s) {
             replace_in(s / "index.json", "\"partition_start_sector\": 2048", "\"partition_start_sector\": 2048.0");
         },
         export_all,
         [&](const Outcome& o, const fs::path&, const fs::path& d) {
             EXPECT_EQ(o.run.exit_code, 0) << o.all();
             for (const Photo& p : g_scanned->photos) EXPECT_EQ(salvor::sha256_hex(read_file(d / p.name)), p.sha256);
         }},
        {"a surrogate pair in a name",
         [&](const fs::path& s) {
             replace_in(s / "index.json", "\"name\": \"" + a.name + "\"", "\"name\": \"\\ud83d\\ude00.jpg\"");
         },
         export_all,
         [&](const Outcome& o, const fs::path&, const fs::path& d) {
             EXPECT_EQ(o.run.exit_code, 0) << o.all();
             EXPECT_EQ(salvor::sha256_hex(read_file(d / "\xF0\x9F\x98\x80.jpg")), a.sha256);
         }},
        {"an entry line before the files",
         [&](const fs::path& s) {
             replace_in(s / "index.json", "  \"files\": [\n", "  " + entry_head(a) + "},\n  \"files\": [\n");
             fs::remove(s / "preview-report.json");  // so that the preview organizes again
         },
         export_all,
         [](const Outcome& o, const fs::path& s, const fs::path& d) {
             refused("index.json 第", "行不是有效的 JSON")(o, s, d);
             // Organize reads it with the same reader, and refuses it with the same words.
             Outcome preview = elevated({"preview", "--dir", s.string()});
             EXPECT_NE(preview.run.exit_code, 0);
             EXPECT_TRUE(has(preview.all(), "索引读不出来")) << preview.all();
             EXPECT_TRUE(has(preview.all(), "行不是有效的 JSON")) << preview.all();
         }},
        {"a sector size inside an entry",
         [&](const fs::path& s) {
             replace_in(s / "index.json", entry_head(a), entry_head(a) + ", \"sector_size\": 4096");
             fs::remove(s / "preview-report.json");
         },
         export_all,
         [](const Outcome& o, const fs::path& s, const fs::path&) {
             EXPECT_EQ(o.run.exit_code, 0) << o.all();
             Outcome preview = elevated({"preview", "--dir", s.string()});
             EXPECT_EQ(preview.run.exit_code, 0) << preview.all();
         }},
        {"a NUL byte in index.json", [](const fs::path& s) { replace_in(s / "index.json", "  ]\n}", std::string("  ]\n}\0", 6)); },
         export_all, refused("index.json", "NUL 字节")},
        {"index.json a FIFO", [](const fs::path& s) { fifo(s / "index.json"); }, export_all,
         refused("index.json", "这不是普通文件")},
        {"index.json a link to a root-only file",
         [](const fs::path& s) { link_to_roots(s / "index.json", read_file(s / "index.json")); }, export_all,
         refused("index.json", "这是一个链接")},
        {"index.json sparse past its cap", [](const fs::path& s) { sparse(s / "index.json", salvor::kMaxIndexBytes + 1); },
         export_all, refused("index.json", "比本程序为任何一张卡写出的索引都大")},
        {"index.json sparse past its cap, for the organize",
         [](const fs::path& s) {
             sparse(s / "index.json", salvor::kMaxIndexBytes + 1);
             fs::remove(s / "preview-report.json");
         },
         [](const fs::path& s, const fs::path&) { return std::vector<std::string>{"preview", "--dir", s.string()}; },
         refused("index.json", "比本程序为任何一张卡写出的索引都大")},
        {"session.json a FIFO, for the preview",
         [](const fs::path& s) { fifo(s / "session.json"); },
         [](const fs::path& s, const fs::path&) { return std::vector<std::string>{"preview", "--dir", s.string()}; },
         [](const Outcome& o, const fs::path& s, const fs::path& d) {
             refused("session.json", "不是普通文件")(o, s, d);
             EXPECT_EQ(read_file(s / "preview-report.json"), read_file(g_scanned->session / "preview-report.json"))
                 << "the report was written over";
             EXPECT_EQ(fs::symlink_status(s / "session.json").type(), fs::file_type::fifo);
         }},
        // ---- organize-state.json
        {"a reason that is no UTF-8",
         [](const fs::path& s) { replace_in(s / "organize-state.json", "\"reason\": \"", "\"reason\": \"\xff\xfe"); },
         status,
         [](const Outcome& o, const fs::path&, const fs::path&) {
             const auto line = status_line(o);
             EXPECT_EQ(line["phase"], "corrupt");
             EXPECT_TRUE(has(line["reason"].get<std::string>(), "organize-state.json")) << o.all();
         }},
        {"organize-state.json a FIFO", [](const fs::path& s) { fifo(s / "organize-state.json"); }, status,
         [](const Outcome& o, const fs::path&, const fs::path&) {
             const auto line = status_line(o);
             EXPECT_EQ(line["phase"], "corrupt");
             EXPECT_TRUE(has(line["reason"].get<std::string>(), "这不是普通文件")) << o.all();
         }},
        // ---- what a resume reads
        {"scan-report.json a FIFO",
         [](const fs::path& s) {
             resume_file(s, 100);
             fifo(s / "scan-report.json");
         },
         resume, refused("scan-report.json", kNotPlain)},
        {"live.jsonl a FIFO with the live preview",
         [](const fs::path& s) {
             resume_file(s, 100);
             fifo(s / "engine" / "live.jsonl");
         },
         resume_live,
         [](const Outcome& o, const fs::path& s, const fs::path&) {
             // Nothing is written through what she planted where the engine writes: the scan goes on
             // without its live preview and says why.
             EXPECT_TRUE(has(o.all(), "实时预览没有开")) << o.all();
             EXPECT_TRUE(has(o.all(), "engine/live.jsonl")) << o.all();
             EXPECT_TRUE(has(o.all(), kNotPlain)) << o.all();
             EXPECT_FALSE(has(o.run.err, "/proc/")) << o.all();
             EXPECT_EQ(fs::symlink_status(s / "engine" / "live.jsonl").type(), fs::file_type::fifo);
         }},
        {"photorec.ses a link to a root-only file",
         [](const fs::path& s) {
             link_to_roots(s / "engine" / "photorec.ses", "#1\n/dev/x partition_none,SECRET-LINE,search,status=ext2_off,9\n");
         },
         resume,
         [](const Outcome& o, const fs::path& s, const fs::path& d) {
             refused("engine/photorec.ses", kLink)(o, s, d);
             EXPECT_FALSE(has(o.all(), "SECRET-LINE")) << o.all();
         }},
        {"progress.jsonl a link",
         [](const fs::path& s) {
             resume_file(s, 100);
             link_to_roots(s / "engine" / "progress.jsonl", "{\"mode\":\"screen\",\"sector\":5}\n");
         },
         resume, refused("engine/progress.jsonl", kLink)},
        {"photorec.log a link",
         [](const fs::path& s) {
             resume_file(s, 100);
             link_to_roots(s / "engine" / "photorec.log", "file_pread(3,1,buffer,7(1/2/3)) read err: x\n");
         },
         resume, refused("engine/photorec.log", kLink)},
        {"report.xml a link",
         [](const fs::path& s) {
             resume_file(s, 100);
             link_to_roots(s / "recovered.1" / "report.xml", "<filename>f0000001.jpg</filename>\n");
         },
         resume, refused("report.xml", kLink)},
        {"a progress record with another sector nested in it",
         [](const fs::path& s) {
             resume_file(s, 100);
             write_file(s / "engine" / "progress.jsonl",
                        "{\"t_ms\":1,\"x\":{\"sector\":2388},\"mode\":\"screen\",\"percent\":1.00,\"sector\":2020,"
                        "\"total_sectors\":262144,\"files_found\":1}\n");
             hers(s / "engine" / "progress.jsonl");
         },
         resume,
         [](const Outcome& o, const fs::path&, const fs::path&) {
             EXPECT_EQ(o.run.exit_code, 0) << o.all();
             EXPECT_TRUE(has(o.run.out, "断点命令: partition_none,blocksize,512,search,status=ext2_off,2020\n")) << o.all();
         }},
        {"progress.jsonl sparse past its cap",
         [](const fs::path& s) {
             resume_file(s, 100);
             sparse(s / "engine" / "progress.jsonl", 1ull << 40);
         },
         resume, refused("progress.jsonl", "文件太大")},
        {"a line of 1 GiB in photorec.log",
         [](const fs::path& s) {
             resume_file(s, 3000);
             const fs::path log = s / "engine" / "photorec.log";
             sparse(log, 1ull << 30);
             sh("printf '\\nPass 1 (blocksize=512) STATUS_EXT2_OFF\\nfile_pread(3,1,buffer,1500(1/2/3)) read err: x\\n' >> " +
                q(log));
             fs::remove(s / "engine" / "progress.jsonl");
         },
         resume,
         [](const Outcome& o, const fs::path&, const fs::path&) {
             EXPECT_EQ(o.run.exit_code, 0) << o.all();
             EXPECT_TRUE(has(o.run.out, "断点命令: partition_none,blocksize,512,search,status=ext2_off,1500\n")) << o.all();
         }},
    };
    size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path session = copy_session(fmt::format("row{}", ++n));
        const fs::path d = dest(fmt::format("row{}", n));
        row.plant(session);
        const Outcome o = elevated(row.args(session, d));
        EXPECT_NE(o.run.exit_code, 137) << "ended by force: " << o.all();
        EXPECT_LT(o.took, kWithin) << o.all();
        row.check(o, session, d);
        expect_hers(session);
    }
}

// An index she grew to hundreds of thousands of entries, and so broke root's seal, is refused for the
// price of reading it: root never holds it, and its memory stays far below what holding it would take.
TEST_F(HostileSessionFiles, AGrownIndexIsRefusedWithoutBeingHeld) {
    const fs::path session = copy_session("grown");
    const std::string text = read_file(session / "index.json");
    const size_t first = text.find("    {\"rel\"");
    const size_t end = text.find('\n', first);
    ASSERT_NE(end, std::string::npos) << text;
    std::string entry = text.substr(first, end - first);
    if (entry.ends_with(',')) entry.pop_back();
    std::string grown = text.substr(0, first);
    grown.reserve(130u << 20);
    while (grown.size() < (128u << 20)) grown += entry + ",\n";
    grown += text.substr(first);
    write_file(session / "index.json", grown);
    hers(session / "index.json");
    // Without its report the preview organizes again, from the index root sealed.
    fs::remove(session / "preview-report.json");

    const RunResult r = testsupport::run(
        {"/usr/bin/time", "-f", "peak-kb=%M", "timeout", "-s", "KILL", "60", SALVOR_BIN, "preview", "--dir", session.string()},
        kElevatedFor);
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, std::string(salvor::kIndexEdited))) << r.out << r.err;
    const size_t at = r.err.rfind("peak-kb=");
    ASSERT_NE(at, std::string::npos) << r.err;
    const uint64_t peak_kb = std::stoull(r.err.substr(at + 8));
    EXPECT_LT(peak_kb, 64u << 10) << "an index of 128 MB was held in memory";
    EXPECT_EQ(read_file(session / "index.json").size(), grown.size()) << "her index is left as it was";
    expect_hers(session);
}

// An index within the size cap that would take root far more memory than it is large: one entry she gave
// millions of members, each on a line of its own, or a million entries of one member each, which root
// would have held before it found the seal broken. Root's export refuses each for the price of reading
// it, its memory well under 50 MB (the engine before took 700 MB and 450 MB).
TEST_F(HostileSessionFiles, AnIndexThatWouldFillRootsMemoryIsRefusedInLittle) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& before, const std::string& entry, const std::string& after)> grow;
        std::string says;
    };
    const Case cases[] = {
        {"one entry of three million members",
         [](const std::string& before, const std::string& entry, const std::string& after) {
             std::string grown = before + "{";
             grown.reserve(50u << 20);
             for (int i = 0; i < 3000000; ++i) grown += fmt::format("\"m{}\": 0,\n", i);
             return grown + entry.substr(1) + after;
         },
         "\"files\" 里的一项有超过 64 个成员，不是本程序写的"},
        {"a million entries of one member",
         [](const std::string& before, const std::string& entry, const std::string& after) {
             std::string grown = before;
             grown.reserve(20u << 20);
             for (int i = 0; i < 1000000; ++i) grown += "{\"rel\": \"a/b\"},\n";
             return grown + entry + after;
         },
         std::string(salvor::kIndexEdited)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path session = copy_session(fmt::format("filling{}", ++n));
        const fs::path d = dest(fmt::format("filling{}", n));
        const std::string text = read_file(session / "index.json");
        const size_t first = text.find(entry_head(photo(0)));
        ASSERT_NE(first, std::string::npos) << text;
        const size_t end = text.find('\n', first);
        const std::string grown =
            c.grow(text.substr(0, first), text.substr(first, end - first), text.substr(end));
        ASSERT_LT(grown.size(), 1000u << 20);
        write_file(session / "index.json", grown);
        hers(session / "index.json");

        const RunResult r = testsupport::run({"/usr/bin/time", "-f", "peak-kb=%M", "timeout", "-s", "KILL", "60", SALVOR_BIN,
                                              "export", "--session", session.string(), "--files", "all", "--dest",
                                              d.string()},
                                             kElevatedFor);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
        const size_t at = r.err.rfind("peak-kb=");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_LT(std::stoull(r.err.substr(at + 8)), 50u << 10) << "root held what she wrote";
        EXPECT_TRUE(fs::is_empty(d)) << "exported anyway";
        expect_hers(session);
    }
}

// An export of an index that lists no file says so, rather than that some file failed its check.
TEST_F(HostileSessionFiles, AnIndexOfNoFilesExportsNothingAndSaysSo) {
    const fs::path session = copy_session("empty-list");
    const fs::path d = dest("empty-list");
    std::string text = read_file(session / "index.json");
    const size_t open = text.find("\"files\": [");
    const size_t close = text.find("\n  ]", open);
    ASSERT_NE(close, std::string::npos) << text;
    text.replace(open, close - open, "\"files\": [");
    write_file(session / "index.json", text);
    // Root on its own, for nobody: the seal, which her edit broke, is asked for only on her behalf.
    const RunResult r = testsupport::run(
        {"timeout", "-s", "KILL", "60", SALVOR_BIN, "export", "--session", session.string(), "--files", "all", "--dest",
         d.string()},
        {});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "结果: 没有导出任何文件")) << r.out;
    EXPECT_FALSE(has(r.out, "有文件校验失败")) << r.out;
}

// However the engine ends while it scans her session (asked to, or killed), the folder is still hers and
// the node it lent PhotoRec the card by is gone: at once, or from the next engine that starts.
TEST_F(HostileSessionFiles, TheFolderIsHersAfterEveryEnd) {
    for (const int sig : {SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        const fs::path session = copy_session(fmt::format("signal{}", sig));
        resume_file(session, 100);
        testsupport::Background bg({"scan", "--device", g_scanned->drive, "--resume-session", session.string(),
                                    "--live-preview"},
                                   g_scanned->t.path(), fmt::format("bg{}", sig), kElevatedFor);
        const std::string node_prefix = std::to_string(bg.pid()) + ".";
        auto lent_nodes = [&] {
            size_t n = 0;
            std::error_code ec;
            for (fs::directory_iterator it(platform::kCardNodeFolder, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().string().starts_with(node_prefix)) ++n;
            return n;
        };
        for (int i = 0; i < 2000 && lent_nodes() == 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_GT(lent_nodes(), 0u) << "the resume never lent PhotoRec the card: " << bg.out();
        // Killed, it is killed with what it started, as the shell ends an engine's process tree.
        if (sig == SIGKILL)
            for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(bg.pid()) + "/task"))
                for (std::istringstream children(read_file(task.path() / "children")); ;) {
                    pid_t child = 0;
                    if (!(children >> child)) break;
                    ::kill(child, SIGKILL);
                }
        ASSERT_EQ(::kill(bg.pid(), sig), 0);
        const auto t0 = std::chrono::steady_clock::now();
        const RunResult r = bg.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        if (sig == SIGKILL) {
            EXPECT_EQ(r.exit_code, -1);
            // Killed, it removed nothing; the next engine to start, whatever it does, does.
            const Outcome next = elevated({"list"});
            EXPECT_EQ(next.run.exit_code, 0) << next.all();
        }
        EXPECT_EQ(lent_nodes(), 0u);
        expect_hers(session);
    }
}
