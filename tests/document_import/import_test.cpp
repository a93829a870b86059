// pick_import_documents and read_import_document through the command table,
// on the fake platform's dialogs and real temporary trees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "document_import/document_import.h"
#include "platform/fake/fake_platform.h"
#include "../support/gate.h"
#include "support.h"

namespace cvn::document_import::testing {
namespace {

using platform::Answer;
using platform::FileDialogRequest;
using platform::PickOutcome;
using platform::fake::FakeApp;
using platform::fake::FakeFileDialogs;
using platform::fake::FakeTaskPool;

// Turns the payload of a Bytes answer into a string, so the contents of a read can be compared as
// text; the tests call it where a read is expected to succeed.
std::string bytes_of(const Answer& answer) {
    return std::string(answer.raw().begin(), answer.raw().end());
}

// "error: <text>", the JSON text, or "bytes: <count>".
std::string outcome(const Answer& answer) {
    // Folds each answer kind into one comparable string, so a single EXPECT_EQ can check an error,
    // a JSON list or a byte count; for example, a successful read of a four-byte file gives
    // "bytes: 4".
    switch (answer.kind()) {
    case Answer::Kind::Error: return "error: " + answer.error_text();
    case Answer::Kind::Value: return answer.json().dump();
    case Answer::Kind::Bytes: return "bytes: " + std::to_string(answer.raw().size());
    }
    // Reached only for a kind outside the three cases; the empty string then fails any comparison
    // with an expected outcome.
    return "";
}

// Each test gets its own FakeApp, command table, selection and temporary tree, which is why ids
// start at "1" in every test.
class Import : public ::testing::Test {
protected:
    // The task pool mode is the only thing the threaded subclass changes; the single-threaded
    // tests use the default, Inline.
    explicit Import(FakeTaskPool::Mode mode = FakeTaskPool::Mode::Inline) : app(mode) {}

    // The window "main" is the owner the dialog requests are checked against. The selection object
    // is managed in the app state before the commands are registered, and the tests later inspect
    // and poison that same object.
    void SetUp() override {
        app.add_window("main");
        app.states().manage(selection);
        ASSERT_TRUE(register_document_import_commands(table));
    }

    // Dispatches without waiting for an answer, for tests that must keep a call open; the answer
    // arrives later in the returned call's log.
    platform::fake::FakeCall start(const std::string& name, Json args) {
        auto call = app.call(name, std::move(args));
        EXPECT_TRUE(lib::dispatch(table, app, call.call));
        return call;
    }
    // Waits for the answer and requires exactly one. A call that never answers becomes the error
    // "no answer", so the comparison fails readably instead of dereferencing a missing answer.
    Answer run(const std::string& name, Json args) {
        auto call = start(name, std::move(args));
        if (!call.log->wait()) return Answer::error("no answer");
        EXPECT_EQ(call.log->count(), 1u);
        return *call.log->last();
    }
    // Whatever this function returns is what the fake dialog answers for every later request,
    // until it is replaced.
    void user_picks(std::function<PickOutcome(const FileDialogRequest&)> user) {
        app.dialogs_fake().user = std::move(user);
    }
    // Each path becomes one picked location, and folder false asks for a file dialog.
    Answer pick_files(const std::vector<std::string>& paths) {
        user_picks([paths](const FileDialogRequest&) { return FakeFileDialogs::picked(paths); });
        return run("pick_import_documents", {{"folder", false}});
    }
    // Picks one folder, so the answer lists what the walk below that folder found.
    Answer pick_folder(const std::string& path) {
        user_picks([path](const FileDialogRequest&) { return FakeFileDialogs::picked({path}); });
        return run("pick_import_documents", {{"folder", true}});
    }
    Answer read(const Json& id) { return run("read_import_document", {{"id", id}}); }

    // Gives an empty list for error and bytes answers, so a failed pick compares as no ids instead
    // of throwing on a missing "id".
    static std::vector<std::string> ids(const Answer& answer) {
        std::vector<std::string> out;
        if (answer.kind() == Answer::Kind::Value)
            for (const auto& d : answer.json()) out.push_back(d["id"].get<std::string>());
        return out;
    }
    // Listing order varies: folder picks are compared as sets of names.
    static std::multiset<std::string> names(const Answer& answer) {
        std::multiset<std::string> out;
        if (answer.kind() == Answer::Kind::Value)
            for (const auto& d : answer.json()) out.insert(d["name"].get<std::string>());
        return out;
    }
    // id -> name of a pick's answer, read back: every document's bytes.
    std::multiset<std::string> read_all(const Answer& picked) {
        // Every read uses up its id, so the documents of one pick answer can be read back only
        // once.
        std::multiset<std::string> out;
        for (const auto& id : ids(picked)) out.insert(bytes_of(read(id)));
        return out;
    }

    FakeApp app;
    // This is the object SetUp manages in the app state; tests poison it or look inside it
    // directly.
    std::shared_ptr<ImportSelection> selection = std::make_shared<ImportSelection>();
    lib::CommandTable table;
    // Removed when the fixture is destroyed, so files made in one test never show up in another.
    TempTree tree;
};

// Documents get ids from 1 in pick order. The unsupported skip.doc is dropped without using an id,
// so three.Pdf, the fourth path, gets id 3.
TEST_F(Import, FilePickAnswersDocumentsInPickOrderAndEachIsReadOnce) {
    const std::vector<std::string> paths = {tree.file("b/one.md", "# one"), tree.file("Two.TXT", "two"),
                                            tree.file("skip.doc", "never"), tree.file("three.Pdf", "%PDF")};
    const Answer picked = pick_files(paths);
    EXPECT_EQ(outcome(picked),
              R"([{"id":"1","name":"one.md"},{"id":"2","name":"Two.TXT"},{"id":"3","name":"three.Pdf"}])");

    // A successful read removes the document from the selection, which is why a second read of "2"
    // answers expired.
    EXPECT_EQ(bytes_of(read("2")), "two");
    EXPECT_EQ(outcome(read("2")), "error: import_selection_expired") << "an id is read once";
    EXPECT_EQ(bytes_of(read("1")), "# one");
    EXPECT_EQ(bytes_of(read("3")), "%PDF");

    // Ids keep rising across picks.
    EXPECT_EQ(ids(pick_files({paths[0], paths[1]})), (std::vector<std::string>{"4", "5"}));

    // One dialog request per pick. The file dialog is owned by the main window and has a single
    // filter naming the six supported extensions.
    const auto requests = app.dialogs_fake().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, FileDialogRequest::Kind::Files);
    EXPECT_EQ(requests[0].owner, "main");
    ASSERT_EQ(requests[0].filters.size(), 1u);
    EXPECT_EQ(requests[0].filters[0].name, "PDF, DOCX, TXT, MD, HTML, JSON");
    EXPECT_EQ(requests[0].filters[0].extensions,
              (std::vector<std::string>{"pdf", "docx", "txt", "md", "html", "json"}));
}

TEST_F(Import, FilePickCountsEveryPickedPathAgainstTheLimit) {
    std::vector<std::string> paths;
    for (int i = 0; i < 30; ++i) paths.push_back(tree.file("doc" + std::to_string(i) + ".md", std::to_string(i)));
    EXPECT_EQ(ids(pick_files(paths)).size(), 30u);

    paths.push_back(tree.file("extra.exe", "not a document"));
    EXPECT_EQ(outcome(pick_files(paths)), "error: import_too_many_files");
    // Id 30 belongs to doc29 from the first pick; it can still be read, so the failed second pick
    // left the selection untouched.
    EXPECT_EQ(bytes_of(read("30")), "29") << "the failed pick kept the selection";

    std::vector<std::string> unsupported;
    for (int i = 0; i < 31; ++i) unsupported.push_back(tree.file("x" + std::to_string(i) + ".doc", ""));
    // 31 unsupported paths also exceed the limit, while 30 of them are within it and simply answer
    // an empty list.
    EXPECT_EQ(outcome(pick_files(unsupported)), "error: import_too_many_files");
    unsupported.pop_back();
    EXPECT_EQ(outcome(pick_files(unsupported)), "[]") << "30 paths, none supported";
}

TEST_F(Import, SizeLimitAtPickingAndAtReading) {
    // Exactly MAX_IMPORT_FILE_BYTES is allowed; a single byte more makes the whole pick fail.
    const std::string largest = tree.sized("largest.pdf", MAX_IMPORT_FILE_BYTES);
    const std::string too_large = tree.sized("too-large.pdf", MAX_IMPORT_FILE_BYTES + 1);
    const std::string kept = tree.file("kept.md", "kept");

    ASSERT_EQ(ids(pick_files({kept})), (std::vector<std::string>{"1"}));
    EXPECT_EQ(outcome(pick_files({largest, too_large})), "error: import_file_too_large");
    EXPECT_EQ(bytes_of(read("1")), "kept") << "the failed pick kept the previous selection";

    // The failed pick used up id 2 for the document it had accepted.
    EXPECT_EQ(ids(pick_files({largest})), (std::vector<std::string>{"3"}));
    // The whole file comes back, which the size and the trailing 'Z' written by TempTree::sized
    // confirm.
    const Answer whole = read("3");
    ASSERT_EQ(whole.kind(), Answer::Kind::Bytes);
    EXPECT_EQ(whole.raw().size(), MAX_IMPORT_FILE_BYTES);
    EXPECT_EQ(whole.raw().back(), 'Z');

    // A document that grows past the limit between pick and read.
    const std::string growing = tree.file("growing.txt", "small");
    ASSERT_EQ(ids(pick_files({growing})), (std::vector<std::string>{"4"}));
    // The size is checked again at read time. A read refused for size still uses up the id, so the
    // next read of "4" answers expired.
    TempTree::resize(growing, MAX_IMPORT_FILE_BYTES + 7);
    EXPECT_EQ(outcome(read("4")), "error: import_file_too_large");
    EXPECT_EQ(outcome(read("4")), "error: import_selection_expired");
}

// A cancelled dialog answers an empty list and clears the previous selection, for both file and
// folder picks. An empty folder, or a file pick with nothing supported, does the same.
TEST_F(Import, CancelledOrEmptyPickEmptiesTheSelection) {
    const std::string doc = tree.file("a.md", "a");
    for (bool folder : {false, true}) {
        const auto picked = ids(pick_files({doc}));
        ASSERT_EQ(picked.size(), 1u);
        // A cancelled dialog is an empty optional, as opposed to a list of zero locations.
        user_picks([](const FileDialogRequest&) { return PickOutcome(std::optional<std::vector<platform::PickedLocation>>{}); });
        EXPECT_EQ(outcome(run("pick_import_documents", {{"folder", folder}})), "[]");
        EXPECT_EQ(outcome(read(picked[0])), "error: import_selection_expired") << "folder " << folder;
    }

    const auto picked = ids(pick_files({doc}));
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(outcome(pick_folder(tree.folder("empty"))), "[]");
    EXPECT_EQ(outcome(read(picked[0])), "error: import_selection_expired");

    ASSERT_EQ(ids(pick_files({doc})).size(), 1u);
    EXPECT_EQ(outcome(pick_files({tree.file("a.htm", "")})), "[]") << "nothing supported";
    // Looks at the shared selection itself: after a pick with nothing supported it holds no
    // documents.
    EXPECT_TRUE((**selection->documents.lock()).empty());
}

// A failing dialog, a location without a local path, or an exception from the blocking task all
// answer import_read_failed, for both kinds of pick, and id 1 stays readable afterwards.
TEST_F(Import, DialogFailuresAnswerReadFailedAndKeepTheSelection) {
    const std::string doc = tree.file("a.md", "a");
    ASSERT_EQ(ids(pick_files({doc})), (std::vector<std::string>{"1"}));

    const std::vector<std::pair<std::string, std::function<PickOutcome(const FileDialogRequest&)>>> failures = {
        {"the dialog failed", [](const FileDialogRequest&) -> PickOutcome { return fail("portal refused"); }},
        {"a location that is no local path",
         [doc](const FileDialogRequest&) -> PickOutcome {
             // The first location has a local path and the second has only a URI; one unusable
             // location is enough to fail the pick.
             return std::optional<std::vector<platform::PickedLocation>>(
                 {{doc, "file://" + doc}, {std::nullopt, "sftp://host/cv.pdf"}});
         }},
        {"the blocking task threw", [](const FileDialogRequest&) -> PickOutcome { throw std::runtime_error("boom"); }},
    };
    for (const auto& [what, user] : failures) {
        user_picks(user);
        for (bool folder : {false, true})
            EXPECT_EQ(outcome(run("pick_import_documents", {{"folder", folder}})), "error: import_read_failed") << what;
    }
    EXPECT_EQ(bytes_of(read("1")), "a");
}

// A picked link is followed to its target, but the answer shows the link's own name, chosen.md,
// not target.txt.
TEST_F(Import, PickedFilesMustBeRegularFilesAndLinksAreFollowed) {
    const std::string target = tree.file("real/target.txt", "through the link");
    const std::string link = tree.link("chosen.md", target);
    const Answer picked = pick_files({link});
    EXPECT_EQ(names(picked), (std::multiset<std::string>{"chosen.md"}));
    EXPECT_EQ(read_all(picked), (std::multiset<std::string>{"through the link"}));

    // Refused at once, without opening (a FIFO would hang a blocking open).
    for (const std::string& path : {tree.link("null.md", "/dev/null"), tree.fifo("pipe.txt"),
                                    tree.socket("sock.json"), tree.folder("folder.pdf")}) {
        // After links are followed, anything that is not a regular file (/dev/null, a FIFO, a
        // socket or a folder) is refused with the same error as an oversized file.
        EXPECT_EQ(outcome(pick_files({path})), "error: import_file_too_large") << path;
    }
    // A missing file, or a link that points nowhere, fails with a different error,
    // import_read_failed.
    EXPECT_EQ(outcome(pick_files({tree.path("missing.md")})), "error: import_read_failed");
    EXPECT_EQ(outcome(pick_files({tree.link("dangling.md", tree.path("nowhere"))})), "error: import_read_failed");
}

// Both reads succeed after the names are removed, and after one name is replaced by a link to
// another file. The selection therefore holds what was opened at pick time, not the paths.
TEST_F(Import, HeldDocumentIsTheOnePickedWhateverHappensToItsName) {
    const std::string deleted = tree.file("deleted.md", "picked content");
    const std::string replaced = tree.file("replaced.txt", "original");
    const std::string outside = tree.file("secret/other.txt", "must not be read");
    const Answer picked = pick_files({deleted, replaced});
    ASSERT_EQ(ids(picked).size(), 2u);

    std::filesystem::remove(deleted);
    std::filesystem::remove(replaced);
    tree.link("replaced.txt", outside);
    EXPECT_EQ(bytes_of(read("1")), "picked content");
    EXPECT_EQ(bytes_of(read("2")), "original");
}

// Only supported regular files are taken. Links inside the walk are never followed, whether they
// point to a file, to a folder outside or back to the root. A stem with bytes that are not UTF-8
// is shown with U+FFFD, while a name whose extension is not UTF-8 is skipped.
TEST_F(Import, FolderWalkTakesSupportedRegularFilesOnly) {
    const std::string root = tree.folder("picked");
    tree.file("picked/resume.pdf", "pdf");
    tree.file("picked/Notes.MD", "notes");
    tree.file("picked/.md", "no extension");
    tree.file("picked/.bashrc", "");
    tree.file("picked/archive.tar.gz", "");
    tree.file("picked/deep/er/data.json", "{}");
    tree.file("picked/\xFF\xFE.txt", "latin-1 name");
    tree.file("picked/bad-extension.t\xFFt", "");
    tree.file("outside/leak.md", "outside");
    tree.link("picked/linked-file.md", tree.path("outside/leak.md"));
    tree.link("picked/linked-folder", tree.path("outside"));
    tree.link("picked/loop", root);
    tree.fifo("picked/notes.txt");
    tree.socket("picked/socket.md");

    const Answer picked = pick_folder(root);
    EXPECT_EQ(names(picked), (std::multiset<std::string>{"resume.pdf", "Notes.MD", "data.json", "\xEF\xBF\xBD\xEF\xBF\xBD.txt"}))
        << outcome(picked);
    EXPECT_EQ(read_all(picked), (std::multiset<std::string>{"pdf", "notes", "{}", "latin-1 name"}));

    // A folder pick sends a Folder request with no filters.
    const auto requests = app.dialogs_fake().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().kind, FileDialogRequest::Kind::Folder);
    EXPECT_TRUE(requests.back().filters.empty());

    // The picked folder itself may be a link: the user chose it.
    EXPECT_EQ(names(pick_folder(tree.link("via-link", tree.path("picked/deep")))),
              (std::multiset<std::string>{"data.json"}));
}

// The walk has three limits checked here: items counted, depth below the picked folder, and
// documents found.
TEST_F(Import, FolderWalkLimits) {
    // Items in all, subfolders and other files included: 1 folder + 1,999 files.
    const std::string items = tree.folder("items");
    tree.file("items/doc.md", "the one document");
    for (int i = 0; i < 1997; ++i) tree.file("items/f" + std::to_string(i) + ".bin", "");
    tree.file("items/sub/x.bin", "");
    EXPECT_EQ(names(pick_folder(items)), (std::multiset<std::string>{"doc.md"}));
    // y.bin makes 2,001 items and fails the pick, even though there is still only one document.
    tree.file("items/sub/y.bin", "");
    EXPECT_EQ(outcome(pick_folder(items)), "error: import_folder_too_large");

    // 32 levels below the picked folder are walked; a 33rd fails, empty or not.
    std::string chain = "chain";
    // Builds chain/l1/.../l32, so deepest.md sits inside a folder 32 levels below chain.
    for (int level = 1; level <= 32; ++level) chain += "/l" + std::to_string(level);
    tree.file(chain + "/deepest.md", "deep");
    EXPECT_EQ(read_all(pick_folder(tree.path("chain"))), (std::multiset<std::string>{"deep"}));
    // An empty l33 alone pushes the walk past the depth limit.
    tree.folder(chain + "/l33");
    EXPECT_EQ(outcome(pick_folder(tree.path("chain"))), "error: import_folder_too_large");

    // 30 documents anywhere in the tree; a 31st fails.
    const std::string many = tree.folder("many");
    // Odd-numbered files go into a subfolder, so the 30 documents are spread over two levels;
    // 30.json, two levels down, is the 31st.
    for (int i = 0; i < 30; ++i) tree.file("many/" + std::string(i % 2 ? "a/" : "") + std::to_string(i) + ".txt", "");
    EXPECT_EQ(ids(pick_folder(many)).size(), 30u);
    tree.file("many/a/b/30.json", "");
    EXPECT_EQ(outcome(pick_folder(many)), "error: import_too_many_files");
}

TEST_F(Import, WalkedDocumentsAreOpenedThroughTheirFolders) {
    // Between the walk and the opening, a document is swapped for a link to
    // a file outside and its folder for a link to a folder outside.
    tree.file("picked/a.md", "a");
    tree.file("picked/sub/b.md", "b");
    tree.file("outside/b.md", "outside b");
    tree.file("outside/secret.txt", "secret");
    auto root = platform::open_folder(tree.path("picked"));
    ASSERT_TRUE(root);
    std::vector<FoundDocument> found;
    std::size_t counter = 0;
    // Walks the opened folder directly, starting at depth 0 with a zero counter. The counter ends
    // at 3 (a.md, sub and sub/b.md), so the subfolder counts as an item too.
    ASSERT_TRUE(collect_folder_documents(std::move(root).value(), found, counter, 0));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(counter, 3u);

    // After the walk, a.md is replaced by a link to a file outside, and sub is moved away and
    // replaced by a link to the outside folder.
    std::filesystem::remove(tree.path("picked/a.md"));
    tree.link("picked/a.md", tree.path("outside/secret.txt"));
    std::filesystem::rename(tree.path("picked/sub"), tree.path("moved-sub"));
    tree.link("picked/sub", tree.path("outside"));

    for (auto& document : found) {
        // Each found document keeps open the folder it was found in. Opening a.md by name there
        // does not follow the new link, and b.md comes from the moved real folder, not from
        // outside.
        auto opened = document.folder->open_file(document.name);
        if (document.name == "a.md") {
            EXPECT_EQ(opened.status, platform::OpenedFile::Status::NotRegular) << "the link is not followed";
        } else {
            ASSERT_EQ(opened.status, platform::OpenedFile::Status::Opened);
            auto bytes = opened.file->read_from_start(100);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(std::string(bytes.value().begin(), bytes.value().end()), "b") << "the folder walked, not the link";
        }
    }
}

// Bad argument types use the dispatcher's exact error texts. An id string that matches no document
// exactly (unknown, with a leading space, or empty) answers expired, not an argument error.
TEST_F(Import, BadArguments) {
    const struct {
        std::string command;
        Json args;
        std::string error;
    } cases[] = {
        {"read_import_document", Json::object(),
         "invalid args `id` for command `read_import_document`: command read_import_document missing required key id"},
        {"read_import_document", {{"id", 1}},
         "invalid args `id` for command `read_import_document`: invalid type: integer `1`, expected a string"},
        {"read_import_document", {{"id", nullptr}},
         "invalid args `id` for command `read_import_document`: invalid type: null, expected a string"},
        {"read_import_document", {{"id", "999"}}, "import_selection_expired"},
        {"read_import_document", {{"id", " 1"}}, "import_selection_expired"},
        {"read_import_document", {{"id", ""}}, "import_selection_expired"},
        {"pick_import_documents", Json::object(),
         "invalid args `folder` for command `pick_import_documents`: command pick_import_documents missing required "
         "key folder"},
        {"pick_import_documents", {{"folder", "true"}},
         "invalid args `folder` for command `pick_import_documents`: invalid type: string \"true\", expected a "
         "boolean"},
    };
    ASSERT_EQ(ids(pick_files({tree.file("a.md", "a")})), (std::vector<std::string>{"1"}));
    // Id 1 from the pick above is neither read nor cleared by any of these failing calls.
    for (const auto& c : cases) EXPECT_EQ(outcome(run(c.command, c.args)), "error: " + c.error) << c.args.dump();
    // Only the first pick opened a dialog, so a pick with bad arguments is refused before any
    // dialog is shown.
    EXPECT_EQ(app.dialogs_fake().requests().size(), 1u) << "no dialog for a pick with bad arguments";
    EXPECT_EQ(bytes_of(read("1")), "a");
}

// Once documents is poisoned, both commands answer import_read_failed. A second read gives the
// same answer, so the first one did not use up id 1 the way a normal read does.
TEST_F(Import, PoisonedSelectionAnswersReadFailedAndChangesNothing) {
    const std::string doc = tree.file("a.md", "a");
    ASSERT_EQ(ids(pick_files({doc})), (std::vector<std::string>{"1"}));
    selection->documents.poison();
    EXPECT_EQ(outcome(pick_files({doc})), "error: import_read_failed");
    EXPECT_EQ(outcome(read("1")), "error: import_read_failed");
    EXPECT_EQ(outcome(read("1")), "error: import_read_failed");
}

// As a user without the rights root has: a folder, a sub-folder or a
// document that cannot be read fails the pick.
TEST_F(Import, UnreadableFolderOrDocumentFailsThePick) {
    // mkdtemp makes the tree root 0700, so it is opened to others; closed, half/shut and
    // docs/locked.md then keep their rights for the owner only.
    tree.file("closed/a.md", "a");
    tree.file("half/open.md", "open");
    tree.file("half/shut/b.md", "b");
    tree.file("docs/locked.md", "locked");
    ::chmod(tree.root().c_str(), 0755);
    ::chmod(tree.path("closed").c_str(), 0700);
    ::chmod(tree.path("half/shut").c_str(), 0700);
    ::chmod(tree.path("docs/locked.md").c_str(), 0600);

    // The checks run in a forked child, which switches to uid and gid 65534 when the tests run as
    // root, since root could read everything. The child exits 2 if that switch fails and 1 if any
    // pick answers wrongly.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        FakeFileDialogs dialogs;
        int failures = 0;
        const auto expect = [&](const std::vector<std::string>& paths, bool folder) {
            dialogs.user = [paths](const FileDialogRequest&) { return FakeFileDialogs::picked(paths); };
            ImportSelection fresh;
            // Calls the blocking pick directly with its own dialogs and a fresh selection, outside
            // the command table and the fixture's app. Success, or any error other than
            // IMPORT_READ_FAILED, counts as a failure.
            auto answer = pick_documents_blocking(dialogs, "main", folder, fresh);
            if (answer || answer.error() != IMPORT_READ_FAILED) ++failures;
        };
        expect({tree.path("closed")}, true);
        // half has a readable open.md, but its unreadable subfolder shut still fails the whole
        // pick.
        expect({tree.path("half")}, true);
        expect({tree.path("docs")}, true);
        expect({tree.path("docs/locked.md")}, false);
        ::_exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    // Only the child's exit status carries the result back; 0 means every pick failed as expected.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a pick of something unreadable did not answer import_read_failed";
}

// Picks and reads on threads of their own, as the real pool runs them.
class ImportOnThreads : public Import {
protected:
    // Same fixture, but pool tasks run on their own threads, so two picks can be in progress at
    // once.
    ImportOnThreads() : Import(FakeTaskPool::Mode::Threads) {}
};

// The first pick's dialog opens and waits, then the second pick's does. The second answers first,
// then the first.
TEST_F(ImportOnThreads, OfTwoOverlappingPicksTheOneThatFinishesLastWins) {
    const std::string first_doc = tree.file("first.md", "first");
    const std::string second_doc = tree.file("second.md", "second");
    // Each dialog stays open until the test lets it answer.
    cvn::testing::Gate first_gate, second_gate;
    first_gate.close();
    second_gate.close();
    std::atomic<int> dialogs{0};
    user_picks([&](const FileDialogRequest&) {
        // Counts dialogs, so the first call waits at first_gate and the second at second_gate, and
        // each returns its own document.
        const bool first_dialog = dialogs++ == 0;
        (first_dialog ? first_gate : second_gate).pass();
        return FakeFileDialogs::picked({first_dialog ? first_doc : second_doc});
    });

    auto first = start("pick_import_documents", {{"folder", false}});
    // Waits until the first dialog is blocked before starting the second, which fixes which dialog
    // is the first.
    ASSERT_TRUE(first_gate.wait_arrived(1));
    auto second = start("pick_import_documents", {{"folder", false}});
    ASSERT_TRUE(second_gate.wait_arrived(1));

    second_gate.open();
    ASSERT_TRUE(second.log->wait());
    const Answer second_answer = *second.log->last();
    first_gate.open();
    ASSERT_TRUE(first.log->wait());
    const Answer first_answer = *first.log->last();
    // Lets every pool task finish before the assertions read the selection.
    app.tasks_fake().join_all();

    ASSERT_EQ(ids(first_answer).size(), 1u);
    ASSERT_EQ(ids(second_answer).size(), 1u);
    // The second pick opened its document first and took id 1, so the first pick, finishing later,
    // got id 2.
    EXPECT_EQ(ids(first_answer), (std::vector<std::string>{"2"})) << "ids are taken when a document is opened";
    // The pick that finished last replaced the earlier pick's selection.
    EXPECT_EQ(outcome(read(ids(second_answer)[0])), "error: import_selection_expired");
    EXPECT_EQ(bytes_of(read(ids(first_answer)[0])), "first");
    // The reads above ran as pool tasks as well, and are joined before the fixture is destroyed.
    app.tasks_fake().join_all();
}

}  // namespace
}  // namespace cvn::document_import::testing
