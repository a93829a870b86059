// pick_import_documents and read_import_document: the task bodies hand their
// work to a blocking thread of the pool and answer from there.
#include <exception>
#include <utility>

#include "document_import/document_import.h"

namespace cvn::document_import {
namespace {

// Answers "import_read_failed" when the blocking task ends without an answer:
// it failed, or the pool dropped it unrun. Shared by the task's copies; the
// last one to go answers, and a call already answered ignores it.
class AnswerIfUnanswered {
public:
    explicit AnswerIfUnanswered(lib::Reply reply) : reply_(std::move(reply)) {}
    AnswerIfUnanswered(const AnswerIfUnanswered&) = delete;
    AnswerIfUnanswered& operator=(const AnswerIfUnanswered&) = delete;
    ~AnswerIfUnanswered() { reply_.finish(Status(fail(IMPORT_READ_FAILED))); }

private:
    lib::Reply reply_;
};

template <class Work>
void run_blocking(platform::App& app, const lib::Reply& reply, Work work) {
    auto fallback = std::make_shared<AnswerIfUnanswered>(reply);
    auto task = [reply, fallback, work = std::make_shared<Work>(std::move(work))]() {
        try {
            reply.finish((*work)());
        } catch (...) {
            reply.finish(Status(fail(IMPORT_READ_FAILED)));
        }
    };
    try {
        app.tasks().spawn_blocking(std::move(task));
    } catch (...) {
        reply.finish(Status(fail(IMPORT_READ_FAILED)));
    }
}

}  // namespace

void pick_import_documents(const lib::Reply& reply, platform::App& app, const std::string& owner, bool folder) {
    auto selection = app.state<ImportSelection>();
    if (!selection) {
        reply.finish(Status(fail(IMPORT_READ_FAILED)));
        return;
    }
    run_blocking(app, reply, [&app, owner, folder, selection]() {
        return pick_documents_blocking(app.dialogs(), owner, folder, *selection);
    });
}

void read_import_document(const lib::Reply& reply, platform::App& app, const std::string& id,
                          const std::shared_ptr<ImportSelection>& selection) {
    std::unique_ptr<platform::ReadOnlyFile> file;
    {
        // Taken out before anything is read: a second read of the id, also
        // after a failed first one, finds nothing.
        auto documents = selection->documents.lock();
        if (!documents) {
            reply.finish(Status(fail(IMPORT_READ_FAILED)));
            return;
        }
        auto entry = (*documents)->find(id);
        if (entry != (*documents)->end()) {
            file = std::move(entry->second);
            (*documents)->erase(entry);
        }
    }
    if (!file) {
        reply.finish(Status(fail(IMPORT_SELECTION_EXPIRED)));
        return;
    }
    // std::function wants a copyable task: the file travels in a shared slot.
    auto slot = std::make_shared<std::unique_ptr<platform::ReadOnlyFile>>(std::move(file));
    run_blocking(app, reply, [slot]() { return read_document_blocking(std::move(*slot)); });
}

Status register_document_import_commands(lib::CommandTable& table) {
    if (auto added = table.add(
            "pick_import_documents",
            [](const lib::Reply& reply, platform::App& app, const lib::CallingWindow& window, bool folder) {
                pick_import_documents(reply, app, window.label(), folder);
            },
            lib::injected_app(), lib::injected_window(), lib::arg<bool>("folder"));
        !added)
        return added;
    return table.add(
        "read_import_document",
        [](const lib::Reply& reply, const std::string& id, platform::App& app,
           std::shared_ptr<ImportSelection> selection) { read_import_document(reply, app, id, selection); },
        lib::arg<std::string>("id"), lib::injected_app(), lib::injected_state<ImportSelection>());
}

}  // namespace cvn::document_import
