// The problem log: its size texts and disk lines, the engine's device list under a time limit, the
// crash reports it picks, the journal (stood in by scripts on PATH, one of them hanging), and the
// whole archive on the desktop.
#include "shell/services/problemlog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The scripts are found through PATH or started by path, so they need the execute bit. Only the
// owner gets it, which is enough because the test that writes them also runs them.
void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Puts a folder of stand-in programs in front of PATH for one test.
class StandIns {
public:
    StandIns() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        fs::create_directories(bin());
        ::setenv("PATH", (bin().string() + ":" + old_).c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~StandIns() { ::setenv("PATH", old_.c_str(), 1); }
    fs::path bin() const { return tmp_ / "bin"; }
    // Paths made here lie beside bin, not in it, so reports, logs and the engine script cannot be
    // picked up through PATH.
    fs::path operator/(const std::string& name) const { return tmp_ / name; }
    // Drops the machine's own folders from PATH, for a test in which a program must not be found
    // at all. The destructor still restores the saved value.
    void only_these() { ::setenv("PATH", bin().c_str(), 1); }

private:
    TempDir tmp_;
    std::string old_;
};

// A journal that knows one product crash, one crash of another program and one OOM kill of the product.
constexpr const char* kJournal = R"(case "$*" in
*systemd-coredump*)
  printf '%s\n' '{"__REALTIME_TIMESTAMP":"1796027412000000","SYSLOG_IDENTIFIER":"systemd-coredump","MESSAGE":"Process 4242 (lumivor-recover) of user 0 dumped core.\n#0 0x00 n/a"}'
  printf '%s\n' '{"__REALTIME_TIMESTAMP":"1796027413000000","MESSAGE":"Process 7 (other) dumped core."}'
  echo 'not json' ;;
*oom*)
  printf '%s\n' '{"__REALTIME_TIMESTAMP":"1796027414000000","MESSAGE":[79,117,116,32,111,102,32,109,101,109,111,114,121,58,32,76,117,109,105,118,111,114,255]}' ;;
esac
)";

TEST(ProblemLog, SizesAndDiskLines) {
    // Zero means an unknown size. Below 2^30 bytes the text is whole MiB, from there on GiB with
    // one decimal. So 3670016 / 1048576 = 3.5 goes to the even 4, one byte short of 2^30 still
    // reads 1024MB, and 31914983424 / 2^30 = 29.72 gives 29.7GB.
    struct Size {
        uint64_t bytes;
        const char* text;
    } sizes[] = {{0, "?"},
                 {1, "0MB"},
                 {2621440, "2MB"},  // 2.5 MiB: a half goes to the even neighbour
                 {3670016, "4MB"},
                 {536870912, "512MB"},
                 {1073741823, "1024MB"},
                 {1073741824, "1.0GB"},
                 {31914983424, "29.7GB"}};
    for (const auto& s : sizes) EXPECT_EQ(shell::size_text_for_log(s.bytes), s.text) << s.bytes;

    struct Disks {
        const char* doc;
        const char* section;
    } docs[] = {
        {R"({"disks":[{"number":1,"vendor":"Generic","model":"STORAGE DEVICE","size":31914983424,"is_removable":true,"is_system":false,"smart":"ok"},
                      {"number":0,"smart":null},
                      {"number":-3,"vendor":5,"model":null,"size":12.5,"is_removable":"yes","is_system":true,"smart":1}]})",
         "#1 Generic STORAGE DEVICE 29.7GB 可移动=true 系统盘=false SMART=ok\n"
         "#0   ? 可移动=false 系统盘=false SMART=null\n"
         "#0   ? 可移动=false 系统盘=true SMART=null\n"},
        // The names the user knows: block device, labels, mount points; never a drive letter.
        {R"({"disks":[{"number":4,"vendor":"SanDisk","model":"Ultra","size":31914983424,"is_removable":true,"is_system":false,"smart":null,"dev":"/dev/sdb",
                       "partitions":[{"label":"相机 A","letter":"G","mount_point":"/media/u/相机 A"},{"label":"","letter":null,"mount_point":null},{"label":"B"}]},
                      {"number":5,"dev":"","partitions":"x"}]})",
         "#4 SanDisk Ultra 29.7GB 可移动=true 系统盘=false SMART=null 设备=/dev/sdb 卷标=相机 A/B 挂载点=/media/u/相机 A\n"
         "#5   ? 可移动=false 系统盘=false SMART=null\n"},
        // Whatever a card's names hold, each disk stays one line that reads in its own order.
        {R"({"disks":[{"number":2,"vendor":"A\rB","model":"x\\u{a}","size":0,"smart":"o\u0085k","dev":"/dev/sdc",
                       "partitions":[{"label":"相机\nA\u202e tnih","mount_point":"/media/u/a\u2028b\u2067c\u2069"},{"label":"\u0000"}]}]})",
         "#2 A\\u{d}B x\\\\u{a} ? 可移动=false 系统盘=false SMART=o\\u{85}k 设备=/dev/sdc 卷标=相机\\u{a}A\\u{202e} tnih/\\u{0} "
         "挂载点=/media/u/a\\u{2028}b\\u{2067}c\\u{2069}\n"},
        {R"({"disks":[]})", "（没有枚举到磁盘）\n"},
        {R"({"disks":{}})", "（没有枚举到磁盘）\n"},
        {R"({"volumes":[]})", "（没有枚举到磁盘）\n"},
        {R"([1,2])", "（没有枚举到磁盘）\n"},
    };
    for (const auto& d : docs)
        EXPECT_EQ(shell::device_section(lumivor::Result<json>(json::parse(d.doc))), d.section) << d.doc;
    // The result of the engine call goes straight into device_section, so an engine that cannot be
    // started becomes a line of the log and does not stop the export.
    EXPECT_EQ(shell::device_section(shell::engine_list_devices("/nonexistent/salvor", 1000)),
              "设备枚举失败: 调用不了 salvor（/nonexistent/salvor）：找不到这个文件或文件夹 (os error 2)\n");
}

TEST(ProblemLog, CrashSectionListsTheNewestThreeReportsAndTheJournal) {
    StandIns path;
    // The script answers by its arguments: one set of records for the coredump query, another for
    // the OOM query, nothing for the rest. The OOM message is an array of byte values, the form
    // journalctl's JSON uses for text that is not UTF-8; its last byte, 255, has to come out as
    // U+FFFD.
    write_script(path.bin() / "journalctl", kJournal);
    const fs::path crash = path / "crash", cores = path / "coredump";
    fs::create_directories(crash);
    fs::create_directories(cores);
    // Only known field names are kept, so Architecture, CoreDump and its indented data drop out.
    // ExecutablePath counts despite its leading blanks and the CR at its end, but the lower-case
    // problemtype does not.
    write_file(crash / "_opt_lumivor_lumivor-recovery.0.crash",
               "ProblemType: Crash\nArchitecture: amd64\nCoreDump: base64\n H4sICAAAAAAC/0NvcmVEdW1wAA==\n"
               "Date: Mon Nov 30 08:30:12 2026\n  ExecutablePath: /opt/lumivor/lumivor-recovery  \r\n"
               "problemtype: lower case is not a field\nSignal: 11\nTitle: lumivor-recovery crashed with SIGSEGV\n");
    // The product's name matches in capitals too. The one field in here is not among those shown,
    // so the report is listed with a remark in place of fields.
    write_file(crash / "_opt_LUMIVOR_x.1000.crash", "Architecture: amd64\n");
    // Opening a FIFO that has no writer would block a plain read for good. It still counts as a
    // hit, and its entry gives the reason why it was not read.
    ASSERT_EQ(::mkfifo((crash / "_usr_bin_lumivor.0.crash").c_str(), 0644), 0);
    write_file(crash / "_opt_lumivor_lumivor-recovery.0.upload", "");
    write_file(crash / "_usr_bin_other.0.crash", "ProblemType: Crash\n");
    write_file(cores / "core.lumivor-recove.0.b1.4242.1796034612000000.zst", "zstd");
    write_file(cores / "core.lumivor-recove.0.b1.4100.1796030000000000.zst", "zstd");

    // The third folder does not exist, which must count as empty and not as an error. Five names
    // match: two core files, the FIFO and two _opt_ reports. The .upload file and the other
    // program's report do not.
    const std::string text = shell::build_problem_log({{crash.string(), cores.string(), (path / "none").string()}, 15000});
    const auto lines = testsupport::lines_of(text);
    // An assertion, because the checks below index the first two lines. The memory figures depend
    // on the machine, so only the words around them are compared.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("物理内存 ", 0), 0u);
    EXPECT_NE(lines[0].find(" MB，导出时已用 "), std::string::npos);
    EXPECT_EQ(lines[1], "崩溃报告命中 5 条（文件名含 lumivor 或 salvor）");
    // Names in descending byte order: the core files, then the _usr_bin_ report, then the _opt_ ones.
    const std::string expected_reports =
        "\n=== core.lumivor-recove.0.b1.4242.1796034612000000.zst\n"
        "(systemd-coredump 的核心转储，内容不附带；调用栈见下方系统日志)\n"
        "\n=== core.lumivor-recove.0.b1.4100.1796030000000000.zst\n"
        "(systemd-coredump 的核心转储，内容不附带；调用栈见下方系统日志)\n"
        "\n=== _usr_bin_lumivor.0.crash\n"
        "(读不到崩溃报告：Invalid argument)\n";
    EXPECT_NE(text.find(expected_reports), std::string::npos) << text;
    EXPECT_EQ(text.find("_opt_"), std::string::npos) << "only three reports are shown";
    // Records that do not name the product and the line that is not JSON are passed over. The
    // second line of a message is indented by two blanks, which keeps it apart from the "==="
    // headings. An access control query without a match says so in a line of its own.
    EXPECT_NE(text.find("\n=== 系统日志（journalctl：崩溃转储、内存耗尽、访问拦截，含 lumivor 或 salvor 的最近记录）\n"
                        "=== 2026-11-30 08:30:12  systemd-coredump\n"
                        "Process 4242 (lumivor-recover) of user 0 dumped core.\n  #0 0x00 n/a\n\n"
                        "--- 内存耗尽 (OOM) ---\n"
                        "=== 2026-11-30 08:30:14  oom\nOut of memory: Lumivor\xEF\xBF\xBD\n\n"
                        "--- 访问控制拦截 (AppArmor/SELinux) ---\n"
                        "(最近 40 条访问控制拦截记录里没有 lumivor 或 salvor；第三方安全软件的拦截不写这里)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("(other)"), std::string::npos);

    // The fields of a report, trimmed, in the file's order.
    fs::remove_all(cores);
    // With the core files and the FIFO gone, the two _opt_ reports fall within the limit of three.
    // Descending byte order puts "lumivor" before "LUMIVOR", since 'l' is 0x6c and 'L' is 0x4c.
    fs::remove(crash / "_usr_bin_lumivor.0.crash");
    const std::string two = shell::build_problem_log({{crash.string()}, 15000});
    EXPECT_NE(two.find("崩溃报告命中 2 条（文件名含 lumivor 或 salvor）\n"
                       "\n=== _opt_lumivor_lumivor-recovery.0.crash\n"
                       "ProblemType: Crash\nDate: Mon Nov 30 08:30:12 2026\n"
                       "ExecutablePath: /opt/lumivor/lumivor-recovery\nSignal: 11\n"
                       "Title: lumivor-recovery crashed with SIGSEGV\n"
                       "\n=== _opt_LUMIVOR_x.1000.crash\n(崩溃报告存在但没有可识别字段)\n"),
              std::string::npos)
        << two;

    const std::string none = shell::build_problem_log({{(path / "none").string()}, 15000});
    EXPECT_NE(none.find("崩溃报告命中 0 条（文件名含 lumivor 或 salvor）\n（没有崩溃报告：要么没崩过，要么进程是被要求退出的）\n\n=== 系统日志"),
              std::string::npos)
        << none;
}

// The crash folder and the journal are open to every user: what another one planted there reaches the
// log as text to read, never as terminal escapes, markup or reversed lines, and a report that is not hers
// says so.
TEST(ProblemLog, PlantedTextIsShownNotObeyed) {
    StandIns path;
    write_script(path.bin() / "journalctl", R"(case "$*" in
*systemd-coredump*)
  printf '%s\n' '{"__REALTIME_TIMESTAMP":"1796027412000000","MESSAGE":"salvor \u001b]8;;http://x\u001b\\<b>ok</b>\n=== 2026-01-01 00:00:00  oom"}' ;;
esac
)");
    const fs::path crash = path / "crash";
    fs::create_directories(crash);
    // U+202E turns the direction of the text after it, so a viewer that obeyed it would show a
    // different file name. The heading must spell it out as [U+202E].
    const std::string name = "_usr_bin_salvor\u202egpj.crash";
    // The last literal is split after \x9b because a hex escape takes in every hex digit that
    // follows, and the 1 would become part of it. The bytes c2 9b are U+009B, a control character
    // that some terminals treat like ESC [, while the lone ff is not UTF-8 and turns into U+FFFD.
    write_file(crash / name,
               "ProblemType: Crash\x1b[2J\x1b[31m\nTitle: <script>alert('x')</script> & \u202eevil\x07\xff\u200b\n"
               "Signal: 11\u2066\x7f\xc2\x9b" "1m\n");
    // Giving the file to another user takes root's rights, so the test cannot pass without them.
    // The different owner is what brings the uid 65534 remark into the expected text.
    ASSERT_EQ(::chown((crash / name).c_str(), testsupport::kUser, testsupport::kUser), 0);
    const std::string text = shell::build_problem_log({{crash.string()}, 15000});
    EXPECT_NE(text.find("\n=== _usr_bin_salvor[U+202E]gpj.crash\n"
                        "(这份报告属于另一个用户（uid 65534），可能是别人放的，内容仅供参考)\n"
                        "ProblemType: Crash[U+001B][2J[U+001B][31m\n"
                        "Title: &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; [U+202E]evil[U+0007]\uFFFD[U+200B]\n"
                        "Signal: 11[U+2066][U+007F][U+009B]1m\n"),
              std::string::npos)
        << text;
    // The message's second line imitates the heading of an OOM record. The two blanks put in front
    // of it show that it is still part of the salvor message.
    EXPECT_NE(text.find("=== 2026-11-30 08:30:12  systemd-coredump\n"
                        "salvor [U+001B]]8;;http://x[U+001B]\\&lt;b&gt;ok&lt;/b&gt;\n  === 2026-01-01 00:00:00  oom\n\n"),
              std::string::npos)
        << text;
    for (const char* raw : {"\x1b", "\u202e", "<b>", "<script>", "\x07"}) EXPECT_EQ(text.find(raw), std::string::npos) << raw;
}

// A report as long as the file system allows (sparse, terabytes) is read only as far as its fields, or
// its cap: the problem log is written at once, not after hours.
TEST(ProblemLog, AHugeCrashReportIsReadNoFurtherThanItNeeds) {
    StandIns path;
    // A journalctl that prints nothing shadows the real one, so the machine's own journal cannot
    // add to the text.
    write_script(path.bin() / "journalctl", "");
    struct Case {
        const char* what;
        std::string head;  // what the report starts with, before 15 TiB of nothing
        std::string shown;
    };
    // The first report holds all five fields that are shown, so reading can stop there and no
    // remark about a cap appears. The second holds only Signal, so the search goes on through
    // zeros until 1 GB is read, and the entry has to say that it was cut.
    const Case cases[] = {
        {"its fields first", "ProblemType: Crash\nDate: Mon Nov 30 08:30:12 2026\nExecutablePath: /usr/bin/salvor\n"
                             "Signal: 11\nTitle: salvor crashed\n",
         "ProblemType: Crash\nDate: Mon Nov 30 08:30:12 2026\nExecutablePath: /usr/bin/salvor\nSignal: 11\n"
         "Title: salvor crashed\n"},
        {"one field, then nothing", "Signal: 6\n", "Signal: 6\n(崩溃报告超过 1 GB，只读了开头 1 GB)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path crash = path / "crash";
        fs::remove_all(crash);
        fs::create_directories(crash);
        const fs::path report = crash / "_usr_bin_salvor.0.crash";
        write_file(report, c.head);
        // Growing the file this way leaves a hole that reads as zeros and takes almost no disk
        // space. 15 TiB stays under the 16 TiB that ext4 allows for a file with 4 KiB blocks.
        fs::resize_file(report, 15ull << 40);
        const std::string text = shell::build_problem_log({{crash.string()}, 15000});
        EXPECT_NE(text.find("\n=== _usr_bin_salvor.0.crash\n" + c.shown + "\n"), std::string::npos) << text;
    }
}

TEST(ProblemLog, EngineCrashesCountAsTheProducts) {
    StandIns path;
    // The raw string needs the sh delimiter because the OOM message contains a closing parenthesis
    // followed by a quote, which would end a plain one early.
    write_script(path.bin() / "journalctl", R"sh(case "$*" in
*systemd-coredump*)
  printf '%s\n' '{"__REALTIME_TIMESTAMP":"1796027412000000","MESSAGE":"Process 5151 (salvor) of user 0 dumped core."}'
  printf '%s\n' '{"__REALTIME_TIMESTAMP":"1796027413000000","MESSAGE":"Process 8 (salvorage) of user 0 dumped core."}' ;;
*oom*)
  printf '%s\n' '{"__REALTIME_TIMESTAMP":"1796027414000000","MESSAGE":"Out of memory: Killed process 5151 (salvor)"}' ;;
esac
)sh");
    const fs::path crash = path / "crash", cores = path / "coredump";
    fs::create_directories(crash);
    fs::create_directories(cores);
    // The engine's name has to stand as a word of its own: "salvor" between separators counts,
    // "salvorage" and "mysalvor" do not. That leaves three hits of the five files, ordered by
    // descending name, so _usr_lib_ comes before _usr_bin_.
    write_file(crash / "_usr_lib_lumivor_salvor.0.crash", "ExecutablePath: /usr/lib/lumivor/salvor\nSignal: 6\n");
    write_file(crash / "_usr_bin_salvor.0.crash", "ExecutablePath: /usr/bin/salvor\n");
    write_file(crash / "_usr_bin_salvorage.0.crash", "ExecutablePath: /usr/bin/salvorage\n");
    write_file(cores / "core.salvor.0.b1.5151.1796034612000000.zst", "zstd");
    write_file(cores / "core.mysalvor.0.b1.5.1796034612000000.zst", "zstd");

    const std::string text = shell::build_problem_log({{crash.string(), cores.string()}, 15000});
    EXPECT_NE(text.find("崩溃报告命中 3 条（文件名含 lumivor 或 salvor）\n"
                        "\n=== core.salvor.0.b1.5151.1796034612000000.zst\n"
                        "(systemd-coredump 的核心转储，内容不附带；调用栈见下方系统日志)\n"
                        "\n=== _usr_lib_lumivor_salvor.0.crash\nExecutablePath: /usr/lib/lumivor/salvor\nSignal: 6\n"
                        "\n=== _usr_bin_salvor.0.crash\nExecutablePath: /usr/bin/salvor\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("=== 2026-11-30 08:30:12  systemd-coredump\nProcess 5151 (salvor) of user 0 dumped core.\n\n"
                        "--- 内存耗尽 (OOM) ---\n=== 2026-11-30 08:30:14  oom\nOut of memory: Killed process 5151 (salvor)\n"),
              std::string::npos)
        << text;
    // This covers the journal as well as the folders: the record of process 8 (salvorage) must be
    // missing just like the report file of that name.
    EXPECT_EQ(text.find("salvorage"), std::string::npos) << text;
    EXPECT_EQ(text.find("mysalvor"), std::string::npos) << text;
}

TEST(ProblemLog, AJournalThatHangsOrIsMissingLeavesALine) {
    StandIns path;
    // journalctl and the child it started, which keeps the output open, both hang.
    write_script(path.bin() / "journalctl", "echo $$ > " + (path / "pids").string() +
                                                "\nsleep 300 &\necho $! >> " + (path / "pids").string() + "\nwait\n");
    const auto start = std::chrono::steady_clock::now();
    const std::string text = shell::build_problem_log({{}, 1000});
    // The limit given is 1000 ms and the script would sleep for 300 seconds, so five seconds
    // leaves room for a slow machine and still proves that the wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(text.ends_with("\n=== 系统日志（journalctl：崩溃转储、内存耗尽、访问拦截，含 lumivor 或 salvor 的最近记录）\n"
                               "(读事件日志失败：超时)\n"))
        << text;
    // The file holds the pid of the script and that of its background sleep. Ending the script
    // alone would not do, since the sleep would live on with the output pipe open.
    for (const auto& pid : testsupport::lines_of(read_file(path / "pids"))) {
        // Gone, or a zombie waiting for a parent that is not ours to reap (a kill lands a moment later).
        auto ended = [&] {
            // In /proc/pid/stat the state letter follows the program name in parentheses, so ") Z
            // " means a zombie. A process that is gone has no such file, and the text stays empty.
            std::ifstream in("/proc/" + pid + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), {});
            return stat.empty() || stat.find(") Z ") != std::string::npos || stat.find(") X ") != std::string::npos;
        };
        // Polls every 20 ms for at most 100 rounds, about two seconds, and goes on as soon as the
        // process has ended.
        for (int i = 0; i < 100 && !ended(); ++i) ::usleep(20000);
        EXPECT_TRUE(ended()) << pid;
    }

    // With the old PATH still in place, removing the script would uncover the machine's own
    // journalctl and the query could succeed.
    path.only_these();
    fs::remove(path.bin() / "journalctl");
    EXPECT_TRUE(shell::build_problem_log({{}, 1000}).ends_with("(读事件日志失败：No such file or directory)\n"));
}

TEST(ProblemLog, TheArchiveOnTheDesktopHoldsLogsThenEnvironmentDevicesAndCrashes) {
    StandIns path;
    write_script(path.bin() / "journalctl", kJournal);
    const fs::path desktop = path / "桌面", logs = path / "logs", engine = path / "salvor";
    fs::create_directories(desktop);
    fs::create_directories(logs);
    write_file(logs / "app-2026-11-29.log", "older\n");
    write_file(logs / "app-2026-11-30.log", "newest\n");
    write_script(engine, R"(printf '%s\n' '{"disks":[{"number":1,"vendor":"Generic","model":"SD","size":31914983424,"is_removable":true,"is_system":false,"smart":"ok","partitions":[{"label":"相机\nA"}]}]}')"
                         "\n");
    shell::ProblemLogInput in;
    in.desktop = desktop;
    in.logs_dir = logs;
    in.engine = engine.string();
    in.security_software = {"卡巴斯基", "火绒"};
    in.crash = {{(path / "none").string()}, 15000};

    const auto r = shell::export_problem_log_task(in);
    ASSERT_TRUE(r.ok()) << r.error();
    const fs::path zip = r.value()["path"].get<std::string>();
    EXPECT_EQ(zip.parent_path(), desktop);
    // An independent program checks the archive, including the checksums of its entries, so an
    // error shared by the shell's writer and a reader of its own could not hide.
    const auto t = testsupport::run({"unzip", "-t", zip.string()});
    EXPECT_EQ(t.exit_code, 0) << t.out;
    const auto listed = testsupport::run({"unzip", "-Z1", zip.string()});
    // unzip -Z1 prints the names in archive order, which is part of what is tested: the newest log
    // comes first, the generated texts last.
    EXPECT_EQ(listed.out, "logs/app-2026-11-30.log\nlogs/app-2026-11-29.log\n环境.txt\n设备.txt\n崩溃.txt\n");
    // Python reads the entries and returns them as JSON, so names and contents come back whole
    // even where they contain line breaks. The decode fails if an entry is not UTF-8.
    const auto read = testsupport::run({"python3", "-c",
                                        "import json,sys,zipfile\n"
                                        "z = zipfile.ZipFile(sys.argv[1])\n"
                                        "print(json.dumps([[n, z.read(n).decode()] for n in z.namelist()]))",
                                        zip.string()});
    const json entries = json::parse(read.out);
    ASSERT_EQ(entries.size(), 5u) << read.out;
    const std::vector<std::string> names = {"logs/app-2026-11-30.log", "logs/app-2026-11-29.log", "环境.txt", "设备.txt",
                                            "崩溃.txt"};
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(entries[i][0], names[i]);
    EXPECT_EQ(entries[0][1], "newest\n");

    const std::string env = entries[2][1];
    const auto lines = testsupport::lines_of(env);
    // Nine lines exactly, since the checks below go by index. Values that vary with the machine or
    // the moment are compared by their label only, and the administrator line against the test's
    // own effective uid.
    ASSERT_EQ(lines.size(), 9u) << env;
    EXPECT_EQ(lines[0], "产品: Lumivor·恢复 0.8.7");
    EXPECT_EQ(lines[1], "构建: release");
    EXPECT_EQ(lines[2].rfind("系统: ", 0), 0u);
    EXPECT_EQ(lines[3], std::string("管理员: ") + (::geteuid() == 0 ? "true" : "false"));
    EXPECT_EQ(lines[4], "配置来源: (内置默认)");
    EXPECT_EQ(lines[5].rfind("CPU 线程: ", 0), 0u);
    EXPECT_EQ(lines[6].rfind("物理内存: ", 0), 0u);
    EXPECT_EQ(lines[7], "安全软件: 卡巴斯基/火绒");
    EXPECT_EQ(lines[8].rfind("导出时间（本机）: ", 0), 0u);
    EXPECT_EQ(entries[3][1], "#1 Generic SD 29.7GB 可移动=true 系统盘=false SMART=ok 卷标=相机\\u{a}A\n");
    EXPECT_NE(entries[4][1].get<std::string>().find("dumped core"), std::string::npos);

    // An empty desktop path means that none was found. The task must then fail with a message and
    // not write the archive to some other place.
    in.desktop.clear();
    const auto none = shell::export_problem_log_task(in);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "找不到桌面目录");
}

}  // namespace
