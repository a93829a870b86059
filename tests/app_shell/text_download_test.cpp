// Text reports in a real folder: names, limits, the file's name and bytes,
// and failures that leave nothing behind, also where root may write anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_shell/app_shell_commands.h"
#include "app_shell/text_download.h"
#include "lib/command_table.h"
#include "platform/fake/fake_platform.h"

namespace cvn::app_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1,700,000,000,123 ms after the epoch; each name saved under it starts "1700000000123-", e.g.
// "1700000000123-review_2024-01.md".
constexpr auto STAMP = std::chrono::system_clock::time_point(1'700'000'000'123ms);

// Binary mode, so bytes such as "\r\n" come back exactly as written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Only file names, in directory order; callers compare counts or a one-name list, so the order
// does not matter.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// A fresh folder per test, for both ways of writing.
struct Download : ::testing::TestWithParam<bool> {
    // root is the mkdtemp folder and is removed whole in TearDown; folder is its "Downloads"
    // child, where save writes.
    fs::path root;
    fs::path folder;
    DownloadOptions options;

    void SetUp() override {
        char pattern[] = "/tmp/cvn-download-XXXXXX";
        // mkdtemp replaces the XXXXXX in the array in place and creates the directory.
        root = ::mkdtemp(pattern);
        folder = root / "Downloads";
        fs::create_directory(folder);
        // A fixed clock makes every saved name predictable.
        options.now = [] { return STAMP; };
        // The parameter selects the way of writing; the instantiation below runs every test once
        // with each.
        options.use_unnamed_file = GetParam();
    }
    void TearDown() override { fs::remove_all(root); }

    Result<std::string> save(const std::string& name, const std::string& content) {
        return write_text_download(folder.string(), name, content, options);
    }
};

TEST_P(Download, WritesTheContentUnderTheTimeStampedName) {
    // CRLF and a UTF-8 byte-order mark in mid-text must come back byte for byte: no newline
    // conversion, no mark stripped.
    const std::string content = "# Review\r\n\xEF\xBB\xBF kept as given\n";
    auto saved = save("review_2024-01.md", content);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value(), (folder / "1700000000123-review_2024-01.md").string());
    EXPECT_EQ(read_file(saved.value()), content);
    // Only the final file is left in the folder, with no temporary file beside it.
    EXPECT_EQ(entries(folder), std::vector<std::string>{"1700000000123-review_2024-01.md"});
}

TEST_P(Download, NamesAreCheckedBeforeAnythingIsTouched) {
    // 116 + 4 = 120 bytes, the longest name accepted; one more 'a' makes 121 and is refused.
    const std::string ok_120 = std::string(116, 'a') + ".txt";
    // Extensions must be exactly lowercase "md" or "txt" at the end; spaces, non-ASCII bytes and
    // the separators '/', '\\' and ':' are refused, while ".md" alone passes.
    const std::pair<std::string, bool> names[] = {
        {"", false},
        {std::string(117, 'a') + ".txt", false},  // 121 bytes
        {"report.MD", false},
        {"report.Txt", false},
        {"report.md.html", false},
        {"report.mdx", false},
        {"my report.md", false},
        {"r\xC3\xA9sum\xC3\xA9.md", false},
        {"a/b.md", false},
        {"..\\b.md", false},
        {"c:b.md", false},
        {ok_120, true},
        {".md", true},
        {"a.b.c_d-e.txt", true},
    };
    for (const auto& [name, valid] : names) {
        EXPECT_EQ(is_valid_download_name(name), valid) << name;
        if (!valid) EXPECT_EQ(save(name, "x").error(), INVALID_TEXT_EXPORT) << name;
    }
    // None of the refused saves created anything.
    EXPECT_TRUE(entries(folder).empty());
    // Invalid input is answered before the folder is looked at.
    EXPECT_EQ(write_text_download(fail("no folder"), "a b.md", "x", options).error(), INVALID_TEXT_EXPORT);
    // The longest name saves too, as a 134-byte file name once the 14-byte stamp prefix is added.
    EXPECT_TRUE(save(ok_120, "x").ok());
}

TEST_P(Download, ContentCountsItsUtf8Bytes) {
    std::string limit;
    // MAX_TEXT_DOWNLOAD_BYTES / 2 two-byte characters make 2,000,000 bytes, the exact limit, since
    // one more byte is refused below.
    for (std::size_t i = 0; i < MAX_TEXT_DOWNLOAD_BYTES / 2; ++i) limit += "\xC3\xA9";  // é: 2 bytes
    ASSERT_EQ(limit.size(), 2'000'000u);
    auto saved = save("limit.md", limit);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_file(saved.value()), limit);
    EXPECT_EQ(save("over.md", limit + "a").error(), INVALID_TEXT_EXPORT);
    // Only the file under the limit was written.
    EXPECT_EQ(entries(folder).size(), 1u);
}

TEST_P(Download, AnExistingNameIsNeverReplaced) {
    ASSERT_TRUE(save("same.md", "first").ok());
    // Same name, same millisecond.
    EXPECT_EQ(save("same.md", "second").error(), UNABLE_TO_CREATE);
    // The first file keeps its content after the refused second save.
    EXPECT_EQ(read_file(folder / "1700000000123-same.md"), "first");

    // Nor is a symbolic link at the name followed.
    const fs::path elsewhere = root / "elsewhere.txt";
    // The link dangles: its target does not exist yet.
    fs::create_symlink(elsewhere, folder / "1700000000123-link.md");
    EXPECT_EQ(save("link.md", "through the link").error(), UNABLE_TO_CREATE);
    // The writer did not create the link's target through it.
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_EQ(entries(folder).size(), 2u);
}

// A fresh account has no Downloads folder: it is made, with what is missing
// above it, for the owner only.
TEST_P(Download, AMissingFolderIsMadeForTheOwnerOnly) {
    const fs::path missing = root / "new" / "deeper" / "Downloads";
    // A trailing slash is accepted and does not appear doubled in the returned path.
    auto saved = write_text_download(missing.string() + "/", "a.md", "x", options);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value(), (missing / "1700000000123-a.md").string());
    EXPECT_EQ(read_file(saved.value()), "x");
    // Every level the writer had to create, not only the last, gets exactly owner read, write and
    // search.
    for (const fs::path& made : {root / "new", root / "new" / "deeper", missing})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    // An existing folder keeps its mode.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(save("b.md", "y").ok());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Root may write anywhere: what cannot be made is a folder below a plain
// file, or where a dangling link stands.
TEST_P(Download, AFolderThatCannotBeMadeIsUnavailable) {
    const fs::path file = root / "plain-file";
    std::ofstream(file) << "not a folder";
    // The folder path is a plain file, then a path below it one or two levels deep; all three are
    // refused and the file is left as it was.
    EXPECT_EQ(write_text_download(file.string(), "a.md", "x", options).error(), DOWNLOADS_UNAVAILABLE);
    EXPECT_EQ(write_text_download((file / "Downloads").string(), "a.md", "x", options).error(), DOWNLOADS_UNAVAILABLE);
    EXPECT_EQ(write_text_download((file / "a" / "Downloads").string(), "a.md", "x", options).error(),
              DOWNLOADS_UNAVAILABLE);
    EXPECT_EQ(read_file(file), "not a folder");

    fs::create_symlink(root / "nowhere", root / "link");
    EXPECT_EQ(write_text_download((root / "link").string(), "a.md", "x", options).error(), DOWNLOADS_UNAVAILABLE);
    // The writer did not create the folder the dangling link points at.
    EXPECT_FALSE(fs::exists(root / "nowhere"));

    // A failed folder lookup and an empty path string give the same answer as an uncreatable
    // folder.
    EXPECT_EQ(write_text_download(fail("unknown"), "a.md", "x", options).error(), DOWNLOADS_UNAVAILABLE);
    EXPECT_EQ(write_text_download(std::string(), "a.md", "x", options).error(), DOWNLOADS_UNAVAILABLE);
    EXPECT_EQ(entries(root).size(), 3u);  // Downloads, the file and the link
    // Downloads itself stayed empty through all the refused writes.
    EXPECT_TRUE(entries(folder).empty());
}

TEST_P(Download, AClockBeforeTheEpochIsUnavailable) {
    // Even one millisecond before the epoch is refused.
    options.now = [] { return std::chrono::system_clock::time_point(-1ms); };
    EXPECT_EQ(save("a.md", "x").error(), CLOCK_UNAVAILABLE);
    // 999 µs is below one millisecond, so the stamp truncates to 0 and the name starts "0-".
    options.now = [] { return std::chrono::system_clock::time_point(999us); };
    auto saved = save("a.md", "x");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(fs::path(saved.value()).filename(), "0-a.md");
    EXPECT_EQ(entries(folder).size(), 1u);
}

// A write that fails for real: a file-size limit in a child process (root
// ignores permissions, not this). The child reports the answer's text.
TEST_P(Download, AFailedWriteLeavesNothingBehind) {
    // The pipe carries the child's answer text back to the parent.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Only the child gets the file-size limit, so the test process keeps writing freely.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
        // 4096 bytes as both soft and hard limit, far below the 100,000 bytes saved.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto saved = save("big.md", std::string(100'000, 'x'));
        // "saved" can never equal UNABLE_TO_SAVE, so a write that wrongly succeeds fails the check
        // below.
        const std::string text = saved.ok() ? "saved" : saved.error();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    // The parent closed its write end, so read returns 0 once the child has exited.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit with 0 shows SIGXFSZ did not end the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, UNABLE_TO_SAVE);
    // The partly written file was removed.
    EXPECT_TRUE(entries(folder).empty());
}

// Test names end in UnnamedFile or NamedFile.
INSTANTIATE_TEST_SUITE_P(Ways, Download, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "UnnamedFile" : "NamedFile"; });

TEST(DownloadPath, BytesThatAreNoUtf8ComeBackAsReplacementCharacters) {
    char pattern[] = "/tmp/cvn-download-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    // Byte 0xFF never occurs in UTF-8, so the folder name is not valid UTF-8.
    const fs::path folder = root / "D\xFFl";
    fs::create_directory(folder);
    DownloadOptions options;
    options.now = [] { return STAMP; };
    auto saved = write_text_download(folder.string(), "a.md", "x", options);
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The returned text replaces 0xFF with U+FFFD (EF BF BD), while the next line finds the file
    // in the real folder.
    EXPECT_EQ(saved.value(), root.string() + "/D\xEF\xBF\xBDl/1700000000123-a.md");
    EXPECT_TRUE(fs::exists(folder / "1700000000123-a.md"));
    fs::remove_all(root);
}

TEST(DownloadCommand, SavesIntoThePathServicesFolder) {
    char pattern[] = "/tmp/cvn-download-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    lib::CommandTable table;
    ASSERT_TRUE(register_app_shell_commands(table).ok());
    platform::fake::FakeApp app;
    // The path service's folder ends in a slash.
    app.paths_fake().downloads = folder.string() + "/";

    auto call = app.call("save_text_download", {{"filename", "notes.txt"}, {"content", "hello"}});
    ASSERT_TRUE(lib::dispatch(table, app, call.call));
    ASSERT_EQ(call.log->count(), 1u);
    ASSERT_FALSE(call.log->last()->is_error()) << call.log->last()->error_text();
    const std::string path = call.log->last()->json().get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), folder);
    // The trailing slash was not doubled in the returned path.
    EXPECT_EQ(path.find("//"), std::string::npos);
    EXPECT_EQ(read_file(path), "hello");

    // When the path service fails, the answer is DOWNLOADS_UNAVAILABLE, not the service's own
    // message.
    app.paths_fake().downloads = fail("no Downloads folder");
    auto missing = app.call("save_text_download", {{"filename", "notes.txt"}, {"content", "hello"}});
    ASSERT_TRUE(lib::dispatch(table, app, missing.call));
    EXPECT_EQ(missing.log->last()->error_text(), DOWNLOADS_UNAVAILABLE);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace cvn::app_shell
